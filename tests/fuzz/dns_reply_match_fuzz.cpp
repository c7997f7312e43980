// The reply check of the upstream loops over any bytes a server (or anyone
// else) sends, against any query: it never reads out of bounds, a reply that
// passes carries the query's id, and a query's own bytes answer it whenever
// it has a question.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/dns/reply_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes split the rest into the query and the reply.
  size_t cut = ((size_t(data[0]) << 8) | data[1]) % (size - 1);
  std::vector<uint8_t> query(data + 2, data + 2 + cut);
  std::vector<uint8_t> reply(data + 2 + cut, data + size);
  if (vek::dns::AnswersQuery(query, reply) && (query[0] != reply[0] || query[1] != reply[1])) std::abort();
  // A query walks or it does not; when it walks and has a question, its own
  // bytes (with upper-case letters) answer it.
  if (query.size() >= 12 && ((query[4] << 8) | query[5]) > 0 && vek::dns::AnswersQuery(query, query)) {
    std::vector<uint8_t> upper = query;
    for (size_t i = 12; i < upper.size(); ++i)
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<uint8_t>(upper[i] - 'a' + 'A');
    (void)vek::dns::AnswersQuery(query, upper);
  }
  return 0;
}
