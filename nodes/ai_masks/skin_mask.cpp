#include "nodes/ai_masks/skin_mask.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/dense_image.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_planes.h"
#include "nodes/ai_masks/landmark_cutout.h"
#include "nodes/ai_masks/mask_rows.h"
#include "nodes/vision/vision_node.h"

namespace velto::nodes::detail::skin_detail {

namespace {

using matte_detail::Plane;

// An image whose channel 0 can be read at every pixel of desc.
bool readableAt(const core::ImageBuffer& image, const core::ImageDesc& desc) {
  return imageHasTiles(image) && image.desc.width == desc.width && image.desc.height == desc.height;
}

// Channel 0 at (x, y), 0 for an image that is not readable.
float channel0(const core::ImageBuffer& image, bool readable, int x, int y) {
  return readable ? image.pixel(x, y, 0) : 0.0f;
}

// (1 − feature) for each feature the switches cut.
float keptByCuts(const FeatureMasks& f, const bool readable[3], const CutSwitches& cuts, int x, int y) {
  float keep = 1.0f;
  if (cuts.eyes) keep *= 1.0f - channel0(f.eyes, readable[0], x, y);
  if (cuts.brows) keep *= 1.0f - channel0(f.brows, readable[1], x, y);
  if (cuts.lips) keep *= 1.0f - channel0(f.lips, readable[2], x, y);
  return keep;
}

std::vector<PathPoint> toPixels(const std::vector<vision::Point2f>& points, float W, float H) {
  std::vector<PathPoint> out;
  out.reserve(points.size());
  for (const vision::Point2f& p : points) out.push_back({p.x * W, p.y * H});
  return out;
}

// A radius in crop pixels; beyond the crop's side every window covers it all.
int cropRadius(double value, int side) { return std::min(roundedPixels(value), side); }

}  // namespace

FaceMeasures measureFaces(const std::vector<vision::FaceObservation>& faces, int imageWidth) {
  FaceMeasures m;
  float widest = 0.0f;
  for (const vision::FaceObservation& f : faces) {
    m.faceSize = std::max(m.faceSize, (static_cast<double>(f.width) + static_cast<double>(f.height)) / 2.0);
    widest = std::max(widest, f.width * static_cast<float>(imageWidth));
  }
  m.faceWidth = widest > 0.0f ? widest : 0.3f * static_cast<float>(imageWidth);
  return m;
}

core::ImageBuffer composePlanes(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                                const std::vector<face_parsing::CropFrame>& frames, const std::vector<Plane>& planes) {
  core::ImageBuffer mask = face_parsing::makeBlankMask(ctx, desc);
  std::vector<const Plane*> pointers;
  pointers.reserve(planes.size());
  for (const Plane& p : planes) pointers.push_back(&p);
  face_parsing::composeInto(ctx, mask, frames, pointers);
  return mask;
}

bool parseSkinFaces(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageDesc& desc,
                    const std::vector<vision::FaceObservation>& faces, const face_parsing::TileFn& tileFn,
                    const CutSwitches& cuts, float feather, float expand, FeatureMasks& features,
                    core::ImageBuffer& skin, std::string& error) {
  std::vector<face_parsing::CropFrame> frames;
  std::vector<Plane> eyesList, browsList, lipsList, skinList;
  for (const vision::FaceObservation& face : faces) {
    const face_parsing::FaceBox box = face_parsing::faceBoxFromObservation(face, desc.width, desc.height);
    face_parsing::ParsedFace parsed;
    if (!face_parsing::parseFace(ctx, image, box, kSkinPartMask, tileFn, parsed, error)) return false;
    const int side = parsed.side;
    const double scale = static_cast<double>(side) / static_cast<double>(parsed.frame.size);
    const int blur = cropRadius(static_cast<double>(feather) * 0.4 * scale, side);
    const int grow = blur / 3 + cropRadius(static_cast<double>(expand) * scale, side);
    const int lipGrow = cropRadius(static_cast<double>(expand) * 0.25 * scale, side);
    using face_parsing::growFeatherPlane;
    Plane eyes = growFeatherPlane(parsed.parts[face_parsing::Eyes], grow, blur);
    const Plane glasses = growFeatherPlane(parsed.parts[face_parsing::Glasses], grow, blur);
    Plane brows = growFeatherPlane(parsed.parts[face_parsing::Brows], grow, blur);
    Plane lips = growFeatherPlane(parsed.parts[face_parsing::Lips], lipGrow, blur);
    const Plane mouth = growFeatherPlane(parsed.parts[face_parsing::Mouth], lipGrow, blur);
    Plane faceSkin = std::move(parsed.parts[face_parsing::Skin]);
    const std::size_t n = faceSkin.values.size();
    if (eyes.values.size() == n && glasses.values.size() == n && brows.values.size() == n &&
        lips.values.size() == n && mouth.values.size() == n) {
      for (std::size_t i = 0; i < n; ++i) {
        float cut = 0.0f;
        if (cuts.eyes) cut = std::max({0.0f, glasses.values[i], eyes.values[i]});
        if (cuts.brows) cut = std::max(cut, brows.values[i]);
        if (cuts.lips) cut = std::max({cut, lips.values[i], mouth.values[i]});
        faceSkin.values[i] *= 1.0f - cut;
      }
    }
    frames.push_back(parsed.frame);
    eyesList.push_back(std::move(eyes));
    browsList.push_back(std::move(brows));
    lipsList.push_back(std::move(lips));
    skinList.push_back(std::move(faceSkin));
  }
  features.eyes = composePlanes(ctx, desc, frames, eyesList);
  features.brows = composePlanes(ctx, desc, frames, browsList);
  features.lips = composePlanes(ctx, desc, frames, lipsList);
  skin = composePlanes(ctx, desc, frames, skinList);
  return true;
}

void addBodySkin(runtime::EvalContext& ctx, core::ImageBuffer& skin, const core::ImageBuffer& bodySkin,
                 const FeatureMasks& features, const CutSwitches& cuts) {
  const core::ImageDesc& desc = skin.desc;
  if (!imageHasTiles(skin) || desc.channels != 4 || !readableAt(bodySkin, desc)) return;
  const bool readable[3] = {readableAt(features.eyes, desc), readableAt(features.brows, desc),
                            readableAt(features.lips, desc)};
  const WritableMask out(skin);
  ctx.parallelFor(static_cast<std::size_t>(desc.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      for (int x = 0; x < desc.width; ++x) {
        const float v = hair_detail::smooth(0.08f, 0.45f, bodySkin.pixel(x, y, 0)) *
                        keptByCuts(features, readable, cuts, x, y);
        float* p = out.at(x, y);
        const float m = std::max(p[0], v);
        p[0] = m;
        p[1] = m;
        p[2] = m;
      }
    }
  });
}

FeatureMasks landmarkFeatures(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                              const std::vector<vision::FaceObservation>& faces, float expand, float feather) {
  const auto W = static_cast<float>(desc.width);
  const auto H = static_cast<float>(desc.height);
  float largestHeight = 0.0f;
  for (const vision::FaceObservation& f : faces) largestHeight = std::max(largestHeight, f.height);
  const float browRadius = std::max(1.0f, largestHeight * 0.006f * H);
  std::vector<std::vector<PathPoint>> eyes, brows, browStrokes, lips;
  for (const vision::FaceObservation& f : faces) {
    for (const auto* eye : {&f.leftEye, &f.rightEye}) {
      if (eye->size() >= 3) eyes.push_back(toPixels(*eye, W, H));
    }
    for (const auto* brow : {&f.leftEyebrow, &f.rightEyebrow}) {
      if (brow->size() >= 3) brows.push_back(toPixels(*brow, W, H));
    }
    for (const auto* brow : {&f.leftEyebrow, &f.rightEyebrow}) {
      if (brow->size() >= 2) browStrokes.push_back(toPixels(*brow, W, H));
    }
    if (f.outerLips.size() >= 3) lips.push_back(toPixels(f.outerLips, W, H));
  }
  FeatureMasks out;
  out.eyes = rasterCutout(ctx, desc, eyes, {}, 0.0f, expand, feather);
  out.brows = rasterCutout(ctx, desc, brows, browStrokes, browRadius, expand, feather);
  out.lips = rasterCutout(ctx, desc, lips, {}, 0.0f, expand * 0.5f, feather);
  return out;
}

core::ImageBuffer skinFromClasses(runtime::EvalContext& ctx, const core::ImageDesc& desc, bool classesMade,
                                  const core::ImageBuffer& faceSkin, const core::ImageBuffer& bodySkin,
                                  const hands_exclude::HandMask& hands, bool withBody, const FeatureMasks& features,
                                  const CutSwitches& cuts) {
  core::ImageBuffer out = face_parsing::makeBlankMask(ctx, desc);
  if (!classesMade || !imageHasTiles(out) || out.desc.channels != 4) return out;
  const bool faceReadable = readableAt(faceSkin, desc);
  const bool bodyReadable = withBody && readableAt(bodySkin, desc);
  const bool readable[3] = {readableAt(features.eyes, desc), readableAt(features.brows, desc),
                            readableAt(features.lips, desc)};
  const WritableMask to(out);
  ctx.parallelFor(static_cast<std::size_t>(desc.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      for (int x = 0; x < desc.width; ++x) {
        float v = hair_detail::smooth(0.08f, 0.45f, channel0(faceSkin, faceReadable, x, y));
        v *= 1.0f - hands_exclude::handValueAt(hands, x, y);
        if (bodyReadable) v = std::min(v + hair_detail::smooth(0.08f, 0.45f, bodySkin.pixel(x, y, 0)), 1.0f);
        v *= keptByCuts(features, readable, cuts, x, y);
        to.setGrey(x, y, v);
      }
    }
  });
  return out;
}

runtime::ParamSpec faceWidthPercentParam(const char* key, const char* label, double defaultValue, double max) {
  return visionFloatParam(key, label, defaultValue, 0.0, max, "slider", "", "%");
}

}  // namespace velto::nodes::detail::skin_detail
