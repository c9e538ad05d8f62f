#include "nodes/vision/registration_warp.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/tile_loop.h"

namespace velto::nodes::detail {

vision::Matrix3 invert3x3(const vision::Matrix3& m) noexcept {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  const double co00 = e * i - f * h;
  const double co01 = -(d * i - f * g);
  const double co02 = d * h - e * g;
  const double det = a * co00 + b * co01 + c * co02;
  if (!(std::fabs(det) > 1e-15)) return vision::Matrix3{};
  const double s = 1.0 / det;
  return {{{co00 * s, -(b * i - c * h) * s, (b * f - c * e) * s},
           {co01 * s, (a * i - c * g) * s, -(a * f - c * d) * s},
           {co02 * s, -(a * h - b * g) * s, (a * e - b * d) * s}}};
}

std::string normalisedMatrixText(const vision::Matrix3& m, double width, double height) {
  const double q[3][3] = {{m[0][0], m[0][1] * height / width, m[0][2] / width},
                          {m[1][0] * width / height, m[1][1], m[1][2] / height},
                          {m[2][0] * width, m[2][1] * height, m[2][2]}};
  std::string text;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (c > 0) text.push_back(' ');
      char buffer[64];
      // + 0.0 turns a negative zero (from negated zero entries) into 0.
      const std::to_chars_result out =
          std::to_chars(buffer, buffer + sizeof(buffer), q[r][c] + 0.0, std::chars_format::general, 6);
      text.append(buffer, out.ec == std::errc() ? out.ptr : buffer);
    }
    if (r < 2) text.push_back('\n');
  }
  return text;
}

std::array<float, 4> warpSample(const core::ImageBuffer& source, const vision::Matrix3& inverse, int x, int y,
                                bool repeatEdge) noexcept {
  const double up = inverse[0][0] * x + inverse[0][1] * y + inverse[0][2];
  const double vp = inverse[1][0] * x + inverse[1][1] * y + inverse[1][2];
  const double wp = inverse[2][0] * x + inverse[2][1] * y + inverse[2][2];
  const double g = std::fabs(wp) > 1e-15 ? 1.0 / wp : 0.0;
  const double u = up * g;
  const double v = vp * g;
  if (!std::isfinite(u) || !std::isfinite(v)) return {0.0f, 0.0f, 0.0f, 0.0f};
  // Positions stay in double until they are known to lie inside the image,
  // so a far-off position never reaches an integer conversion.
  const double x0 = std::floor(u);
  const double y0 = std::floor(v);
  const auto fx = static_cast<float>(u - x0);
  const auto fy = static_cast<float>(v - y0);
  const double maxX = source.desc.width - 1;
  const double maxY = source.desc.height - 1;
  const int channels = source.desc.channels;
  float r = 0.0f, gr = 0.0f, b = 0.0f, a = 0.0f;
  const struct {
    double dx, dy;
    float weight;
  } taps[4] = {{0, 0, (1.0f - fx) * (1.0f - fy)}, {1, 0, fx * (1.0f - fy)}, {0, 1, (1.0f - fx) * fy}, {1, 1, fx * fy}};
  for (const auto& t : taps) {
    if (!(t.weight > 0.0f)) continue;
    double tx = x0 + t.dx;
    double ty = y0 + t.dy;
    if (tx < 0.0 || tx > maxX || ty < 0.0 || ty > maxY) {
      if (!repeatEdge) continue;
      tx = std::fmin(std::fmax(tx, 0.0), maxX);
      ty = std::fmin(std::fmax(ty, 0.0), maxY);
    }
    const int px = static_cast<int>(tx);
    const int py = static_cast<int>(ty);
    float cr, cg, cb, ca = 1.0f;
    if (channels >= 3) {
      cr = source.pixel(px, py, 0);
      cg = source.pixel(px, py, 1);
      cb = source.pixel(px, py, 2);
      if (channels == 4) ca = source.pixel(px, py, 3);
    } else {
      cr = cg = cb = source.pixel(px, py, 0);
    }
    r += t.weight * ca * cr;
    gr += t.weight * ca * cg;
    b += t.weight * ca * cb;
    a += t.weight * ca;
  }
  if (a > 1e-8f) return {r / a, gr / a, b / a, a};
  return {0.0f, 0.0f, 0.0f, a};
}

core::ImageBuffer warpImage(runtime::EvalContext& ctx, const core::ImageBuffer& source, const vision::Matrix3& inverse,
                            bool repeatEdge) {
  core::ImageDesc desc;
  desc.width = source.desc.width;
  desc.height = source.desc.height;
  desc.channels = 4;
  core::ImageBuffer out(desc, ctx.bufferPool());
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      float* to = tile.out + tileOffset(0, y, 4);
      for (int x = 0; x < tile.columns; ++x) {
        const std::array<float, 4> p = warpSample(source, inverse, tile.x0 + x, tile.y0 + y, repeatEdge);
        to[4 * x] = p[0];
        to[4 * x + 1] = p[1];
        to[4 * x + 2] = p[2];
        to[4 * x + 3] = p[3];
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail
