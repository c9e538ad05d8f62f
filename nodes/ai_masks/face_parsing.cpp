#include "nodes/ai_masks/face_parsing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/tile_loop.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_planes.h"
#include "nodes/ai_masks/mask_rows.h"
#include "vision/srgb_resample.h"
#include "vision/tile_runners.h"

namespace velto::nodes::detail::face_parsing {

namespace {

using matte_detail::Plane;

constexpr std::size_t kModelPlane = static_cast<std::size_t>(kModelSide) * kModelSide;

// The mean of an outline's points in image pixels.
std::pair<float, float> outlineMean(const std::vector<vision::Point2f>& points, int width, int height) {
  double sx = 0.0;
  double sy = 0.0;
  for (const vision::Point2f& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const double n = static_cast<double>(points.size());
  return {static_cast<float>(sx / n) * static_cast<float>(width), static_cast<float>(sy / n) * static_cast<float>(height)};
}

}  // namespace

FaceBox faceBoxFromObservation(const vision::FaceObservation& face, int width, int height) {
  FaceBox box;
  const auto W = static_cast<float>(width);
  const auto H = static_cast<float>(height);
  box.x = face.x * W;
  box.y = face.y * H;
  box.width = face.width * W;
  box.height = face.height * H;
  if (face.leftEye.size() >= 3 && face.rightEye.size() >= 3) {
    box.hasEyes = true;
    std::tie(box.firstEyeX, box.firstEyeY) = outlineMean(face.leftEye, width, height);
    std::tie(box.secondEyeX, box.secondEyeY) = outlineMean(face.rightEye, width, height);
  }
  return box;
}

TileFn makeTileFn(const std::string& modelPath, vision::ComputeUnits units, double* prepareSeconds) {
  return [path = modelPath, units, prepareSeconds](const std::vector<float>& input, std::vector<float>& output,
                                                   std::string& error) {
    const vision::ModelRunStatus status = vision::runFaceParsingTile(path, input, units, &output);
    if (!status.ok) {
      error = status.error;
      return false;
    }
    if (prepareSeconds != nullptr) *prepareSeconds += status.prepareSeconds;
    return true;
  };
}

CropFrame cropFrameFor(const FaceBox& face) {
  float angle = 0.0f;
  if (face.hasEyes) {
    const bool firstIsLeft = face.firstEyeX <= face.secondEyeX;
    const float lx = firstIsLeft ? face.firstEyeX : face.secondEyeX;
    const float ly = firstIsLeft ? face.firstEyeY : face.secondEyeY;
    const float rx = firstIsLeft ? face.secondEyeX : face.firstEyeX;
    const float ry = firstIsLeft ? face.secondEyeY : face.firstEyeY;
    if (std::hypot(rx - lx, ry - ly) > 4.0f) angle = std::atan2(ry - ly, rx - lx);
  }
  CropFrame frame;
  frame.cosAngle = std::cos(angle);
  frame.sinAngle = std::sin(angle);
  frame.centerX = face.x + face.width / 2.0f + frame.sinAngle * 0.06f * face.height;
  frame.centerY = face.y + face.height / 2.0f - frame.cosAngle * 0.06f * face.height;
  frame.size = 2.0f * std::max(face.width, face.height);
  return frame;
}

int cropSideFor(const CropFrame& frame) {
  return std::clamp(roundedPixels(frame.size, kMaxSide * 2), kMinSide, kMaxSide);
}

std::vector<float> sampleCrop(runtime::EvalContext& ctx, const core::ImageBuffer& image, const CropFrame& frame, int n) {
  if (n < 1) return {};
  std::vector<float> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 3, 0.0f);
  const int W = image.desc.width;
  const int H = image.desc.height;
  const int channels = image.desc.channels;
  if (W < 1 || H < 1 || channels < 1 || channels > 4 ||
      image.tiles.size() != static_cast<std::size_t>(image.tilesAcross()) * static_cast<std::size_t>(image.tilesDown())) {
    return out;
  }
  const int channelOf[3] = {0, std::min(channels, 2) - 1, std::min(channels, 3) - 1};
  const bool encode = image.desc.extra1 == 0;
  const double ratio = std::ceil(static_cast<double>(frame.size) / n);
  const int s = ratio > 1.0 ? (ratio < 6.0 ? static_cast<int>(ratio) : 6) : 1;
  const float inv = 1.0f / static_cast<float>(s * s);
  const float size = frame.size;
  const auto nf = static_cast<float>(n);
  const auto maxX = static_cast<float>(W);
  const auto maxY = static_cast<float>(H);
  ctx.parallelFor(static_cast<std::size_t>(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t rr = begin; rr < end; ++rr) {
      const auto r = static_cast<float>(rr);
      float* row = out.data() + rr * static_cast<std::size_t>(n) * 3;
      for (int c = 0; c < n; ++c) {
        float acc[3] = {0.0f, 0.0f, 0.0f};
        for (int j = 0; j < s; ++j) {
          const float v = ((static_cast<float>(j) + 0.5f) / static_cast<float>(s) + r) / nf - 0.5f;
          const float dv = v * size;
          for (int i = 0; i < s; ++i) {
            const float u = ((static_cast<float>(i) + 0.5f) / static_cast<float>(s) + static_cast<float>(c)) / nf - 0.5f;
            const float du = u * size;
            float x = frame.centerX + frame.cosAngle * du - frame.sinAngle * dv - 0.5f;
            float y = frame.centerY + frame.sinAngle * du + frame.cosAngle * dv - 0.5f;
            // Far outside the image every index clamps alike; this also keeps
            // a NaN away from the integer conversion.
            if (!(x > -1.0f)) x = -1.0f;
            if (!(x < maxX)) x = maxX;
            if (!(y > -1.0f)) y = -1.0f;
            if (!(y < maxY)) y = maxY;
            const float x0f = std::floor(x);
            const float y0f = std::floor(y);
            const float tx = x - x0f;
            const float ty = y - y0f;
            const int x0 = static_cast<int>(x0f);
            const int y0 = static_cast<int>(y0f);
            const int xa = std::clamp(x0, 0, W - 1);
            const int xb = std::clamp(x0 + 1, 0, W - 1);
            const int ya = std::clamp(y0, 0, H - 1);
            const int yb = std::clamp(y0 + 1, 0, H - 1);
            for (int k = 0; k < 3; ++k) {
              const int ch = channelOf[k];
              const float top = image.pixel(xa, ya, ch) * (1.0f - tx) + image.pixel(xb, ya, ch) * tx;
              const float bottom = image.pixel(xa, yb, ch) * (1.0f - tx) + image.pixel(xb, yb, ch) * tx;
              acc[k] += top * (1.0f - ty) + bottom * ty;
            }
          }
        }
        for (int k = 0; k < 3; ++k) {
          const float mean = acc[k] * inv;
          row[3 * c + k] = encode ? vision::encodeSrgbClamped(mean) : hair_detail::clamp01(mean);
        }
      }
    }
  });
  return out;
}

std::vector<int> partClassIds(int part) {
  switch (part) {
    case Skin: return {1, 10, 14};
    case Nose: return {10};
    case Neck: return {14};
    case Brows: return {2, 3};
    case Eyes: return {4, 5};
    case Glasses: return {6};
    case Lips: return {12, 13};
    case Mouth: return {11};
    case Hair: return {17};
    case Ears: return {7, 8};
    default: return {};
  }
}

bool parseFace(runtime::EvalContext& ctx, const core::ImageBuffer& image, const FaceBox& face, unsigned partMask,
               const TileFn& tileFn, ParsedFace& out, std::string& error) {
  out.frame = cropFrameFor(face);
  out.side = cropSideFor(out.frame);
  for (Plane& part : out.parts) part = Plane{};
  const std::vector<float> input = sampleCrop(ctx, image, out.frame, kModelSide);
  std::vector<float> probs;
  if (!tileFn || !tileFn(input, probs, error)) return false;
  if (probs.size() != static_cast<std::size_t>(kModelClasses) * kModelPlane) return false;

  const int side = out.side;
  const std::size_t area = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  std::vector<float> guide(area);
  {
    const std::vector<float> crop = side == kModelSide ? std::vector<float>() : sampleCrop(ctx, image, out.frame, side);
    const std::vector<float>& rgb = side == kModelSide ? input : crop;
    for (std::size_t i = 0; i < area; ++i) {
      guide[i] = 0.2126f * rgb[3 * i] + 0.7152f * rgb[3 * i + 1] + 0.0722f * rgb[3 * i + 2];
    }
  }
  const int radius = std::max(roundedPixels(static_cast<double>(side) * 0.004), 2);
  for (int k = 0; k < kPartCount; ++k) {
    if ((partMask & (1u << static_cast<unsigned>(k))) == 0) continue;
    Plane sum = matte_detail::filledPlane(kModelSide, kModelSide, 0.0f);
    for (const int id : partClassIds(k)) {
      const float* from = probs.data() + static_cast<std::size_t>(id) * kModelPlane;
      for (std::size_t i = 0; i < kModelPlane; ++i) sum.values[i] += from[i];
    }
    const Plane resized = matte_detail::resizePlane(sum, side, side);
    std::vector<float> refined = guidedFilterPlane(ctx, resized.values, guide, side, side, radius);
    for (float& v : refined) v = hair_detail::smooth(0.3f, 0.7f, hair_detail::clamp01(v));
    Plane& part = out.parts[static_cast<std::size_t>(k)];
    part.width = side;
    part.height = side;
    part.values = std::move(refined);
  }
  return true;
}

Plane growFeatherPlane(const Plane& plane, int grow, int blur) {
  Plane result = grow >= 1 ? matte_detail::dilatePlane(plane, grow) : plane;
  if (blur >= 2) {
    const int r = std::max(blur / 3, 1);
    result = matte_detail::boxMeanPlane(matte_detail::boxMeanPlane(result, r), r);
  }
  return result;
}

core::ImageBuffer makeBlankMask(runtime::EvalContext& ctx, const core::ImageDesc& desc) {
  core::ImageBuffer mask(desc, ctx.bufferPool());
  const int channels = mask.desc.channels;
  if (channels < 4) return mask;
  forEachOutputTile(ctx, mask, [&](const TileSpan& tile) {
    for (int r = 0; r < tile.rows; ++r) {
      float* to = tile.out + tileOffset(0, r, channels);
      for (int c = 0; c < tile.columns; ++c) {
        float* p = to + static_cast<std::size_t>(c) * static_cast<std::size_t>(channels);
        p[0] = 0.0f;
        p[1] = 0.0f;
        p[2] = 0.0f;
        p[3] = 1.0f;
      }
    }
  });
  return mask;
}

void composeInto(runtime::EvalContext& ctx, core::ImageBuffer& mask, const std::vector<CropFrame>& frames,
                 const std::vector<const Plane*>& planes) {
  const int W = mask.desc.width;
  const int H = mask.desc.height;
  if (W < 1 || H < 1 || mask.desc.channels != 4 ||
      mask.tiles.size() != static_cast<std::size_t>(mask.tilesAcross()) * static_cast<std::size_t>(mask.tilesDown())) {
    return;
  }
  const WritableMask out(mask);
  const std::size_t faces = std::min(frames.size(), planes.size());
  for (std::size_t k = 0; k < faces; ++k) {
    const Plane* plane = planes[k];
    if (plane == nullptr || !plane->wellFormed()) continue;
    const CropFrame& f = frames[k];
    // A detector may report a face box of no size; its crop covers nothing
    // (and would divide 0 by 0 below).
    if (!(f.size > 0.0f) || !std::isfinite(f.size)) continue;
    const double half = static_cast<double>(f.size) / 2.0;
    double minX = 1e30, minY = 1e30, maxX = -1e30, maxY = -1e30;
    for (const int a : {-1, 1}) {
      for (const int b : {-1, 1}) {
        const double x = f.centerX + a * half * f.cosAngle + b * half * -f.sinAngle;
        const double y = f.centerY + a * half * f.sinAngle + b * half * f.cosAngle;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
    if (!std::isfinite(minX) || !std::isfinite(maxX) || !std::isfinite(minY) || !std::isfinite(maxY)) continue;
    const int x0 = clampedFloor(minX, 0, W);
    const int y0 = clampedFloor(minY, 0, H);
    const int x1 = clampedCeil(maxX, -1, W - 1);
    const int y1 = clampedCeil(maxY, -1, H - 1);
    if (x0 > x1 || y0 > y1) continue;
    const Plane& P = *plane;
    const auto pw = static_cast<float>(P.width);
    const auto ph = static_cast<float>(P.height);
    ctx.parallelFor(static_cast<std::size_t>(y1 - y0 + 1), [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        const int y = y0 + static_cast<int>(row);
        const float dy = static_cast<float>(y) + 0.5f - f.centerY;
        for (int x = x0; x <= x1; ++x) {
          const float dx = static_cast<float>(x) + 0.5f - f.centerX;
          const float u = (f.cosAngle * dx + f.sinAngle * dy) / f.size + 0.5f;
          const float v = (f.cosAngle * dy - f.sinAngle * dx) / f.size + 0.5f;
          // Written so that NaN counts as outside.
          if (!(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f)) continue;
          const float e = std::min({u, 1.0f - u, v, 1.0f - v}) / 0.06f;
          const float w = hair_detail::smooth(0.0f, 1.0f, e);
          const float value = w * samplePlaneBilinear(P, u * pw - 0.5f, v * ph - 0.5f);
          float* px = out.at(x, y);
          if (value > px[0]) {
            px[0] = value;
            px[1] = value;
            px[2] = value;
          }
        }
      }
    });
  }
}

}  // namespace velto::nodes::detail::face_parsing
