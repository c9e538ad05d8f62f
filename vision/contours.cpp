#include "vision/contours.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace velto::vision {

namespace {

void appendContourTree(const platform::VisionContour& contour, std::int32_t depth,
                       std::vector<ContourRecord>& records) {
  if (contour.normalizedPoints.size() >= 2) {
    ContourRecord record;
    record.depth = depth;
    record.points.reserve(contour.normalizedPoints.size() * 2);
    for (const platform::VisionPoint& p : contour.normalizedPoints) {
      record.points.push_back(static_cast<float>(p.x));
      record.points.push_back(1.0f - static_cast<float>(p.y));
    }
    records.push_back(std::move(record));
  }
  for (const platform::VisionContour& child : contour.childContours) appendContourTree(child, depth + 1, records);
}

}  // namespace

ContourDetectionResult detectContours(const core::ImageBuffer& image, float contrastAdjustment, bool darkOnLight,
                                      std::int32_t maximumDimension) {
  platform::ContourRequest request;
  request.contrastAdjustment = contrastAdjustment;
  request.detectsDarkOnLight = darkOnLight;
  if (maximumDimension >= 1) request.maximumImageDimension = maximumDimension;
  return runVisionRequest<ContourDetectionResult>(
      image, [&request](platform::VisionBackend& backend, const platform::SrgbImage& picture,
                        ContourDetectionResult& result) {
        const platform::ContourAnswer answer = backend.detectContours(picture, request);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: contour detection failed.");
          return;
        }
        if (!answer.results.empty()) {
          for (const platform::VisionContour& top : answer.results.front().topLevelContours) {
            appendContourTree(top, 0, result.contours);
          }
        }
        result.ok = true;
      });
}

void appendPathNumber(std::string& out, float value) {
  char buffer[400];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::fixed, 5);
  std::string_view text(buffer, r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - buffer) : 0);
  if (text.find('.') != std::string_view::npos) {
    while (!text.empty() && text.back() == '0') text.remove_suffix(1);
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  }
  if (text.empty() || text == "-0") text = "0";
  out.append(text);
}

double contourPerimeter(const std::vector<float>& points, double sx, double sy) noexcept {
  const std::size_t n = points.size() / 2;
  if (n < 1) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    const auto dx = static_cast<double>(points[2 * j] - points[2 * i]);
    const auto dy = static_cast<double>(points[2 * j + 1] - points[2 * i + 1]);
    sum += std::sqrt((sx * dx) * (sx * dx) + (sy * dy) * (sy * dy));
  }
  return sum;
}

void writeLineDrawingTiles(core::ImageBuffer& image, const std::vector<float>& plane, int width, int tilesAcross,
                           long long background, std::size_t begin, std::size_t end) {
  const int height = image.desc.height;
  for (std::size_t t = begin; t < end; ++t) {
    const int tx = static_cast<int>(t % static_cast<std::size_t>(tilesAcross));
    const int ty = static_cast<int>(t / static_cast<std::size_t>(tilesAcross));
    float* data = image.mutableTile(tx, ty)->mutableData();
    const int tw = std::min(width - core::kTileSize * tx, core::kTileSize);
    const int th = std::min(height - core::kTileSize * ty, core::kTileSize);
    if (tw < 1 || th < 1) continue;
    for (int r = 0; r < th; ++r) {
      const float* a = plane.data() + static_cast<std::size_t>(core::kTileSize * ty + r) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(core::kTileSize) * static_cast<std::size_t>(tx);
      float* px = data + static_cast<std::size_t>(r) * core::kTileSize * 4;
      if (background == 0) {
        for (int c = 0; c < tw; ++c) {
          const float v = 1.0f - a[c];
          px[4 * c] = v;
          px[4 * c + 1] = v;
          px[4 * c + 2] = v;
          px[4 * c + 3] = 1.0f;
        }
      } else if (background == 1) {
        for (int c = 0; c < tw; ++c) {
          px[4 * c] = 0.0f;
          px[4 * c + 1] = 0.0f;
          px[4 * c + 2] = 0.0f;
          px[4 * c + 3] = a[c];
        }
      } else {
        for (int c = 0; c < tw; ++c) {
          px[4 * c] = a[c];
          px[4 * c + 1] = a[c];
          px[4 * c + 2] = a[c];
          px[4 * c + 3] = 1.0f;
        }
      }
    }
  }
}

}  // namespace velto::vision
