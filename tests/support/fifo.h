#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace velto::testing {

// Runs `call` on its own thread and hands back its result. A call that is
// still waiting after `patience` fails the test; each of `fifos` is then
// opened for writing and closed until the call returns, which lets a reader
// blocked in opening or reading one of them go on.
template <class Call>
auto returnsPromptly(const std::vector<std::filesystem::path>& fifos, Call&& call,
                     std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  auto result = std::async(std::launch::async, std::forward<Call>(call));
  if (result.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "a reader waited on a FIFO";
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return result.get();
}

// A FIFO at `path` (in a test's own folder) that no process writes to: a
// reader that opens or reads it waits forever.
class TestFifo {
 public:
  explicit TestFifo(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << "mkfifo " << path_;
  }
  ~TestFifo() { ::unlink(path_.c_str()); }
  TestFifo(const TestFifo&) = delete;
  TestFifo& operator=(const TestFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

  // returnsPromptly for a call that may read this FIFO.
  template <class Call>
  auto returnsPromptly(Call&& call) const {
    return testing::returnsPromptly({path_}, std::forward<Call>(call));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velto::testing
