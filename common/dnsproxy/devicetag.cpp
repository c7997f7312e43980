/*
 * Removes the device tag in two passes, first from the options of the message's own OPT record,
 * then by dropping OPT records found in the three record sections, and counts both for the caller.
 */
#include "common/dnsproxy/devicetag.h"

#include <vector>

namespace vek::dnsproxy {

StripResult StripDeviceTag(dns::Message& query) {
  StripResult res;
  if (query.HasEdns()) {
    std::vector<dns::EdnsOption> kept;
    for (auto& o : query.EdnsOptions()) {
      if (o.Code == kDeviceTagOptionCode) {
        ++res.strippedCopies;
        continue;
      }
      kept.push_back(std::move(o));
    }
    // Written back only after a removal, so other queries keep their OPT record untouched.
    if (res.strippedCopies > 0) query.SetEdnsOptions(kept);
  }
  // The parser keeps one OPT record apart; any other stands among the
  // records.
  for (auto s : {dns::Section::Answer, dns::Section::Authority, dns::Section::Additional}) {
    auto recs = query.Records(s);
    auto before = recs.size();
    std::erase_if(recs, [](const dns::Record& r) { return r.Type() == dns::TypeOPT; });
    if (recs.size() != before) {
      res.strayOptRecords += static_cast<int>(before - recs.size());
      query.SetRecords(s, std::move(recs));
    }
  }
  return res;
}

}  // namespace vek::dnsproxy
