// The proof that the selective colour node's eight-lane hue keeps std::fmod's
// floats: on every float bit pattern v, std::fmod(v, 6) against v − 6 from 6
// on and v below. The red branch hands it v = (g − b) / chroma + 6 with g and
// b between the pixel's minimum and maximum, so |g − b| rounds to at most
// chroma and v lies in [5, 7] or is NaN, a quiet one (v is a sum); the two
// must agree there, on every quiet NaN and (for margin) on all of [0, 12).
// Prints the patterns where they differ inside that set and exits 1 if there
// are any.
//   selective_hue_check
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

int main() {
  std::uint64_t checked = 0;
  std::uint64_t different = 0;
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; ++bits) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    const bool quietNan = std::isnan(v) && (bits & 0x00400000u) != 0;
    if (!(quietNan || (v >= 0.0f && v < 12.0f))) continue;
    ++checked;
    const float wrapped = v >= 6.0f ? v - 6.0f : v;
    const float expected = std::fmod(v, 6.0f);
    if (std::bit_cast<std::uint32_t>(wrapped) != std::bit_cast<std::uint32_t>(expected)) {
      if (different < 16) {
        std::printf("%08x: fmod %08x, wrapped %08x\n", static_cast<unsigned>(bits),
                    static_cast<unsigned>(std::bit_cast<std::uint32_t>(expected)),
                    static_cast<unsigned>(std::bit_cast<std::uint32_t>(wrapped)));
      }
      ++different;
    }
  }
  std::printf("%llu floats (quiet NaN and [0, 12)), %llu different\n", static_cast<unsigned long long>(checked),
              static_cast<unsigned long long>(different));
  return different == 0 ? 0 : 1;
}
