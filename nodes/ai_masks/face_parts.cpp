/*
 * Grows and softens the part planes of one face, and joins two hair masks so that the chain's hair
 * is held back on faces and the parsed hair counts only near the chain's hair. growFaceParts
 * changes the planes in place and leaves frame and side alone. combineHair turns each face into a
 * core plane through faceCore, pastes the cores into a full-size mask and mixes the sources pixel
 * by pixel. It reads the planes as they stand, so cores of faces that went through growFaceParts
 * first are wider and softer.
 */
#include "nodes/ai_masks/face_parts.h"

#include <algorithm>
#include <cstddef>

#include "core/dense_image.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_planes.h"
#include "nodes/ai_masks/hands_exclude.h"
#include "nodes/ai_masks/mask_rows.h"
#include "nodes/ai_masks/skin_mask.h"

namespace velto::nodes::detail::face_parts_detail {

using matte_detail::Plane;

void growFaceParts(face_parsing::ParsedFace& face, float featherFrac, float expandFrac, float faceWidthPx) {
  const int side = face.side;
  // Crop pixels per image pixel, so the same percentage covers the same stretch of the image in
  // crops of different scale. For a face width of 400, a crop of size 800 and side 800, feather 3
  // gives 12 and expand 1 gives 4.
  const double scale = static_cast<double>(side) / static_cast<double>(face.frame.size);
  // Beyond the crop's side every window covers all of it.
  const int featherPx =
      std::min(roundedPixels(static_cast<double>(featherFrac) * 0.01 * static_cast<double>(faceWidthPx) * scale), side);
  const int expandPx =
      std::min(roundedPixels(static_cast<double>(expandFrac) * 0.01 * static_cast<double>(faceWidthPx) * scale), side);
  // Softening lowers the values just inside an edge; a third of the feather is added to the growth
  // to offset that. With 12 and 4 from above, grow is 4 + 4 = 8.
  const int grow = featherPx / 3 + expandPx;
  if (featherPx <= 0 && grow < 1) return;
  for (Plane& part : face.parts) part = face_parsing::growFeatherPlane(part, grow, featherPx);
}

Plane faceCore(const face_parsing::ParsedFace& face) {
  using namespace face_parsing;
  const Plane& skin = face.parts[Skin];
  if (!skin.wellFormed()) return Plane{};
  const std::size_t n = skin.values.size();
  // Glasses and Ears are left out because the loop below doesn't read them; the others must match
  // the skin plane's length, as one index runs through them all.
  for (const int k : {Nose, Neck, Brows, Eyes, Lips, Mouth, Hair}) {
    if (face.parts[static_cast<std::size_t>(k)].values.size() != n) return Plane{};
  }
  Plane out = matte_detail::filledPlane(skin.width, skin.height, 0.0f);
  const auto& p = face.parts;
  for (std::size_t i = 0; i < n; ++i) {
    // The neck is subtracted from the skin before the maximum, held at 0. Skin 0.9, neck 0.2 and
    // at most 0.1 elsewhere give 0.7; hair 0.5 then halves it to 0.35.
    const float v = std::max({std::max(p[Skin].values[i] - p[Neck].values[i], 0.0f), p[Nose].values[i],
                              p[Brows].values[i], p[Eyes].values[i], p[Lips].values[i], p[Mouth].values[i]});
    out.values[i] = (1.0f - p[Hair].values[i]) * v;
  }
  return out;
}

core::ImageBuffer combineHair(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                              const core::ImageBuffer& chainHair, const core::ImageBuffer& parsedHair,
                              const std::vector<face_parsing::ParsedFace>& faces,
                              const std::vector<face_parsing::CropFrame>& frames, float faceWidthPx) {
  const int W = desc.width;
  const int H = desc.height;
  core::ImageBuffer out = face_parsing::makeBlankMask(ctx, desc);
  if (W < 1 || H < 1 || !imageHasTiles(out)) return out;
  std::vector<Plane> cores;
  cores.reserve(faces.size());
  // A face without its parts still adds an empty core, so cores[k] keeps belonging to frames[k].
  for (const face_parsing::ParsedFace& face : faces) cores.push_back(faceCore(face));
  const core::ImageBuffer coreMask = skin_detail::composePlanes(ctx, desc, frames, cores);

  const float s = std::min(1024.0f / static_cast<float>(std::max(W, H)), 1.0f);
  // The widened hair is soft, so it is worked out on a small plane with a long side of about 1024
  // at most: 4096 × 2048 gives s = 0.25 and 1024 × 512. The floor of 8 keeps very narrow images
  // usable.
  const int lw = std::max(8, roundedPixels(static_cast<double>(s * static_cast<float>(W))));
  const int lh = std::max(8, roundedPixels(static_cast<double>(s * static_cast<float>(H))));
  const bool chainReadable =
      imageHasTiles(chainHair) && chainHair.desc.width == W && chainHair.desc.height == H;
  const bool parsedReadable =
      imageHasTiles(parsedHair) && parsedHair.desc.width == W && parsedHair.desc.height == H;
  Plane L = chainReadable ? hands_exclude::downsampleChannel(ctx, chainHair, 0, lw, lh)
                          : matte_detail::filledPlane(lw, lh, 0.0f);
  // The reach is 3 % of the face width in small-plane pixels: a width of 800 at s = 0.25 gives r =
  // 6, then a box mean of radius 3.
  const int r = std::min(std::max(2, roundedPixels(static_cast<double>(faceWidthPx) * 0.03 * s)), std::max(lw, lh));
  L = matte_detail::boxMeanPlane(ctx, matte_detail::dilatePlane(ctx, L, r), r / 2);
  const WritableMask to(out);
  const auto fw = static_cast<float>(lw);
  const auto fh = static_cast<float>(lh);
  ctx.parallelFor(static_cast<std::size_t>(H), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      const float fy = (static_cast<float>(y) + 0.5f) / static_cast<float>(H) * fh - 0.5f;
      for (int x = 0; x < W; ++x) {
        // Maps pixel centre to pixel centre; the half pixels keep the small plane from shifting
        // against the image.
        const float l = samplePlaneBilinear(L, (static_cast<float>(x) + 0.5f) / static_cast<float>(W) * fw - 0.5f, fy);
        const float c = chainReadable ? hair_detail::clamp01(chainHair.pixel(x, y, 0)) : 0.0f;
        const float f = hair_detail::clamp01(coreMask.pixel(x, y, 0));
        const float a = c * (1.0f - f);
        // Chain hair 0.8 on a core of 0.75 leaves a = 0.2; parsed hair 0.6 where l is 1 gives b =
        // 0.6, which wins. Parsed hair far from the chain's hair has l = 0 and drops out.
        const float b = hair_detail::clamp01(l) * (parsedReadable ? parsedHair.pixel(x, y, 0) : 0.0f);
        to.setGrey(x, y, std::max(a, b));
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail::face_parts_detail
