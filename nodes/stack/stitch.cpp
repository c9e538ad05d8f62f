// velto.stack.stitch: up to seven partial shots of a flat or distant subject,
// or a panorama, joined into one image: corner features per shot, one fitted
// transform per matching pair, placement by chaining the pairs from a
// reference shot with optional exposure equalisation along the same chain,
// and compositing with seams and blending. Deterministic; no learned model.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "core/dense_image.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/stack/stitch_placement.h"
#include "nodes/stack/stitching.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Three places depend on this count: the port loop in evaluate, the seven inputs declared in
// registerStitchNode and the divisor 7 of the seams output. Change them together.
constexpr int kMaxInputs = 7;
constexpr int kMaxKeypoints = 600;
constexpr double kMatchRatio = 0.75;
constexpr int kIterations = 1000;
constexpr double kInlierThreshold = 1.5;

// Features, pairs, gains and transforms are indexed by the position in the list of these entries,
// not by port. With image1 and image3 connected, the second entry has index 1 but port 2. The
// pointer does not own the image.
struct Connected {
  const core::ImageBuffer* image = nullptr;
  int port = 0;
};

// The luminance plane features are found on. A sample that is not finite
// reads as 0: the detector needs finite values.
std::vector<float> luminancePlane(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const int ch = image.desc.channels;
  // Negative sizes count as 0, since casting them to an unsigned type would ask for a huge
  // allocation.
  std::vector<float> plane(static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0)));
  if (plane.empty() || ch < 1) return plane;
  // Channels the image lacks fall back to its last one. With one channel, g and b are both 0 and
  // the weights 0.2126 + 0.7152 + 0.0722 add up to 1, so the plane equals that channel; with two,
  // channel 1 counts 0.7874.
  const auto g = static_cast<std::size_t>(std::min(1, ch - 1));
  const auto b = static_cast<std::size_t>(std::min(2, ch - 1));
  const auto stride = static_cast<std::size_t>(ch);
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    std::vector<float> row(static_cast<std::size_t>(w) * stride);
    for (std::size_t y = begin; y < end; ++y) {
      copyImageRow(image, static_cast<int>(y), row.data());
      float* out = plane.data() + y * static_cast<std::size_t>(w);
      for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
        const float* p = row.data() + x * stride;
        const float l = 0.2126f * p[0] + 0.7152f * p[g] + 0.0722f * p[b];
        out[x] = std::isfinite(l) ? l : 0.0f;
      }
    }
  });
  return plane;
}

// Returns the fitted transform with the correspondences that agree with it, or nothing when there
// are too few matches or no fit. minMatches is tested twice: 40 matches pass a limit of 12, yet
// the pair is still dropped if the fit keeps just 11 of them as inliers.
std::optional<PairMatch> matchImagePair(int a, int b, const FeatureSet& featuresA, const FeatureSet& featuresB,
                                        TransformModel model, int minMatches) {
  const std::vector<FeatureMatch> matches = matchFeatures(featuresA, featuresB, kMatchRatio);
  if (matches.size() < static_cast<std::size_t>(std::max(minMatches, 0))) return std::nullopt;
  std::vector<PointCorrespondence> correspondences;
  correspondences.reserve(matches.size());
  for (const FeatureMatch& m : matches) {
    const Keypoint& ka = featuresA.keypoints[static_cast<std::size_t>(m.indexA)];
    const Keypoint& kb = featuresB.keypoints[static_cast<std::size_t>(m.indexB)];
    correspondences.push_back({ka.x, ka.y, kb.x, kb.y});
  }
  const TransformEstimate estimate = estimateTransform(correspondences, model, kIterations, kInlierThreshold);
  if (!estimate.ok || estimate.inliers.size() < static_cast<std::size_t>(std::max(minMatches, 0))) return std::nullopt;
  PairMatch pair{a, b, estimate.matrix, {}};
  pair.inliers.reserve(estimate.inliers.size());
  // Inlier numbers index the correspondences, so the points themselves are copied out.
  // chooseReference later counts them and measureGainRatios samples both images at them; outliers
  // would distort either result.
  for (int i : estimate.inliers) pair.inliers.push_back(correspondences[static_cast<std::size_t>(i)]);
  return pair;
}

// The layer of one placed input: C channels converted as convertedSample
// does, the colour channels below C3 scaled by the input's gains.
SourceLayer makeLayer(runtime::EvalContext& ctx, const core::ImageBuffer& image, int channels,
                      const std::vector<double>& gains, const Matrix3& transform, int label) {
  SourceLayer layer;
  layer.width = image.desc.width;
  layer.height = image.desc.height;
  layer.channels = channels;
  layer.transform = transform;
  layer.label = label;
  const auto w = static_cast<std::size_t>(std::max(layer.width, 0));
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  const auto own = static_cast<std::size_t>(std::max(image.desc.channels, 0));
  layer.pixels = freshSampleVector(w * static_cast<std::size_t>(std::max(layer.height, 0)) * ch);
  if (layer.pixels.empty()) return layer;
  std::vector<float> scale(ch, 1.0f);
  std::vector<float> fill(ch, 0.0f);
  for (std::size_t c = 0; c < ch; ++c) {
    // gains ends before alpha, so alpha keeps factor 1 and exposure changes leave opacity alone.
    if (c < gains.size()) scale[c] = static_cast<float>(gains[c]);
    // Used for channels the input lacks: an RGB shot in an RGBA result becomes opaque. The rule
    // must stay the same as in convertedSample, or gains would be measured on other values than
    // those composited.
    fill[c] = c == 3 ? 1.0f : 0.0f;
  }
  ctx.parallelFor(static_cast<std::size_t>(layer.height), [&](std::size_t begin, std::size_t end) {
    std::vector<float> row(w * own);
    for (std::size_t y = begin; y < end; ++y) {
      copyImageRow(image, static_cast<int>(y), row.data());
      float* out = layer.pixels.data() + y * w * ch;
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < ch; ++c) {
          const float v = c < own ? row[x * own + c] : fill[c];
          out[x * ch + c] = c < gains.size() ? v * scale[c] : v;
        }
      }
    }
  });
  return layer;
}

// Adds no state of its own; evaluate carries everything in locals from stage to stage. Features
// are found per shot and matched in pairs, the pairs decide the reference and chain other shots to
// it, and the extent of the placed shots fixes the canvas. The size is checked before compositing
// starts, then the layout text is written. Compositing yields pixels, coverage and labels, from
// which the image and seams outputs are cut with one shared window.
class StitchNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* first = requireImageInput(ctx, descriptor(), 0);
    if (first == nullptr) return;
    std::vector<Connected> images;
    for (int port = 0; port < kMaxInputs; ++port) {
      if (const core::ImageBuffer* image = imageInput(ctx, port)) images.push_back({image, port});
    }
    // The numbers are positions in the option lists declared in registerStitchNode, so reordering
    // options there changes the meaning here. A value other than 0 or 1 selects the homography.
    const long long modelValue = std::get<long long>(ctx.param("model"));
    const TransformModel model = modelValue == 0   ? TransformModel::Shift
                                 : modelValue == 1 ? TransformModel::Similarity
                                                   : TransformModel::Homography;
    const bool chainOrder = std::get<long long>(ctx.param("order")) == 1;
    const auto minMatches = static_cast<int>(std::get<long long>(ctx.param("minMatches")));
    const long long blendValue = std::get<long long>(ctx.param("blend"));
    const LayerBlend blend = blendValue == 0   ? LayerBlend::MultiBand
                             : blendValue == 1 ? LayerBlend::Feather
                                               : LayerBlend::HardSeam;
    const auto bands = static_cast<int>(std::get<long long>(ctx.param("bands")));
    const SeamPlacement seam =
        std::get<long long>(ctx.param("seam")) == 1 ? SeamPlacement::OverlapMiddle : SeamPlacement::MinimumError;
    const bool compensate = std::get<bool>(ctx.param("exposureCompensation"));
    const bool crop = std::get<bool>(ctx.param("crop"));
    const core::Color background = std::get<core::Color>(ctx.param("background"));
    const auto maxSize = static_cast<double>(std::get<long long>(ctx.param("maxSize")));

    // Image1 sets the channel count of the result; makeLayer converts the other shots to it.
    const int C = first->desc.channels;
    const int C3 = std::min(C, 3);
    const int n = static_cast<int>(images.size());

    std::vector<FeatureSet> features;
    // Detection runs once per shot, ahead of pairing, because a shot can take part in up to six
    // pairs: seven shots give 21 pairs but 7 detections.
    features.reserve(images.size());
    for (const Connected& c : images) {
      features.push_back(
          detectFeatures(luminancePlane(ctx, *c.image), c.image->desc.width, c.image->desc.height, kMaxKeypoints, &ctx));
    }

    std::vector<PairMatch> pairs;
    auto tryPair = [&](int a, int b) {
      if (std::optional<PairMatch> pair = matchImagePair(a, b, features[static_cast<std::size_t>(a)],
                                                         features[static_cast<std::size_t>(b)], model, minMatches)) {
        pairs.push_back(std::move(*pair));
      }
    };
    // Four shots give the three pairs 0-1, 1-2 and 2-3 in chain mode, and all six combinations
    // otherwise. A link that fails to match in chain mode leaves the shots behind it unplaced, as
    // no other pair leads to them.
    if (chainOrder) {
      for (int k = 0; k + 1 < n; ++k) tryPair(k, k + 1);
    } else {
      for (int i = 0; i + 1 < n; ++i)
        for (int j = i + 1; j < n; ++j) tryPair(i, j);
    }

    const int reference = chooseReference(pairs, n, chainOrder);
    // Stays empty when compensation is off; placeImages tests for that and keeps the gains at 1.
    GainRatios ratios;
    if (compensate) {
      ratios = [&images, C3](const PairMatch& pair, bool firstAtA) {
        const core::ImageBuffer& a = *images[static_cast<std::size_t>(pair.imageA)].image;
        const core::ImageBuffer& b = *images[static_cast<std::size_t>(pair.imageB)].image;
        // The image already placed goes first, so the ratio is placed over new and brings the new
        // shot to the level of its neighbour. firstAtA tells which end of the correspondences
        // belongs to the placed image.
        return firstAtA ? measureGainRatios(pair, true, a, b, C3) : measureGainRatios(pair, false, b, a, C3);
      };
    }
    const Placement placement = placeImages(pairs, n, reference, C3, ratios);

    std::vector<int> widths;
    std::vector<int> heights;
    for (const Connected& c : images) {
      widths.push_back(c.image->desc.width);
      heights.push_back(c.image->desc.height);
    }
    const CanvasExtent extent = placedExtent(widths, heights, placement.transforms, placement.order);
    // Canvas, coverage, labels, weights, output and seams per canvas pixel,
    // plus the blend's rectangle-sized pyramids.
    const double bytesPerPixel = 4.0 * C * 8.0 + 24.0;
    // With four channels the estimate is 4 * 4 * 8 + 24 = 152 bytes per pixel, so a 10000 x 8000
    // canvas counts as 12.16 GB. The test must come before the casts to int below, because
    // converting an infinite or NaN double to int is undefined.
    if (canvasTooLarge(extent.width, extent.height, maxSize, bytesPerPixel, canvasMemoryLimit())) {
      ctx.setError(core::localizedMessage(
          "Zusammensetzen: das errechnete Ergebnisbild überschreitet die maximale Kantenlänge (maxSize): Eingaben "
          "prüfen oder maxSize erhöhen",
          "Stitch: the computed result image exceeds the maximum edge length (maxSize). Check the inputs or raise "
          "maxSize"));
      return;
    }
    const auto W = static_cast<int>(extent.width);
    const auto H = static_cast<int>(extent.height);
    // Shifts the reference frame so that the smallest corner coordinates land on 0: with minX =
    // -120.5, a point at x = -120.5 moves to column 0. As the left factor in the products below,
    // it applies after the shot's own transform.
    const Matrix3 toCanvas = {1.0, 0.0, -extent.minX, 0.0, 1.0, -extent.minY, 0.0, 0.0, 1.0};

    std::string layout;
    for (int i = 0; i < n; ++i) {
      if (i > 0) layout += '\n';
      layout += "image" + std::to_string(images[static_cast<std::size_t>(i)].port + 1) + ": ";
      if (!placement.placed[static_cast<std::size_t>(i)]) {
        layout += core::localizedMessage("nicht platziert", "not placed");
        continue;
      }
      // These nine numbers, row by row, map shot pixels to the canvas before cropping; the crop
      // window is not part of them.
      const Matrix3 m = multiplyMatrices(toCanvas, placement.transforms[static_cast<std::size_t>(i)]);
      for (std::size_t k = 0; k < 9; ++k) {
        if (k > 0) layout += ' ';
        layout += formatLayoutNumber(m[k]);
      }
    }
    setTypedOutput(ctx, descriptor(), 1, std::move(layout));

    // Each layer is a converted copy of its input, made when its turn comes.
    const auto layerAt = [&](std::size_t i) {
      // i counts placed layers, k is the shot's index. The order starts with the reference, and a
      // later shot follows the one it was chained to.
      const auto k = static_cast<std::size_t>(placement.order[i]);
      return makeLayer(ctx, *images[k].image, C, placement.gains[k],
                       multiplyMatrices(toCanvas, placement.transforms[k]), images[k].port + 1);
    };
    const CompositeCanvas canvas =
        compositeLayers(ctx, W, H, C, placement.order.size(), layerAt, blend, bands, seam, 1e18, 0.5);

    PixelWindow window{0, 0, W, H};
    if (crop) {
      const PixelWindow covered = largestCoveredRect(canvas.coverage, W, H);
      // If no pixel is covered, the window stays the full canvas, so the outputs don't end up with
      // a side of 0.
      if (covered.width >= 1 && covered.height >= 1) window = covered;
    }

    std::vector<float> bg(static_cast<std::size_t>(std::max(C, 0)), 0.0f);
    const float colour[4] = {background.r, background.g, background.b, background.a};
    for (std::size_t c = 0; c < bg.size() && c < 4; ++c) bg[c] = colour[c];

    core::ImageDesc desc = first->desc;
    desc.width = window.width;
    desc.height = window.height;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;
    core::ImageDesc seamsDesc;
    seamsDesc.width = window.width;
    seamsDesc.height = window.height;
    seamsDesc.channels = 1;
    // Both images are allocated before either is filled, so a failure here returns with neither
    // image output set.
    std::optional<core::ImageBuffer> seams = makeOutputImage(ctx, descriptor(), seamsDesc);
    if (!seams) return;

    writeCanvasWindow(ctx, *out, canvas.pixels, canvas.coverage, W, window, bg);
    const auto canvasWidth = static_cast<std::size_t>(W);
    forEachOutputTile(ctx, *seams, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* row = tile.out + tileOffset(0, y, 1);
        // Index of the tile row's first pixel on the uncropped canvas. With W = 1000, a window at
        // (20, 10), a tile at (64, 0) and y = 2, it is 12 * 1000 + 84 = 12084.
        const std::size_t base =
            static_cast<std::size_t>(window.y + tile.y0 + y) * canvasWidth + static_cast<std::size_t>(window.x + tile.x0);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
          const std::size_t at = base + x;
          // Labels are the port plus 1, so 1 to 7 become 1/7 to 1 and 0 is left for uncovered
          // pixels; image3 shows as about 0.43.
          row[x] = canvas.coverage[at] != 0 ? static_cast<float>(canvas.labels[at]) / 7.0f : 0.0f;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setImageOutput(ctx, descriptor(), 2, std::move(*seams));
  }
};

}  // namespace

bool registerStitchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.stack.stitch", "Zusammensetzen", "Blend",
      "Setzt bis zu 7 Teilaufnahmen eines flachen oder entfernten Motivs oder ein Panorama zu einem Bild zusammen. "
      "Ohne KI, deterministisch.");
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // The last field marks optional inputs, in line with evaluate, which requires port 0 and skips
  // other ports without an image.
  d.inputs = {{"image1", types.image.id, false}, {"image2", types.image.id, true}, {"image3", types.image.id, true},
              {"image4", types.image.id, true},  {"image5", types.image.id, true}, {"image6", types.image.id, true},
              {"image7", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"layout", types.text.id, false}, {"seams", types.image.id, false}};
  // The default is a position in options, so inserting an option before it shifts the default too.
  const auto enumSpec = [](const char* key, const char* label, long long value, std::vector<std::string> options) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = value,
                              .enumLabels = std::move(options)};
  };
  const auto intSpec = [](const char* key, const char* label, long long value, long long min, long long max) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Int, .defaultValue = value,
                              .min = min, .max = max, .uiHint = "spinbox"};
  };
  const auto boolSpec = [](const char* key, const char* label, bool value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value};
  };
  // Keys and kinds must agree with evaluate, which reads enums and integers as long long, switches
  // as bool and the background as Color; std::get throws bad_variant_access on another type. The
  // lower limit of 4 for minMatches equals the number of point pairs a homography needs.
  d.params = {
      enumSpec("model", "Modell", 1,
               {"Nur Verschiebung", "Verschiebung + Drehung + Skalierung", "Perspektive (Homographie)"}),
      enumSpec("order", "Reihenfolge", 0, {"Automatisch (paarweise Matches)", "Reihenfolge der Eingänge (Kette)"}),
      intSpec("minMatches", "Mindestanzahl Treffer", 12, 4, 200),
      enumSpec("blend", "Überblendung", 0, {"Mehrband", "Weich (weiche Kante)", "Hart (Naht)"}),
      intSpec("bands", "Bänder", 5, 2, 8),
      enumSpec("seam", "Naht", 0, {"Minimalfehler", "Mitte der Überlappung"}),
      boolSpec("exposureCompensation", "Belichtung angleichen", true),
      boolSpec("crop", "Zuschneiden (ohne Leerränder)", false),
      {.key = "background", .label = "Hintergrundfarbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 0.0f}},
      intSpec("maxSize", "Maximale Kantenlänge (px)", 16000, 64, 32000),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<StitchNode>(d));
}

}  // namespace velto::nodes::detail
