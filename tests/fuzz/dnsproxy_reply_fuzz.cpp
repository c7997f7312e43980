// What the DNS proxy does with a message before and after the upstream: the
// header check of its servers, the EDNS rule, and the reply rewrite and size fitting of an
// upstream reply (any bytes an upstream sends). Every path ends cleanly; a
// fitted UDP reply never exceeds its limit and a cut one carries TC; the
// addresses read from the answers' data are those of their text forms.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/dns/message.h"
#include "common/dns/upstream.h"
#include "common/dnsproxy/proxy.h"
#include "common/dnsproxy/wire.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  if (auto h = dnsproxy::ParseHeader(wire)) {
    (void)dnsproxy::Accept(*h);
    if (dnsproxy::HeaderReply(*h, 1).size() != 12) std::abort();
  }
  auto msg = dns::Message::Parse(wire);
  if (!msg) return 0;
  // A query that the EDNS rule refuses gets its code, its question and one
  // OPT record of version 0.
  if (auto refusal = dnsproxy::ednsRefusal(*msg, wire, 1232)) {
    auto packed = refusal->Pack();
    if (!packed) std::abort();
    auto back = dns::Message::Parse(*packed);
    if (!back || back->Id() != msg->Id() || !back->HasEdns() || back->EdnsVersion() != 0) std::abort();
    if (back->ExtendedRcode() != dns::RcodeFormatError && back->ExtendedRcode() != dns::RcodeBadVersion) std::abort();
    if (back->QuestionCount() != std::min<size_t>(msg->QuestionCount(), 1)) std::abort();
  }
  (void)dnsproxy::cnameChain(*msg);
  auto chain = dnsproxy::chainOnly(*msg);
  // A reply whose answers all belong to the question name is handed on as
  // it stands: the chain-only copy would hold every answer.
  if (dnsproxy::answersOwnedByQuestion(*msg) && chain.Count(dns::Section::Answer) != msg->Count(dns::Section::Answer))
    std::abort();
  // The logged addresses, read from the records' data, are what the text
  // forms give.
  for (const auto& r : msg->Answer()) {
    auto fromText = dns::FindIP(r.String());
    auto fromData = dnsproxy::recordIP(r);
    if (fromText.has_value() != fromData.has_value()) std::abort();
    if (fromData && *fromData != *fromText) std::abort();
  }
  dns::Message changed = *msg;
  (void)dnsproxy::modifyDNSResponse(changed, size % 2 == 0);
  for (bool edns : {false, true}) {
    auto out = dnsproxy::fitReply(changed, 0x1234, edns, 700, false);
    if (!out) continue;
    size_t limit = edns ? 700 : 512;
    if (out->size() > limit) std::abort();
    auto again = dns::Message::Parse(*out);
    if (!again || again->Id() != 0x1234) std::abort();
    if (!edns && again->HasEdns()) std::abort();
  }
  return 0;
}
