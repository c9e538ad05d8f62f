// The main of every test program: runs the tests named on the command line as
// GoogleTest's own main does, or serves as the program's fork server for
// velto-test-launch.
#include <gtest/gtest.h>

#include "tests/support/launch/fork_server.h"

namespace {

int runTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  if (velto::testing::launch::isForkServerCall(argc, argv)) {
    return velto::testing::launch::runForkServer(argc, argv, runTests);
  }
  return runTests(argc, argv);
}
