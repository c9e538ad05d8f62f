// The hair chain: selfie classes on a 512 × 512 grid, an optional SAM
// refinement of the hair border on a crop around the hair, an optional
// fine-edge person plane, and the composition with optional band matting.
// Every stage that is missing or fails warns and falls back to the earlier
// stages; only a missing or failing class model fails the run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_helpers.h"
#include "nodes/ai_masks/hair_mask.h"
#include "vision/ai_node_messages.h"
#include "vision/image_model.h"
#include "vision/tile_runners.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail {

using hair_detail::clamp01;
using hair_detail::ClassGrid;
using hair_detail::Plane;

namespace {

// Side of the grid that all class, SAM and prompt planes share; loops below index them together
// without checking sizes again.
constexpr int kGrid = 512;
constexpr const char* kSelfiePackage = "SelfieMulticlass256.mlpackage";
constexpr const char* kFineEdgePackage = "BiRefNetLiteF16.mlpackage";
constexpr const char* kMattingPackage = "ViTMatteS1024F16.mlpackage";

Plane* classPlane(ClassGrid& g, int k) {
  // The order follows the channels of the class model's output, which classGrid copies by index. k
  // must lie in 0 to 5.
  Plane* planes[6] = {&g.background, &g.hair, &g.bodySkin, &g.faceSkin, &g.clothes, &g.others};
  return planes[k];
}

// The six normalised class planes at the model's size, brought to the grid.
ClassGrid classGrid(const vision::ImageModelResult& r) {
  ClassGrid g;
  // Negative sizes count as 0 before the cast, which would otherwise turn them into huge unsigned
  // numbers.
  const std::size_t n =
      static_cast<std::size_t>(std::max(r.width, 0)) * static_cast<std::size_t>(std::max(r.height, 0));
  // Six full planes are required. Dividing the available count avoids an overflow that multiplying
  // n could cause. If the output is too short, the planes stay empty and are replaced by zeros
  // below.
  if (n > 0 && r.values.size() / 6 >= n) {
    for (int k = 0; k < 6; ++k) *classPlane(g, k) = matte_detail::filledPlane(r.width, r.height, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      float c[6];
      // The output is planar: channel k starts at k × n.
      for (std::size_t k = 0; k < 6; ++k) c[k] = clamp01(r.values[k * n + i]);
      const float S = c[0] + c[1] + c[2] + c[3] + c[4] + c[5];
      // Shares are scaled to a sum of 1, so 0.6 and 0.2 alone become 0.75 and 0.25. A pixel
      // without any class counts as background.
      if (S > 0.000001f) {
        for (float& v : c) v = v / S;
      } else {
        c[0] = 1.0f;
      }
      for (int k = 0; k < 6; ++k) classPlane(g, k)->values[i] = c[k];
    }
  }
  for (int k = 0; k < 6; ++k) {
    Plane* p = classPlane(g, k);
    *p = p->wellFormed() ? matte_detail::resizePlane(*p, kGrid, kGrid) : matte_detail::filledPlane(kGrid, kGrid, 0.0f);
  }
  return g;
}

// Takes the person away where the subject mask lies below it.
void applySubjectMask(ClassGrid& g, const core::ImageBuffer& mask) {
  Plane m = imageChannelPlane(mask, 0, true);
  m = matte_detail::resizePlane(m, kGrid, kGrid);
  if (!m.wellFormed() || m.values.size() != g.background.values.size()) return;
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    // The person's share is everything that is not background.
    const float nb = 1.0f - g.background.values[i];
    const float mv = m.values[i];
    // The mask can only take away: where it is equal to or above the person's share, the classes
    // stay as they are.
    if (!(nb > 0.000001f && nb > mv)) continue;
    // One factor for all five classes keeps their proportions and the sum of 1. With hair 0.6,
    // clothes 0.2 and mask 0.4 it is 0.5, giving hair 0.3, clothes 0.1 and background 0.6.
    const float s = mv / nb;
    g.hair.values[i] *= s;
    g.bodySkin.values[i] *= s;
    g.faceSkin.values[i] *= s;
    g.clothes.values[i] *= s;
    g.others.values[i] *= s;
    g.background.values[i] = 1.0f - mv;
  }
}

// A 0/1 plane of the samples above `threshold`.
Plane above(const Plane& p, float threshold) {
  Plane out = p;
  // The comparison is strict: a sample exactly at the threshold becomes 0, and so does NaN.
  for (float& v : out.values) v = v > threshold ? 1.0f : 0.0f;
  return out;
}

std::string hairMessage(const std::string& de, const std::string& en) { return core::localizedMessage(de, en); }

// The crop SAM sees, (x0, y0, x1, y1) in [0, 1] of the image, with the hair
// box before padding.
struct SamCrop {
  // Starts as the whole image, and samCrop leaves it so when cropping would gain too little.
  std::array<float, 4> rect{0.0f, 0.0f, 1.0f, 1.0f};
  float hx0 = 0.0f;
  float hy0 = 0.0f;
  float hx1 = 1.0f;
  float hy1 = 1.0f;
};

// Padding by 15 %, made square in pixels (aspect a = W ÷ H), shifted into
// [0, 1]; the whole image when its longer side is above two thirds of the
// image's.
SamCrop samCrop(int minX, int minY, int maxX, int maxY, float a) {
  SamCrop c;
  // Grid indices become image fractions with a margin of 0.03. Columns 128 to 255 give 0.22 to
  // 0.53; the + 1 below includes the full width of the last column.
  c.hx0 = std::max(0.0f, static_cast<float>(minX) / kGrid - 0.03f);
  c.hy0 = std::max(0.0f, static_cast<float>(minY) / kGrid - 0.03f);
  c.hx1 = static_cast<float>(maxX + 1) / kGrid + 0.03f;
  if (!(c.hx1 < 1.0f)) c.hx1 = 1.0f;
  c.hy1 = static_cast<float>(maxY + 1) / kGrid + 0.03f;
  if (!(c.hy1 < 1.0f)) c.hy1 = 1.0f;
  float cx0 = c.hx0 - 0.15f * (c.hx1 - c.hx0);
  float cx1 = c.hx1 + 0.15f * (c.hx1 - c.hx0);
  float cy0 = c.hy0 - 0.15f * (c.hy1 - c.hy0);
  float cy1 = c.hy1 + 0.15f * (c.hy1 - c.hy0);
  const float w = cx1 - cx0;
  const float h = cy1 - cy0;
  // Widths times the aspect are in units of the image height, so both sides compare in pixels.
  // With a = 1.5, w = 0.4 and h = 0.3 the width counts 0.6, and the height grows by 0.15 at each
  // end to 0.6.
  if (a * w < h) {
    const float e = ((h - a * w) / a) * 0.5f;
    cx0 -= e;
    cx1 += e;
  } else {
    const float e = (a * w - h) * 0.5f;
    cy0 -= e;
    cy1 += e;
  }
  // Moves the interval instead of cutting it, so the crop stays square: -0.1 to 0.5 becomes 0 to
  // 0.6. One longer than 1 ends up as 0 to 1.
  const auto shift = [](float& lo, float& hi) {
    if (lo < 0.0f) {
      hi = hi - lo;
      lo = 0.0f;
    }
    if (hi > 1.0f) {
      lo = lo - (hi - 1.0f);
      hi = 1.0f;
    }
    lo = std::max(lo, 0.0f);
  };
  shift(cx0, cx1);
  shift(cy0, cy1);
  // For a = 1.5 the image's longer side counts 1.5: a crop side of 0.9 passes with 1.35, one of
  // 1.1 fails with 1.65. The hair box is kept in both cases and still serves as a prompt.
  if (1.5f * std::max(a * (cx1 - cx0), cy1 - cy0) <= std::max(a, 1.0f)) c.rect = {cx0, cy0, cx1, cy1};
  return c;
}

// A variant over the whole grid: bilinear inside the crop, 0 outside.
Plane variantPlane(const vision::SamMaskResult& m, const std::vector<float>& probabilities, const SamCrop& crop) {
  Plane out = matte_detail::filledPlane(kGrid, kGrid, 0.0f);
  const float cx0 = crop.rect[0];
  const float cy0 = crop.rect[1];
  const float cw = crop.rect[2] - cx0;
  const float ch = crop.rect[3] - cy0;
  const int mw = m.width;
  const int mh = m.height;
  // A result whose size does not match its dimensions, or an empty crop, gives a plane of zeros
  // instead of reading past the end.
  if (mw < 1 || mh < 1 || !(cw > 0.0f) || !(ch > 0.0f) ||
      probabilities.size() != static_cast<std::size_t>(mw) * static_cast<std::size_t>(mh)) {
    return out;
  }
  // Splits a sample position into two neighbours and a fraction. Both are clamped, so a position
  // of -0.3 reads sample 0 twice and the edge value simply continues.
  const auto taps = [](float s, int size, int& i0, int& i1, float& f) {
    const float base = std::floor(s);
    f = s - base;
    i0 = static_cast<int>(std::clamp(base, 0.0f, static_cast<float>(size - 1)));
    i1 = static_cast<int>(std::clamp(base + 1.0f, 0.0f, static_cast<float>(size - 1)));
  };
  for (int gy = 0; gy < kGrid; ++gy) {
    const float q = (static_cast<float>(gy) + 0.5f) / kGrid;
    if (!(q >= cy0 && q <= crop.rect[3])) continue;
    int y0 = 0;
    int y1 = 0;
    float fy = 0.0f;
    // Pixel centres are mapped onto pixel centres. In a crop from 0.25 to 0.75 with 256 rows, q =
    // 0.5 lands at 127.5, halfway between rows 127 and 128.
    taps(((q - cy0) / ch) * static_cast<float>(mh) - 0.5f, mh, y0, y1, fy);
    for (int gx = 0; gx < kGrid; ++gx) {
      const float p = (static_cast<float>(gx) + 0.5f) / kGrid;
      if (!(p >= cx0 && p <= crop.rect[2])) continue;
      int x0 = 0;
      int x1 = 0;
      float fx = 0.0f;
      taps(((p - cx0) / cw) * static_cast<float>(mw) - 0.5f, mw, x0, x1, fx);
      const auto at = [&](int x, int y) {
        return probabilities[static_cast<std::size_t>(y) * static_cast<std::size_t>(mw) + static_cast<std::size_t>(x)];
      };
      out.values[static_cast<std::size_t>(gy) * kGrid + static_cast<std::size_t>(gx)] =
          (at(x0, y0) * (1.0f - fx) + at(x1, y0) * fx) * (1.0f - fy) + (at(x0, y1) * (1.0f - fx) + at(x1, y1) * fx) * fy;
    }
  }
  return out;
}

}  // namespace

// The SAM stage: a hair plane on the grid, or none (a missing package or a
// failure warns; no hair and no add point, or no foreground point, is silent).
static bool samHairPlane(runtime::EvalContext& ctx, const HairMaskNode::ChainArgs& args, const ClassGrid& G,
                         const vision::SamModelPaths& paths, vision::ComputeUnits units, double& prepare, Plane& Hs) {
  // The stage needs all three packages, so one missing path is enough to skip it.
  if (paths.imageEncoder.path.empty() || paths.promptEncoder.path.empty() || paths.maskDecoder.path.empty()) {
    ctx.addWarning(core::modelMissingMessage("Haar-Maske (SAM)", "Hair Mask (SAM)", "Haargrenze nur aus den Klassen",
                                             "Hair border from the classes only."));
    return false;
  }
  const core::ImageBuffer& image = *args.image;
  // Two thresholds for two purposes: samples above 0.8 supply the foreground points, samples above
  // 0.5 span the box for the crop.
  const Plane core = above(G.hair, 0.8f);
  const Plane loose = above(G.hair, 0.5f);
  int minX = kGrid;
  int minY = kGrid;
  int maxX = -1;
  int maxY = -1;
  const auto extend = [&](int x, int y) {
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  };
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      if (loose.at(x, y) == 1.0f) extend(x, y);
    }
  }
  // Turns an image fraction into a grid index: 0.5 gives 256 and 1.0 gives 511. Limits are tested
  // before the cast, as casting NaN or a float beyond the int range is undefined.
  const auto gridCoordinate = [](float v) {
    const float s = v * kGrid;
    if (!(s > 0.0f)) return 0;
    return s >= static_cast<float>(kGrid - 1) ? kGrid - 1 : static_cast<int>(s);
  };
  for (const vision::SamPoint& p : args.points) {
    // Add points widen the box, so the crop covers a spot the user marked even if the classes see
    // no hair there. Other points do not.
    if (p.label == 1) extend(gridCoordinate(p.x), gridCoordinate(p.y));
  }
  // Still at its start value: neither hair nor an add point was found.
  if (maxX < 0) return false;

  const float aspect = static_cast<float>(image.desc.width) / static_cast<float>(image.desc.height);
  const SamCrop crop = samCrop(minX, minY, maxX, maxY, aspect);
  const float cx0 = crop.rect[0];
  const float cy0 = crop.rect[1];
  const float cx1 = crop.rect[2];
  const float cy1 = crop.rect[3];
  const float cw = cx1 - cx0;
  const float ch = cy1 - cy0;
  const auto toCrop = [&](int gx, int gy, int label) {
    vision::SamPoint p;
    // From the centre of a grid sample to a fraction of the crop, the coordinates used for the
    // whole prompt list.
    p.x = clamp01(((static_cast<float>(gx) + 0.5f) / kGrid - cx0) / cw);
    p.y = clamp01(((static_cast<float>(gy) + 0.5f) / kGrid - cy0) / ch);
    p.label = label;
    p.priority = 0;
    return p;
  };
  std::vector<vision::SamPoint> points;
  int foreground = 0;
  for (const auto& [x, y] : pickSpreadPoints(chamferDistance(core), 6, 2.0f)) {
    points.push_back(toCrop(x, y, 1));
    ++foreground;
  }
  // Negative points from the classes around the hair, up to four on the face and one each on body
  // skin and clothes.
  const std::pair<const Plane*, int> backgrounds[3] = {{&G.faceSkin, 4}, {&G.bodySkin, 1}, {&G.clothes, 1}};
  for (const auto& [plane, count] : backgrounds) {
    for (const auto& [x, y] : pickSpreadPoints(chamferDistance(above(*plane, 0.8f)), count, 3.0f)) {
      points.push_back(toCrop(x, y, 0));
    }
  }
  for (const vision::SamPoint& u : args.points) {
    // A point outside the crop is dropped, since clamping would move it to the crop's edge and
    // mark the wrong place.
    if (!(u.x >= cx0 && u.x <= cx1 && u.y >= cy0 && u.y <= cy1)) continue;
    vision::SamPoint p;
    p.x = clamp01((u.x - cx0) / cw);
    p.y = clamp01((u.y - cy0) / ch);
    // Labels other than 1 become 0; this keeps 2 and 3 free for the box corners added below.
    p.label = u.label == 1 ? 1 : 0;
    // User points carry a higher number than the 0 of the points derived from the classes.
    p.priority = 1;
    if (p.label == 1) ++foreground;
    points.push_back(p);
  }
  vision::SamPoint corner;
  corner.x = clamp01((crop.hx0 - cx0) / cw);
  corner.y = clamp01((crop.hy0 - cy0) / ch);
  // In SAM's prompt convention label 2 is the top left corner of a box and label 3 the bottom
  // right one.
  corner.label = 2;
  points.push_back(corner);
  corner.x = clamp01((crop.hx1 - cx0) / cw);
  corner.y = clamp01((crop.hy1 - cy0) / ch);
  corner.label = 3;
  points.push_back(corner);
  // The box corners do not count as foreground. Hair that stays between 0.5 and 0.8 spans a box
  // but yields no core point, and the stage ends here unless the user added one.
  if (foreground == 0) return false;

  const core::ImageBuffer cropped = cropImage(ctx, image, crop.rect);
  const vision::SamImageEmbedding emb = vision::encodeSamImage(paths.imageEncoder.path, cropped, units);
  vision::SamMaskResult m;
  if (emb.ok) m = vision::decodeSamMask(emb, paths.promptEncoder.path, paths.maskDecoder.path, points, units);
  if (!emb.ok || !m.ok) {
    // Decoding runs only after a successful encoding, so the message takes its text from the step
    // that failed first.
    const std::string& error = emb.ok ? m.error : emb.error;
    ctx.addWarning(hairMessage("Haar-Maske: SAM fehlgeschlagen (" + error + "), Haargrenze nur aus den Klassen",
                               "Hair Mask: SAM failed (" + error + "), hair border from the classes only"));
    return false;
  }
  prepare += emb.prepareSeconds + m.prepareSeconds;
  Plane variants[3];
  float scores[3];
  for (std::size_t k = 0; k < 3; ++k) {
    // Each variant is brought to the grid before the choice, so that it can be compared with the
    // hair class sample by sample.
    variants[k] = variantPlane(m, m.variants[k].probabilities, crop);
    scores[k] = m.variants[k].score;
  }
  const int best = chooseSamVariant(variants, scores, G.hair);
  // The user's points go in as a begin and end pointer, still in image coordinates and not in
  // those of the crop.
  Hs = refineSamHair(G, variants[best].values.data(), args.points.data(), args.points.data() + args.points.size());
  return true;
}

// Runs the stages in order, each adding to what the earlier ones made. result is assigned only
// once the composition is reached; on a failure or an earlier cancellation it keeps what the
// caller passed in.
int HairMaskNode::runChain(runtime::EvalContext& ctx, const ChainArgs& args, hair_detail::ComposeResult& result) {
  const core::ImageBuffer& image = *args.image;
  const vision::ComputeUnits units = computeUnitsB(args.computeUnits);
  double prepare = 0.0;

  selfieModelPath = vision::findModelPackage(kSelfiePackage).path;
  if (selfieModelPath.empty()) {
    ctx.addWarning(
        core::modelMissingMessage("Haar-Maske", "Hair Mask", "Gebe schwarze Masken aus.", "Outputs black masks."));
    return kChainFailed;
  }
  ClassGrid G;
  {
    // The surrounding block releases the raw model output as soon as the grid is built, before
    // further models run.
    const vision::ImageModelResult r = vision::runImageModelAllChannels(selfieModelPath, image, units);
    // classGrid reads exactly six channels, so another count is treated like a failed run.
    if (!r.ok || r.channels != 6) {
      ctx.addWarning(hairMessage("Haar-Maske: Klassenmodell fehlgeschlagen (" + r.error + "), gebe schwarze Masken aus",
                                 "Hair Mask: class model failed (" + r.error + "), outputs black masks"));
      return kChainFailed;
    }
    prepare = r.prepareSeconds;
    G = classGrid(r);
  }
  const core::ImageBuffer* mask = args.mask;
  // An absent or unusable subject mask is skipped without a warning. It is applied this early so
  // that the SAM prompts and the person gate already work with the reduced classes.
  if (mask != nullptr && mask->desc.width >= 1 && mask->desc.height >= 1 && mask->desc.channels >= 1 &&
      mask->desc.channels <= 4 && !mask->tiles.empty()) {
    applySubjectMask(G, *mask);
  }
  // The model calls do not receive the context, so cancellation is checked between the stages.
  if (ctx.isCancelled()) return kChainCancelled;

  Plane Hs;
  bool haveHs = false;
  // Method 0 uses the classes alone, 1 adds SAM, and 2 adds the fine edge and, if asked for,
  // matting.
  if (args.method >= 1) {
    samPaths = vision::findSamModelPackages();
    haveHs = samHairPlane(ctx, args, G, samPaths, units, prepare, Hs);
  }
  if (ctx.isCancelled()) return kChainCancelled;

  Plane E;
  bool haveE = false;
  if (args.method >= 2) {
    fineEdgeModelPath = vision::findModelPackage(kFineEdgePackage).path;
    if (fineEdgeModelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Haar-Maske (Feinkante)", "Hair Mask (fine edge)",
                                               "Feinkante aus den Klassen", "Fine edge from the classes."));
    } else {
      const vision::ImageModelResult e = vision::runImageModelSingleChannel(fineEdgeModelPath, image, units);
      if (!e.ok) {
        ctx.addWarning(hairMessage(
            "Haar-Maske: Freistell-Modell fehlgeschlagen (" + e.error + "), Feinkante aus den Klassen",
            "Hair Mask: matting model failed (" + e.error + "), fine edge from the classes"));
      } else {
        // The class planes are brought to the size of the model's output, so both can be
        // multiplied sample by sample.
        const Plane gate = personGate(ctx, personFromClasses(G), e.width, e.height);
        E = matte_detail::filledPlane(e.width, e.height, 0.0f);
        // The shortest of the three bounds the loop; samples that the model did not deliver stay
        // 0.
        const std::size_t n = std::min({E.values.size(), e.values.size(), gate.values.size()});
        // The gate limits the fine edge to the person the classes found: an edge value of 0.9
        // under a gate of 0 disappears.
        for (std::size_t i = 0; i < n; ++i) E.values[i] = clamp01(e.values[i]) * gate.values[i];
        haveE = true;
        prepare += e.prepareSeconds;
      }
    }
  }
  // Sums the preparation of the class, SAM and fine-edge models. The matting model's time is known
  // only after the composition and is reported there.
  if (prepare > 0.0) {
    const std::string seconds = formatOneDecimal(prepare);
    ctx.addWarning(hairMessage("Haar-Maske: Modell wurde vorbereitet (einmalig, " + seconds + " s)",
                               "Hair Mask: model prepared (once, " + seconds + " s)"));
  }

  hair_detail::ComposeParams options;
  options.strandSoftness = args.strandSoftness;
  options.edgeContrast = 0.5f;
  options.fineEdges = args.method >= 2;
  options.separateSkin = true;
  options.matting.maxWorkSize = 0;
  options.matting.tileSize = 1024;
  // With tiles of 1024 the overlap gives a step of 896 pixels, and neighbours are blended over the
  // shared 128.
  options.matting.overlap = 128;
  // Cleared first, so a path from an earlier run does not remain when matting is off.
  mattingModelPath.clear();
  if (args.method >= 2 && args.matting != 0) {
    mattingModelPath = vision::findModelPackage(kMattingPackage).path;
    if (mattingModelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Haar-Maske (Matting)", "Hair Mask (matting)", "Kante ohne Matting",
                                               "Edge without matting."));
    } else {
      // Longest side matted without reduction: a 6000 pixel image is worked on at full size with
      // setting 2 and at 4096 with other settings.
      options.matting.maxWorkSize = args.matting == 2 ? 8192 : 4096;
      // The path is captured as a copy, so the function does not depend on the node's member,
      // which the next run overwrites.
      options.matting.tileFn = [path = mattingModelPath, units](const std::vector<float>& imageTile,
                                                                 const std::vector<float>& trimapTile,
                                                                 std::vector<float>& alpha, std::string& error,
                                                                 double& prepareSeconds) {
        const vision::ModelRunStatus status = vision::runMattingTile(path, imageTile, trimapTile, units, &alpha);
        error = status.error;
        prepareSeconds = status.prepareSeconds;
        return status.ok;
      };
    }
  }

  // A null pointer tells the composition that a stage gave nothing. The planes are locals of this
  // function and outlive the call.
  const Plane* hairPlane = haveHs && Hs.wellFormed() ? &Hs : nullptr;
  const Plane* personPlane = haveE && E.wellFormed() ? &E : nullptr;
  result = hair_detail::composeMasks(ctx, image, G, hairPlane, personPlane, options);
  // Checked before the messages below, so a cancelled run adds no warning about matting.
  if (result.cancelled) return kChainCancelled;
  // A matting error does not fail the chain; the masks composed without it are still returned.
  if (!result.matting.error.empty()) {
    const std::string& error = result.matting.error;
    ctx.addWarning(hairMessage("Haar-Maske: Matting fehlgeschlagen (" + error + "), Kante ohne Matting",
                               "Hair Mask: matting failed (" + error + "), edge without matting"));
  }
  if (result.matting.prepareSeconds > 0.0) {
    const std::string seconds = formatOneDecimal(result.matting.prepareSeconds);
    ctx.addWarning(hairMessage("Haar-Maske: Matting-Modell wurde vorbereitet (einmalig, " + seconds + " s)",
                               "Hair Mask: matting model prepared (once, " + seconds + " s)"));
  }
  return kChainMade;
}

}  // namespace velto::nodes::detail
