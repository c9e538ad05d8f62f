// The proof that encodeSrgbMirroredRow equals encodeSrgbMirrored bit for bit
// on every float bit pattern in [first, last] (hex arguments; default: all
// 2^32 patterns). Takes minutes, so it is a program, not a unit test; run it
// after any change to the row encoder, the compiler flags or the C library.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"

int main(int argc, char** argv) {
  const std::uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 16) : 0;
  const std::uint64_t last = argc > 2 ? std::strtoull(argv[2], nullptr, 16) : 0xffffffffULL;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 3;
  constexpr std::uint64_t kChunk = 1 << 16;
  std::atomic<std::uint64_t> next{first};
  std::atomic<std::uint64_t> mismatches{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::vector<float> in(kChunk), out(kChunk);
      for (;;) {
        const std::uint64_t begin = next.fetch_add(kChunk);
        if (begin > last) return;
        const std::uint64_t count = std::min<std::uint64_t>(kChunk, last - begin + 1);
        for (std::uint64_t i = 0; i < count; ++i) {
          const auto b = static_cast<std::uint32_t>(begin + i);
          std::memcpy(&in[i], &b, 4);
        }
        velto::nodes::detail::encodeSrgbMirroredRow(in.data(), out.data(), count);
        for (std::uint64_t i = 0; i < count; ++i) {
          const float want = velto::nodes::detail::encodeSrgbMirrored(in[i]);
          if (std::memcmp(&want, &out[i], 4) != 0 && mismatches.fetch_add(1) < 20)
            std::printf("mismatch at %08llx: %a instead of %a\n", static_cast<unsigned long long>(begin + i),
                        static_cast<double>(out[i]), static_cast<double>(want));
        }
      }
    });
  for (auto& t : pool) t.join();
  std::printf("%08llx..%08llx: %llu mismatches\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(last), static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load() == 0 ? 0 : 1;
}
