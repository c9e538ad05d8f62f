// Every installer test starts with an empty process table, so that the host
// check never reads the machine's own processes; a test that wants a running
// host sets up its own table.
#include <gtest/gtest.h>

#include <memory>

#include "tests/installer/installer_test_support.h"

namespace {

class EmptyProcessTable : public ::testing::Environment {
 public:
  void SetUp() override { table_ = std::make_unique<velto::installer::test::FakeProcessTable>(); }
  void TearDown() override { table_.reset(); }

 private:
  std::unique_ptr<velto::installer::test::FakeProcessTable> table_;
};

::testing::Environment* const kEmptyProcessTable = ::testing::AddGlobalTestEnvironment(new EmptyProcessTable);

}  // namespace
