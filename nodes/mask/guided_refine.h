#pragma once

// Guided mask refinement: a soft mask is made to follow the real edges of a
// colour image by a guided filter on the square root of the image's
// luminance, with optional hair-detail recovery, strand continuation,
// smoothing, a hold near the input mask, an edge shift and colour
// decontamination. The refine mask node and the AI mask nodes call it.
//
// The image is worked in independent 512 × 512 blocks (2 × 2 tiles, so no
// output tile belongs to two blocks), each computed over its block grown by a
// halo wide enough that the seams do not show; blocks that no transition of the
// mask reaches through the halo are only resampled.

#include <cstdint>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// The settings of one refinement. A fresh record holds the defaults.
struct GuidedRefineParams {
  std::int32_t radius = 8;       // guided-filter box radius; below 1 counts as 1
  float epsilon = 0.001f;        // regularisation added to the guide's variance
  std::int32_t smooth = 0;       // box radius smoothing the refined mask; ≤ 0: none
  std::int32_t shift = 0;        // > 0 dilates, < 0 erodes by a square of that radius
  bool decontaminate = false;    // also produce the decontaminated colours
  float detail = 1.0f;           // hair-detail strength (0 … 1); ≤ 0: stage off
  float strandSoftness = 0.0f;   // strand softening and continuation (0 … 1); ≤ 0: off
};

struct GuidedRefineResult {
  // The image's width and height, 4 channels, every pixel (q, q, q, 1).
  core::ImageBuffer mask;
  // With decontamination: the image's description, decontaminated colours,
  // channels past the third copied; otherwise an empty buffer.
  core::ImageBuffer colors;
  // The run was cancelled while blocks were processed: both images are
  // incomplete and must not be used. Callers test it first.
  bool cancelled = false;
};

// Channel 0 of a mask read at the pixel grid of another image: directly when
// the sizes match, otherwise bilinear with pixel centres aligned and the
// borders clamped. Borrows the mask, which must outlive the sampler.
struct MaskSampler {
  const core::ImageBuffer* mask = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool sameSize = false;
  std::int32_t srcWidth = 0;
  std::int32_t srcHeight = 0;
  std::vector<float> plane;  // channel 0 of the mask when the sizes differ

  MaskSampler(const core::ImageBuffer& mask, std::uint32_t width, std::uint32_t height);
  float sample(int x, int y) const;
};

// The refined mask of `image` (1 to 4 channels, at least one pixel) from
// `mask` (any size and channel count, at least one pixel; channel 0 is read).
// Sets no error and no warning; cancellation shows in the result.
GuidedRefineResult refineMaskGuided(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                    const core::ImageBuffer& mask, const GuidedRefineParams& params);

// The sizes one refinement derives from its record.
struct GuidedRefineSizes {
  int r = 1;           // guided-filter radius
  int smoothR = 0;
  int shiftR = 0;
  int decR = 0;        // decontamination radius
  int d0 = 16;         // foreground estimate radius of the detail stage
  int d4 = 32;         // background estimate radius of the detail stage
  int extra = 2;       // reach of the filter and the detail stages
  int halo = 2;        // how far a block's working rectangle reaches past it
  int haloDetail = 2;  // the same for the colours and mask the detail stage reads
};
GuidedRefineSizes guidedRefineSizes(const GuidedRefineParams& params);

// refineMaskGuided with blocks of `blockSize` pixels (a positive multiple of
// the tile size); the result does not depend on it, which tests check.
GuidedRefineResult refineMaskGuidedInBlocks(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                            const core::ImageBuffer& mask, const GuidedRefineParams& params,
                                            int blockSize);

// In place over a w × h plane: the maximum (dilate) or minimum over the square
// of 2 radius + 1 around each sample, the window clipped to the plane.
void erodeDilatePlane(std::vector<float>& plane, int w, int h, int radius, bool dilate);

}  // namespace velto::nodes::detail
