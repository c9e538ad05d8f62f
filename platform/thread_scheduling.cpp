#include "platform/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>

namespace velto::platform {

void markThreadAsThroughputWork() noexcept {
  // SCHED_BATCH keeps the thread's share of the processor and only gives up
  // preempting the current thread on wake-up. Refusal changes nothing: the
  // thread then runs as before.
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace velto::platform
