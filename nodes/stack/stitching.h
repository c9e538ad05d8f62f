#pragma once

// What the stitch and halves nodes share: corner features with binary
// descriptors and their matching, robust fitting of a shift, similarity or
// homography to point pairs, and the compositing of placed layers on one
// canvas with seams and blending. Deterministic throughout: every random
// draw comes from a generator with a fixed seed.
//
// Matrices are 3 x 3 doubles, row-major, acting on (x, y, 1) with the
// projective division of nodes/transform/geometry.h (a weight within 1e-15 of
// zero maps to the origin; a determinant within 1e-15 of zero inverts to the
// zero matrix).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/fresh_vector.h"
#include "nodes/transform/geometry.h"

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes {

using Matrix3 = detail::Homography;

inline constexpr Matrix3 kIdentityMatrix3 = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// ---- Corner features and matching ----------------------------------------------

// One corner in pixels of the full-resolution plane; response and angle are
// measured on the reduced plane the detector works on.
struct Keypoint {
  double x = 0.0;
  double y = 0.0;
  float response = 0.0f;
  float angle = 0.0f;  // radians, from atan2 of the intensity centroid
};

// 256 binary tests: test i is bit i % 64 of word i / 64.
struct FeatureDescriptor {
  std::array<std::uint64_t, 4> words{};
};

// keypoints[k] and descriptors[k] belong together; strongest first.
struct FeatureSet {
  std::vector<Keypoint> keypoints;
  std::vector<FeatureDescriptor> descriptors;
};

struct FeatureMatch {
  std::int32_t indexA = 0;
  std::int32_t indexB = 0;
  std::int32_t distance = 0;  // Hamming distance, 0 to 256
};

// One test of the descriptor: the sample at (x1, y1) against the one at
// (x2, y2), both inside the disk of radius 15 around the keypoint.
struct DescriptorTest {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
};

// The process-wide sampling pattern, drawn once from SplitMix64 started at
// 0xB16B00B5C0FFEE.
const std::array<DescriptorTest, 256>& descriptorPattern();

// Harris corners of a width x height plane (row by row), reduced by area
// averaging to a long side of at most 1500 first, with greedy suppression of
// corners closer than 8 reduced pixels; at most maxFeatures of them. Empty for
// a side below 5, a plane of the wrong length, maxFeatures below 1, or no
// corner. The plane's values must be finite. With a context the reduction,
// the corner response and the descriptors run on its workers.
FeatureSet detectFeatures(const std::vector<float>& plane, int width, int height, int maxFeatures,
                          core::ComputeContext* ctx = nullptr);

// Mutual nearest neighbours by Hamming distance that pass the ratio test
// (skipped when b holds one descriptor), ascending in indexA.
std::vector<FeatureMatch> matchFeatures(const FeatureSet& a, const FeatureSet& b, double ratio);

// ---- Transform estimation --------------------------------------------------------

struct PointCorrespondence {
  double xA = 0.0;
  double yA = 0.0;
  double xB = 0.0;
  double yB = 0.0;
};

// 0 Shift, 1 Similarity, anything else Homography.
enum class TransformModel : int { Shift = 0, Similarity = 1, Homography = 2 };

struct ModelFit {
  Matrix3 matrix = kIdentityMatrix3;
  bool ok = false;
};

// The default (ok false, identity, no inliers) is every failure's answer.
struct TransformEstimate {
  bool ok = false;
  Matrix3 matrix = kIdentityMatrix3;
  std::vector<int> inliers;
};

// Least-squares fit of the model to the correspondences at `indices`; the
// matrix maps A points to B points.
ModelFit fitTransform(TransformModel model, const std::vector<PointCorrespondence>& correspondences,
                      const std::vector<int>& indices);

// Ascending indices of the correspondences whose mapped A point lies within
// threshold of their B point.
std::vector<int> collectInliers(const Matrix3& matrix, const std::vector<PointCorrespondence>& correspondences,
                                double threshold);

// RANSAC over minimal samples (MT19937-64 seeded with 0xC0FFEEC0FFEE on every
// call) and a least-squares refit on the best consensus set.
TransformEstimate estimateTransform(const std::vector<PointCorrespondence>& correspondences, TransformModel model,
                                    int iterations, double threshold);

// ---- Layer compositing -----------------------------------------------------------

// One placed image: its pixels and the matrix from its pixel grid to the
// canvas. The mask (width x height bytes, 0 = unusable) is borrowed.
struct SourceLayer {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::vector<float> pixels;
  Matrix3 transform = kIdentityMatrix3;
  std::int32_t label = 0;
  const std::vector<std::uint8_t>* mask = nullptr;
};

namespace detail {
// Canvas pixels [x0, x1) x [y0, y1).
struct Rect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::int32_t width() const { return x1 - x0; }
  std::int32_t height() const { return y1 - y0; }
};
}  // namespace detail

namespace detail {
// Four positions of a canvas row in a layer, found together: a bit per lane
// inside the layer's half-pixel border, each lane's first column and row tap
// and the fractions past them.
struct FourLayerTaps {
  int inside = 0;
  std::int32_t x[4] = {};
  std::int32_t y[4] = {};
  float fx[4] = {};
  float fy[4] = {};
};
}  // namespace detail

// A layer resampled over one rectangle of the canvas.
struct LayerRaster {
  detail::Rect rect;
  core::UninitVector<float> pixels;           // rect width x height x channels, 0 where uncovered
  core::UninitVector<std::uint8_t> coverage;  // 1 where the layer provides the pixel
  core::UninitVector<float> weights;          // 1 + capped distance to the layer's edge, 0 where uncovered
};

struct CompositeCanvas {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::vector<float> pixels;           // 0 where uncovered
  std::vector<std::uint8_t> coverage;  // 1 where some layer painted
  std::vector<std::int32_t> labels;    // label of the owning layer, 0 where uncovered
};

// 0 MultiBand, 1 Feather, 2 HardSeam; anything else MultiBand.
enum class LayerBlend : int { MultiBand = 0, Feather = 1, HardSeam = 2 };
// 0 MinimumError, 1 OverlapMiddle, 2 Position; anything else MinimumError.
enum class SeamPlacement : int { MinimumError = 0, OverlapMiddle = 1, Position = 2 };

// Bilinear inverse mapping of the layer over rect, rows through the
// context's parallel loop. Pixels are read with `channels` per pixel.
LayerRaster rasterizeLayer(core::ComputeContext& ctx, const SourceLayer& layer, const detail::Rect& rect,
                           int channels, double featherCap);

// The column of a top-to-bottom path of least summed cost through a width x
// height map (8-connected), one per row.
std::vector<int> findMinimumSeam(const std::vector<float>& cost, int width, int height);

// Paints the layers in list order on a width x height canvas of `channels`,
// each new one joined to what is there along a seam through the overlap.
// bands is clamped to 1 to 8; seamPosition (0 to 1) is used by the Position
// seam only.
CompositeCanvas compositeLayers(core::ComputeContext& ctx, int width, int height, int channels,
                                const std::vector<SourceLayer>& layers, LayerBlend blend, int bands,
                                SeamPlacement seam, double featherWidth, double seamPosition);

// Makes layer `index` of a compositeLayers call when its turn comes.
using LayerMaker = std::function<SourceLayer(std::size_t index)>;

// The same over makeLayer(0) to makeLayer(count - 1), each made when its turn
// comes and dropped once it is resampled onto its rectangle: a caller whose
// layers are copies of its inputs holds one of them at a time, not all.
CompositeCanvas compositeLayers(core::ComputeContext& ctx, int width, int height, int channels, std::size_t count,
                                const LayerMaker& makeLayer, LayerBlend blend, int bands, SeamPlacement seam,
                                double featherWidth, double seamPosition);

}  // namespace velto::nodes
