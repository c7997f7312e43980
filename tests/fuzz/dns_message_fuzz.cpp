// DNS messages from the network: parse, read every part the proxy reads,
// pack, and parse the packed form again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/dns/message.h"
#include "common/dns/upstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vek::dns;
  auto m = Message::Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)m->Questions();
  (void)m->FirstQuestion();
  (void)m->EdnsOptions();
  (void)m->IsTsig();
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (const auto& r : m->Records(s)) (void)FindIP(r.String());
  auto wire = m->Pack();
  if (!wire) return 0;
  auto again = Message::Parse(*wire);
  // What we packed ourselves must parse, with the same header and counts.
  if (!again) std::abort();
  if (again->Id() != m->Id() || again->QuestionCount() != m->QuestionCount() ||
      again->Count(Section::Answer) != m->Count(Section::Answer) || again->Rcode() != m->Rcode())
    std::abort();
  // Rewriting as the proxy does keeps the message packable.
  Message copy = *again;
  copy.SetEdnsOption({65001, {1, 2}});
  copy.SetRecords(Section::Answer, copy.Answer());
  if (!copy.Pack()) std::abort();
  return 0;
}
