#include "core/scratch_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::core {
namespace {

TEST(ScratchBufferTest, KeptPerThreadAndNeverShared) {
  float* kept = nullptr;
  {
    const ScratchBuffer first(1000);
    kept = first.data();
    first.data()[999] = 1.0f;
    // A nested use while the thread's buffer is taken gets memory of its own.
    const ScratchBuffer nested(10);
    EXPECT_NE(nested.data(), kept);
  }
  // Released, the thread's buffer is handed out again, also for a smaller
  // request; a request above the kept size never gets it.
  EXPECT_EQ(ScratchBuffer(500).data(), kept);
  const ScratchBuffer huge(ScratchBuffer::kKeptBytes / sizeof(float) + 1);
  EXPECT_NE(huge.data(), kept);
  // Another thread has a buffer of its own.
  float* other = nullptr;
  std::thread([&other] { other = ScratchBuffer(1000).data(); }).join();
  EXPECT_NE(other, kept);
}

}  // namespace
}  // namespace velto::core
