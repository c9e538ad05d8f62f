#pragma once

// The last stage of the hair chain: the six class planes (and, when the chain
// made them, a finer hair plane and a finer person plane) become four masks of
// the image's size: hair, face skin, body skin and clothes. Person and hair
// are refined along the image's edges; with the fine stages the hair is also
// separated from neighbouring skin by colour and its border band matted.

#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_band_matting.h"
#include "nodes/ai_masks/hair_planes.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::hair_detail {

struct ComposeParams {
  float strandSoftness = 0.0f;  // 0 to 1: person refinement, skin separation, band matting
  float edgeContrast = 0.5f;    // edge adherence of both refinements: eps = 10^(−1 − 4·clamp01)
  bool fineEdges = false;       // person plane, detail and softness, skin separation, band matting
  bool separateSkin = true;     // with fineEdges: hair against skin
  MattingParams matting;        // runs when maxWorkSize ≥ 1 and tileFn is set
};

// Four-channel masks (v, v, v, 1) of the image's size. A run cancelled before
// the masks were made leaves them empty (no size, no tiles).
struct ComposeResult {
  core::ImageBuffer hair;
  core::ImageBuffer faceSkin;
  core::ImageBuffer bodySkin;
  core::ImageBuffer clothes;
  MattingStats matting;
  bool cancelled = false;
};

// grid: six well-formed planes of one size of at least 1 × 1. hairPlane is
// used when it is well formed at the grid's size, personPlane when fineEdges
// is set and it is well formed (any size).
ComposeResult composeMasks(runtime::EvalContext& ctx, const core::ImageBuffer& image, const ClassGrid& grid,
                           const Plane* hairPlane, const Plane* personPlane, const ComposeParams& params);

// The composition's full-resolution passes, tile by tile into fresh masks of
// the image's size. Hair: snap(person · hair). The rest of the person beside
// the composed hair (person · (1 − hair) where the composed value is that
// product, else person − composed) shared by the three planes, each sampled
// at the mask size.
void writeHairMask(runtime::EvalContext& ctx, const core::ImageBuffer& person, const core::ImageBuffer& hair,
                   core::ImageBuffer& out);
void writeRestMasks(runtime::EvalContext& ctx, const core::ImageBuffer& person, const core::ImageBuffer& hair,
                    const core::ImageBuffer& composed, const Plane& face, const Plane& body, const Plane& clothes,
                    core::ImageBuffer& faceOut, core::ImageBuffer& bodyOut, core::ImageBuffer& clothesOut);

// Re-derives the hair value of pixels between a local skin colour and a local
// hair colour; `hair` (the image's size, four channels) is replaced by the
// result. faceShare and hairShare are probabilities relative to the person at
// any size; band is the hair border width in pixels. False when cancelled
// (hair then unchanged).
bool matteAgainstSkin(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& person,
                      core::ImageBuffer& hair, const Plane& faceShare, const Plane& hairShare, int band,
                      float softness);

// The local models the separation of hair from skin reads at every pixel,
// on a grid of cells of `step` pixels: the skin and the hair colour, the
// presence of hair near each cell and the gaps bridged between hair regions.
struct SkinSeparation {
  int step = 2;
  ColourModel skin;
  ColourModel hair;
  Plane coverage;
  Plane gaps;
};

// The separation's full-resolution pass: a new mask of the hair mask's
// description (values snapped).
core::ImageBuffer separateHairPixels(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                     const core::ImageBuffer& person, const core::ImageBuffer& hair,
                                     const SkinSeparation& models, const Plane& faceShare, const Plane& hairShare,
                                     float softness);

}  // namespace velto::nodes::detail::hair_detail
