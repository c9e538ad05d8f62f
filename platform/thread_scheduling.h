#pragma once

namespace velto::platform {

// Tells the system that the calling thread does throughput work: when another
// thread wakes it, it waits for a free processor instead of taking the one of
// the thread that woke it, which goes on with its own work.
void markThreadAsThroughputWork() noexcept;

}  // namespace velto::platform
