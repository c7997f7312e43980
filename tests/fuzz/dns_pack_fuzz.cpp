// DNS messages from the network, packed: the packer of our own must give the
// library packer's bytes exactly, for the message as parsed and after the
// proxy's rewrites (id, flags, records replaced, owners renamed).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/dns/message.h"

// After the standard headers: its own macros would break them.
#include <ldns/ldns.h>

namespace {

using namespace vek::dns;

std::optional<std::vector<uint8_t>> libraryPack(const Message& m) {
  uint8_t* buf = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&buf, m.raw(), &size) != LDNS_STATUS_OK) {
    std::free(buf);
    return std::nullopt;
  }
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

void same(const Message& m) {
  auto direct = PackDirect(m.raw());
  if (!direct) return;
  auto want = libraryPack(m);
  if (!want || *want != *direct) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto m = Message::Parse(std::span<const uint8_t>(data + 1, size - 1));
  if (!m) return 0;
  same(*m);
  // The first byte picks a rewrite, as the proxy's steps make them.
  Message copy = *m;
  const uint8_t pick = data[0];
  copy.SetId(static_cast<uint16_t>(pick * 257));
  if (pick & 1) copy.SetTruncated(!copy.Truncated());
  if (pick & 2) copy.RemoveEdns();
  if (pick & 4) {
    auto answers = copy.Answer();
    if (!answers.empty()) {
      if (auto q = copy.FirstQuestion()) (void)answers.back().SetOwner(q->Name);
      if (pick & 8) answers.pop_back();
    }
    copy.SetRecords(Section::Answer, std::move(answers));
  }
  if (pick & 16) {
    auto extra = copy.Additional();
    copy.SetRecords(Section::Authority, extra);
  }
  same(copy);
  return 0;
}
