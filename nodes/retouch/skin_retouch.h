#pragma once

// The skin retouch node and its stages: blob detection on the redness and
// log-luminance planes, the per-spot classification and neighbour count, the
// large-spot AI fill, the spot stage (selection, suppression, surroundings
// fit, donor search, repair brush), the tone and texture kernel and the
// colour and composition kernels. The stages live in their own files; this
// header is what they share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/retouch/retouch_planes.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "runtime/node.h"

namespace velto::nodes::detail {

class SkinRetouchNode final : public runtime::INode {
 public:
  using INode::INode;

  // One spot, from detection through classification, selection and healing.
  struct Blob {
    float x = 0.0f;  // centre, full-resolution pixels (pixel centres at whole numbers)
    float y = 0.0f;
    float radius = 0.0f;    // the detecting scale's sigma times sqrt(2)
    float response = 0.0f;  // scale-normalised difference of Gaussians at the maximum
    float contrast = 0.0f;  // spot score against its surroundings
    bool isBlemish = false;  // else a freckle
    bool bright = false;     // found on the log-luminance plane
    bool tinyOk = false;     // colour excess dominates the contrast
    float strength = 0.0f;   // healing (0..1) or emphasis (0..2) strength
    float healRadius = 0.0f;
    float extent = 0.0f;  // measured spot radius
    bool emphasise = false;
    bool large = false;  // found by the large-spot pass
    float level = 0.0f;  // plane of the surroundings' smoothed log-luminance
    float slopeX = 0.0f;
    float slopeY = 0.0f;
    float chroma[9] = {};  // level, slopeX, slopeY of the ring's log-chroma for red, green, blue
    float donorLevel = 0.0f;  // plane of L over the donor disc
    float donorSlopeX = 0.0f;
    float donorSlopeY = 0.0f;
    float donorNoise = 0.0f;
    float donorDx = 0.0f;  // offset of the donor disc, whole pixels
    float donorDy = 0.0f;
    bool hasDonor = false;
  };

  // The AI fill of one large spot, resolved into texture layers.
  struct AiPatch {
    int x0 = 0;
    int y0 = 0;
    int radius = 0;
    bool valid = false;
    Plane aiDetail, donorLow, donorBand, donorHigh;
  };

  // What one model window reports: filled, or the runner's error text.
  struct TileOutcome {
    bool ok = false;
    std::string error;
  };
  // Fills one 512 x 512 window (rgb: 512·512·3 sRGB values, mask 512·512)
  // through the model at modelPath into `out`.
  using TileRunner = std::function<TileOutcome(const std::string& modelPath, const std::vector<float>& rgb,
                                               const std::vector<float>& mask, std::vector<float>& out)>;

  void evaluate(runtime::EvalContext& ctx) override;

  // Blobs of radius rMin .. rMax that stand out brighter than their
  // surroundings on `signal`, where the weight (downsampled) is at least 0.3,
  // in raster order of the detection grid. rMin >= 1, rMax > rMin; signal and
  // weight have the same size.
  static std::vector<Blob> detectBlobs(core::ComputeContext& ctx, const Plane& signal, const Plane& weight,
                                       float rMin, float rMax);

  // Heals the large spots of `mask` through the inpainting model: true when
  // `out` holds the healed image. False sends the caller to the repair brush;
  // `error` then carries why, unless there is nothing to tell (an empty mask,
  // a cancelled run).
  static bool runLama(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& mask,
                      core::ImageBuffer& out, std::string& error);
  // The same with the window runner given.
  static bool runLamaWith(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& mask,
                          core::ImageBuffer& out, std::string& error, const TileRunner& runner);
};

using Blob = SkinRetouchNode::Blob;

// What one evaluation found, for the benchmark's log.
struct SkinRetouchStats {
  std::size_t candidates = 0;  // spots detected before classification
  long long treated = 0;       // the "count" output
  float faceSize = 0.0f;       // F in pixels
};

// The node's evaluation with `descriptor`'s output types; `stats`, when
// given, receives the counts.
void retouchSkin(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, SkinRetouchStats* stats);

// The order in which selected spots are processed: larger contrast · radius
// first, then smaller y, then smaller x.
bool blobBefore(const Blob& a, const Blob& b);

// Median of a list (the element at index n / 2 of its ascending order, found
// by selection; the list is reordered); 0 for an empty list.
float medianOf(std::vector<float>& values);

// The three numbers a + b·dx + c·dy of a plane, from weighted sums.
struct PlaneFit {
  float level = 0.0f;
  float slopeX = 0.0f;
  float slopeY = 0.0f;
};
struct PlaneSums {
  double w = 0, wx = 0, wy = 0, wxx = 0, wxy = 0, wyy = 0, wv = 0, wxv = 0, wyv = 0;
  void add(double weight, double dx, double dy, double v) {
    w += weight, wx += weight * dx, wy += weight * dy;
    wxx += weight * dx * dx, wxy += weight * dx * dy, wyy += weight * dy * dy;
    wv += weight * v, wxv += weight * dx * v, wyv += weight * dy * v;
  }
  // The least-squares plane: 0 without weight, the weighted mean with zero
  // slopes when the system is (nearly) singular, else Cramer's rule.
  PlaneFit solve() const;
};

// What the classification of the candidates reads.
struct SpotClassifyInput {
  const core::ImageBuffer* picture = nullptr;
  bool hasColor = false;
  const Plane* L = nullptr;
  const Plane* Lm = nullptr;
  const Plane* S = nullptr;
  const Plane* E = nullptr;  // empty without an eye mask
  float faceSize = 24.0f;
  float blemishWeight = 0.0f;
  float freckleWeight = 0.0f;
};

// Decides for every candidate whether it is a spot to treat (keep[i] = 1),
// writing its extent and, when kept, its contrast, class and tinyOk.
void classifySpots(core::ComputeContext& ctx, const SpotClassifyInput& in, std::vector<Blob>& candidates,
                   std::vector<std::uint8_t>& keep);

// For every kept spot of radius below 0.003 F, the number of other such spots
// in its 3 x 3 block of cells of max(0.04 F, 8) pixels.
std::vector<float> countNeighbours(core::ComputeContext& ctx, const std::vector<Blob>& candidates,
                                   const std::vector<std::uint8_t>& keep, float faceSize, int width, int height);

// The spot stage's inputs (planes of the picture's size) and what it hands on.
struct SpotStage {
  // In.
  const core::ImageBuffer* picture = nullptr;
  bool hasColor = false;
  core::ImageDesc oneChannel;
  Plane* L = nullptr;  // healed in place
  Plane* R = nullptr;  // released
  const Plane* S = nullptr;
  const Plane* E = nullptr;
  Plane* Lm = nullptr;  // released
  Plane* Lc = nullptr;  // released
  float faceSize = 24.0f;
  double sigmaMid = 0.7;
  double sigmaHeal = 1.5;
  float rMin = 1.0f;
  float rMax = 2.0f;
  float blemishAmount = 0.0f;
  float freckleAmount = 0.0f;
  float blemishWeight = 0.0f;
  float freckleWeight = 0.0f;
  long long largeSpots = 0;

  // Out.
  Plane healWeight;                 // signed: negative for emphasis
  Plane footprint;                  // the "spots" output
  std::vector<std::int32_t> owner;  // colour only: index into `kept`, −1 for none
  std::vector<Blob> kept;
  long long count = 0;
  std::size_t candidateCount = 0;  // detected before classification
};

// Detects, classifies, selects and heals the spots. False when the run was
// cancelled after the detection.
bool runSpotStage(runtime::EvalContext& ctx, SpotStage& stage);

// What the tone and texture kernel reads; planes of the picture's size.
struct ToneInput {
  const Plane* Q = nullptr;
  const Plane* L = nullptr;
  const Plane* A1 = nullptr;
  const Plane* band = nullptr;
  const Plane* A2 = nullptr;
  const Plane* A3 = nullptr;
  const Plane* B4 = nullptr;
  const Plane* B8 = nullptr;   // may be empty when unused
  const Plane* B25 = nullptr;  // may be empty when unused
  const Plane* P2 = nullptr;
  float poreSmoothing = 0.0f;
  float poreSigma = 1e-4f;
  float sharpen = 0.0f;
  float soften = 0.0f;
  float evenSmoothing = 0.0f;
  float evenBoost = 0.0f;
  float contourAmount = 0.0f;
  float shineTaming = 0.0f;
  float glow = 0.0f;
};

// The tone delta of one pixel (Q > 0): pores, sharpening, softening and
// low-tone evening faded inside repaired spots, plus broad tone, contour,
// shine and glow; limited to ±0.7 Q.
float toneDelta(const ToneInput& in, std::size_t i);

// P[i] = toneDelta for every pixel with Q > 0.
void runToneKernel(core::ComputeContext& ctx, const ToneInput& in, Plane& P);

// What both colour kernels read.
struct ColourInput {
  const core::ImageBuffer* picture = nullptr;
  bool hasColor = false;
  const Plane* healWeight = nullptr;
  const std::vector<std::int32_t>* owner = nullptr;
  const std::vector<Blob>* kept = nullptr;
};

// The log-chroma plane of channel c (ln channel − log-luminance) with the
// repaired spots given the colour of their surroundings.
Plane logChromaPlane(core::ComputeContext& ctx, const ColourInput& in, int c);

// What the composition adds: the healed L, the tone delta, the footprint
// and, when the colour evenness ran, its three reduced correction planes.
struct CompositionInput {
  const Plane* L = nullptr;
  const Plane* P = nullptr;  // may be empty: no tone change
  const Plane* footprint = nullptr;
  bool colourEvenness = false;
  const Plane* corr[3] = {nullptr, nullptr, nullptr};
  int factor = 1;
};

// Writes the retouched picture, the spot map and the change map tile by tile.
void composeSkinRetouch(core::ComputeContext& ctx, const ColourInput& colour, const CompositionInput& in,
                        core::ImageBuffer& out, core::ImageBuffer& spots, core::ImageBuffer& changes);

}  // namespace velto::nodes::detail
