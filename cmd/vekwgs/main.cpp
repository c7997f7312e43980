// vekwgs: the tunnel service.
#include <string>
#include <vector>

#include "cmd/vekwgs/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vek::wgs::serviceMain(argc > 0 ? argv[0] : "vekwgs", args);
}
