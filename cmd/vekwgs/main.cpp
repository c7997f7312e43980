// vekwgs: the tunnel service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vekwgs/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vek::wgs::serviceMain(argc > 0 ? argv[0] : "vekwgs", args);
  // The log is closed by now. Tasks that were told to stop (a look-up that
  // is still waiting for the resolver, say) must not run into the static
  // destructors of the exit, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(code);
}
