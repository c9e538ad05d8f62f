#pragma once

// The preview source: a reduced 8-bit copy of the host image that quick
// previews run on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::engine {
class JobSystem;
}

namespace velto::uxpaddon {

struct ReducedImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 1.0f;  // reduced width / source width
  std::vector<std::uint8_t> pixels;  // width x height x channels bytes
};

// The size a width x height image takes with its long side at most maxEdge
// (maxEdge >= 1): the factor in single precision, each side rounded to nearest
// (halves away from zero) and at least 1.
ReducedImage reducedSize(std::int32_t width, std::int32_t height, std::int32_t maxEdge);

// Box-averages `pixels` (width x height x channels samples of depth 8 or 16,
// native byte order, interleaved rows) to `target`'s size into its 8-bit
// pixels. Output rows are spread over `jobs` (null: the calling thread).
void reduceInto(std::uint8_t const* pixels, std::int32_t width, std::int32_t height, std::int32_t channels,
                std::int32_t depth, ReducedImage& target, engine::JobSystem* jobs);

// The preview overlay on an output of `channels` (3 or 4) 8-bit samples per
// pixel and a one-channel 8-bit mask of as many pixels: "mask" shows the mask
// as grey, any other mode darkens and reddens the unselected area. A fourth
// channel becomes opaque.
void applyMaskOverlay(std::uint8_t* pixels, std::size_t pixelCount, int channels, std::uint8_t const* mask,
                      bool maskMode) noexcept;

}  // namespace velto::uxpaddon
