// The installer program as the program tests start it: the shipped program's
// entry, with the host check reading the process table the test names in
// VELTO_TEST_PROCESS_TABLE instead of the machine's. The shipped program has no
// such variable, so nothing outside can change what it sees as running.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "installer/command_line.h"
#include "installer/plugin_export.h"

int main(int argc, char** argv) {
  if (char const* table = std::getenv("VELTO_TEST_PROCESS_TABLE")) velto::plugin_export::useProcessTable(table);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velto::installer::runInstaller(args, velto::installer::gModelStoreOptions, std::cout, std::cerr);
}
