// The installer program as the program tests start it: the shipped program's
// entry, with the host check reading the process table the test names in
// VELTO_TEST_PROCESS_TABLE instead of the machine's, and the wait for another
// installer VELTO_TEST_LOCK_WAIT milliseconds long. The shipped program has no
// such variables, so nothing outside can change what it sees as running.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "installer/command_line.h"
#include "installer/plugin_export.h"

int main(int argc, char** argv) {
  if (char const* table = std::getenv("VELTO_TEST_PROCESS_TABLE")) velto::plugin_export::useProcessTable(table);
  if (char const* wait = std::getenv("VELTO_TEST_LOCK_WAIT")) {
    long milliseconds = 0;
    auto const [end, error] = std::from_chars(wait, wait + std::strlen(wait), milliseconds);
    if (error == std::errc() && *end == '\0') {
      velto::plugin_export::useLockWait(std::chrono::milliseconds(milliseconds));
    }
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velto::installer::runInstaller(args, velto::installer::gModelStoreOptions, std::cout, std::cerr);
}
