// Contours, optical flow and registration through OpenCV, answered in the
// service's conventions: normalised points with the origin at the bottom
// left, transforms in y-up pixel coordinates, flow as a '2C0f' buffer.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/vision_backend_system.h"

namespace velto::platform::system_vision {

namespace {

constexpr int kDefaultContourDimension = 512;

cv::Mat greyOf(const SrgbImage& image) {
  // The picture is only read; OpenCV's header wants a mutable pointer.
  const cv::Mat rgbx(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.pixels.data()));
  cv::Mat grey;
  cv::cvtColor(rgbx, grey, cv::COLOR_RGBA2GRAY);
  return grey;
}

// Continuous pixel coordinates (pixel centres at +0.5) from OpenCV's
// (centres at whole numbers): T(0.5) · M · T(−0.5).
cv::Matx33d toContinuous(const cv::Matx33d& m) {
  const cv::Matx33d plus(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
  const cv::Matx33d minus(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
  return plus * m * minus;
}

// y-down pixel transform → the same transform with y up, for height h.
cv::Matx33d flipY(const cv::Matx33d& m, double h) {
  const cv::Matx33d f(1, 0, 0, 0, -1, h, 0, 0, 1);
  return f * m * f;
}

void appendTree(const std::vector<std::vector<cv::Point>>& contours, const std::vector<cv::Vec4i>& hierarchy,
                int index, double w, double h, std::vector<VisionContour>& siblings) {
  // Siblings through "next", children through "first child"; pre-order.
  for (int i = index; i >= 0; i = hierarchy[static_cast<std::size_t>(i)][0]) {
    VisionContour contour;
    const std::vector<cv::Point>& points = contours[static_cast<std::size_t>(i)];
    contour.normalizedPoints.reserve(points.size());
    for (const cv::Point& p : points) contour.normalizedPoints.push_back({(p.x + 0.5) / w, 1.0 - (p.y + 0.5) / h});
    const int child = hierarchy[static_cast<std::size_t>(i)][2];
    if (child >= 0) appendTree(contours, hierarchy, child, w, h, contour.childContours);
    siblings.push_back(std::move(contour));
  }
}

// Runs body(answer) for a picture pair of one size; an OpenCV exception
// becomes a failure, with its message when `describe`.
template <class Answer, class Body>
Answer answerPair(const SrgbImage& image, const SrgbImage& target, bool describe, Body&& body) {
  Answer answer;
  if (!holdsPixels(image) || !holdsPixels(target) || image.width != target.width || image.height != target.height) {
    answer.status = VisionStatus::Failed;
    return answer;
  }
  try {
    body(answer);
  } catch (const cv::Exception& e) {
    answer = Answer{};
    answer.status = VisionStatus::Failed;
    if (describe) answer.errorDescription = e.msg;
  }
  return answer;
}

}  // namespace

ContourAnswer detectContours(const SrgbImage& image, const ContourRequest& request) {
  ContourAnswer answer;
  if (!holdsPixels(image)) {
    answer.status = VisionStatus::Failed;
    return answer;
  }
  try {
    cv::Mat grey;
    greyOf(image).convertTo(grey, CV_32F, 1.0 / 255.0);
    const float c = std::isfinite(request.contrastAdjustment) ? request.contrastAdjustment : 1.0f;
    grey = (grey - 0.5f) * c + 0.5f;
    cv::min(cv::max(grey, 0.0f), 1.0f, grey);
    const int limit = request.maximumImageDimension.value_or(kDefaultContourDimension);
    const int longer = std::max(image.width, image.height);
    if (limit >= 1 && longer > limit) {
      const double s = static_cast<double>(limit) / longer;
      const cv::Size size(std::max(1, static_cast<int>(std::lround(image.width * s))),
                          std::max(1, static_cast<int>(std::lround(image.height * s))));
      cv::resize(grey, grey, size, 0.0, 0.0, cv::INTER_AREA);
    }
    cv::Mat bytes;
    grey.convertTo(bytes, CV_8U, 255.0);
    cv::Mat binary;
    cv::threshold(bytes, binary, 0.0, 255.0,
                  (request.detectsDarkOnLight ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY) | cv::THRESH_OTSU);
    answer.status = VisionStatus::Performed;
    ContoursObservation observation;
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(binary, &lo, &hi);
    if (lo != hi) {  // a uniform picture has no edge, so no contour
      std::vector<std::vector<cv::Point>> contours;
      std::vector<cv::Vec4i> hierarchy;
      cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
      const double w = binary.cols;
      const double h = binary.rows;
      for (std::size_t i = 0; i < hierarchy.size(); ++i) {
        if (hierarchy[i][3] < 0 && hierarchy[i][1] < 0) {  // the first top-level contour
          appendTree(contours, hierarchy, static_cast<int>(i), w, h, observation.topLevelContours);
          break;
        }
      }
    }
    answer.results.push_back(std::move(observation));
  } catch (const cv::Exception& e) {
    answer = ContourAnswer{};
    answer.status = VisionStatus::Failed;
    answer.errorDescription = e.msg;
  }
  return answer;
}

OpticalFlowAnswer generateOpticalFlow(const SrgbImage& image, const SrgbImage& target,
                                      const OpticalFlowRequest& request) {
  return answerPair<OpticalFlowAnswer>(image, target, true, [&](OpticalFlowAnswer& answer) {
    const cv::Mat before = greyOf(image);
    const cv::Mat after = greyOf(target);
    cv::Mat flow;
    if (request.revision == 1) {
      cv::calcOpticalFlowFarneback(before, after, flow, 0.5, 4, 15, 3, 5, 1.2, 0);
    } else {
      int preset = cv::DISOpticalFlow::PRESET_FAST;
      if (request.computationAccuracy) {
        const std::uint32_t a = *request.computationAccuracy;
        preset = a == 0 ? cv::DISOpticalFlow::PRESET_ULTRAFAST
                        : (a == 1 ? cv::DISOpticalFlow::PRESET_FAST : cv::DISOpticalFlow::PRESET_MEDIUM);
      }
      cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(preset);
      dis->calc(before, after, flow);
    }
    VisionPixelBuffer buffer;
    buffer.width = flow.cols;
    buffer.height = flow.rows;
    buffer.pixelFormat = kPixelFormatTwoComponent32Float;
    buffer.bytesPerRow = static_cast<std::size_t>(flow.cols) * 2 * sizeof(float);
    buffer.bytes.resize(buffer.bytesPerRow * static_cast<std::size_t>(flow.rows));
    for (int y = 0; y < flow.rows; ++y) {
      std::memcpy(buffer.bytes.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow, flow.ptr(y),
                  buffer.bytesPerRow);
    }
    answer.status = VisionStatus::Performed;
    answer.results.emplace_back(std::move(buffer));
  });
}

TranslationalRegistrationAnswer registerTranslation(const SrgbImage& image, const SrgbImage& target) {
  return answerPair<TranslationalRegistrationAnswer>(image, target, true, [&](TranslationalRegistrationAnswer& answer) {
    cv::Mat reference;
    cv::Mat moving;
    greyOf(image).convertTo(reference, CV_64F, 1.0 / 255.0);
    greyOf(target).convertTo(moving, CV_64F, 1.0 / 255.0);
    cv::Mat window;
    if (image.width >= 2 && image.height >= 2) cv::createHanningWindow(window, reference.size(), CV_64F);
    // How far the moving picture's content lies right of and below the
    // reference's; moving it back maps it onto the reference.
    const cv::Point2d shift = cv::phaseCorrelate(reference, moving, window);
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) {
      answer.status = VisionStatus::Failed;
      return;
    }
    AffineTransform t;
    t.a = 1.0;
    t.d = 1.0;
    t.tx = -shift.x;
    t.ty = shift.y;  // y up
    answer.status = VisionStatus::Performed;
    answer.results.emplace_back(t);
  });
}

HomographicRegistrationAnswer registerHomography(const SrgbImage& image, const SrgbImage& target) {
  // Without convergence (an OpenCV exception) there is no result, and no
  // description.
  return answerPair<HomographicRegistrationAnswer>(image, target, false, [&](HomographicRegistrationAnswer& answer) {
    cv::Mat reference;
    cv::Mat moving;
    greyOf(image).convertTo(reference, CV_32F, 1.0 / 255.0);
    greyOf(target).convertTo(moving, CV_32F, 1.0 / 255.0);
    cv::Mat warp = cv::Mat::eye(3, 3, CV_32F);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6);
    cv::findTransformECC(reference, moving, warp, cv::MOTION_HOMOGRAPHY, criteria, cv::noArray(), 5);
    // ECC's warp takes reference positions to moving ones; the answer maps
    // the moving picture onto the reference.
    cv::Matx33d m;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m(r, c) = warp.at<float>(r, c);
    }
    const cv::Matx33d up = flipY(toContinuous(m.inv()), image.height);
    std::array<std::array<float, 3>, 3> columns{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = static_cast<float>(up(r, c));
      }
    }
    for (const auto& column : columns) {
      for (float v : column) {
        if (!std::isfinite(v)) {
          answer.status = VisionStatus::Failed;
          return;
        }
      }
    }
    answer.status = VisionStatus::Performed;
    answer.results.push_back(columns);
  });
}

}  // namespace velto::platform::system_vision
