// DNS messages from the network: parse, read every part the proxy reads,
// count the OPT records on the wire, pack, and parse the packed form again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/dns/message.h"
#include "common/dns/upstream.h"

// After the standard headers: its own macros would break them.
#include <ldns/ldns.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vek::dns;
  auto m = Message::Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)m->Questions();
  // Every owner name's text is exactly what the library's printer makes.
  for (ldns_rr_list* l : {ldns_pkt_question(m->raw()), ldns_pkt_answer(m->raw())})
    for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
      const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(l, i));
      if (!owner) continue;
      char* want = ldns_rdf2str(owner);
      if (want && NameText(owner) != want) std::abort();
      std::free(want);
    }
  (void)m->FirstQuestion();
  // OPT records the library shows (its EDNS data, or records outside their
  // place) are on the wire, and two of them are seen there.
  size_t opts = m->HasEdns() ? 1 : 0;
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (const auto& r : m->Records(s)) opts += r.Type() == TypeOPT ? 1 : 0;
  if (opts > 1 && !HasSeveralOptRecords(std::span<const uint8_t>(data, size))) std::abort();
  (void)m->ExtendedRcode();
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
