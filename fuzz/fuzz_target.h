#pragma once

// One fuzz target per file:
//
//   VELTO_FUZZ_TARGET(decode_tiff) {
//     ... feed `data` (`size` bytes) to the entry point, check what it promises ...
//     return 0;
//   }
//
// Built for libFuzzer (VELTO_FUZZ_LIBFUZZER) the body is the program's
// LLVMFuzzerTestOneInput. Otherwise it is registered under its name, and the
// normal test suite replays the inputs kept under
// tests/robustness/corpus/<name>/ through it. A body returns 0, or -1 for an
// input it does not want in the corpus (one of another target's format).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::fuzz {

using TargetBody = int (*)(const std::uint8_t* data, std::size_t size);

struct RegisteredTarget {
  std::string_view name;
  TargetBody body = nullptr;
};

// Every target built into this program, in registration order.
std::vector<RegisteredTarget>& registeredTargets();
bool registerTarget(std::string_view name, TargetBody body);

// Reports an entry point that broke its promise (a result that is neither a
// usable value nor a clean failure). Under the fuzzer it prints `what` and
// aborts, which makes the input a finding; the replay test records it as a
// failure instead.
void fail(const std::string& what);
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

using FailureHandler = void (*)(const std::string& what);
// Replaces the abort; null restores it.
void setFailureHandler(FailureHandler handler);

}  // namespace velto::fuzz

// The body and its registration carry the target's name, so that the replay
// test can compile several targets as one translation unit.
#ifdef VELTO_FUZZ_LIBFUZZER
#define VELTO_FUZZ_TARGET(name)                                                                     \
  static int veltoFuzzBody_##name(const std::uint8_t* data, std::size_t size);                     \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {             \
    return veltoFuzzBody_##name(data, size);                                                        \
  }                                                                                                 \
  static int veltoFuzzBody_##name(const std::uint8_t* data, std::size_t size)
#else
#define VELTO_FUZZ_TARGET(name)                                                                     \
  static int veltoFuzzBody_##name(const std::uint8_t* data, std::size_t size);                     \
  [[maybe_unused]] static const bool veltoFuzzRegistered_##name =                                   \
      ::velto::fuzz::registerTarget(#name, &veltoFuzzBody_##name);                                  \
  static int veltoFuzzBody_##name(const std::uint8_t* data, std::size_t size)
#endif
