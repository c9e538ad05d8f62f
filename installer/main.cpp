/*
 * Copies the arguments after the program name and returns runInstaller's result as the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "installer/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velto::installer::runInstaller(args, velto::installer::gModelStoreOptions, std::cout, std::cerr);
}
