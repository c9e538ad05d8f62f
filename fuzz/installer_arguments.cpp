// The installer's command line (arguments split at NUL bytes) through
// readLaunchOptions: options it can act on, or a refusal that names one of the
// arguments, and never a delay that is not a finite number of seconds.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "installer/command_line.h"

VELTO_FUZZ_TARGET(installer_arguments) {
  using namespace velto;
  std::string_view const text = fuzz::asText(data, size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t const end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  installer::LaunchOptions const options = installer::readLaunchOptions(args);
  fuzz::check(std::isfinite(options.shotDelay), "a screenshot delay that is no finite number");
  if (options.refusal == installer::ArgumentRefusal::None) {
    fuzz::check(options.refusedArgument.empty(), "a refused argument without a refusal");
    return 0;
  }
  fuzz::check(std::find(args.begin(), args.end(), options.refusedArgument) != args.end(),
              "a refusal that names no argument given");
  return 0;
}
