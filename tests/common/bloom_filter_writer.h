// Runs the independent writer of the application-discovery filter
// (bloom_filter_writer.py beside this file; see its usage) and gives its
// standard output. A failed run is a test failure and gives "".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/exec/exec.h"

namespace testutil {

inline std::string BloomFilterWriter(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VEK_BLOOM_FILTER_WRITER};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = exec::Run(context::Background(), "/usr/bin/python3", argv);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? out->stdout_data : "";
}

}  // namespace testutil
