// The system backend on generated pictures: codes written with ZXing's
// writer, text drawn with the text kit, shapes for contours, and textured
// pictures moved by known shifts and warps for flow and registration. Each
// runs through the Vision layer, so the conventions of both meet.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/canvas.h"
#include "core/text_kit.h"
#include "tests/support/german_locale.h"
#include "tests/support/test_image.h"
#include "vision/contours.h"
#include "vision/motion.h"
#include "vision/text_barcode.h"

namespace velto::vision {
namespace {

struct SystemBackend : ::testing::Test {
  core::BufferPool pool;

  // A grey picture of `sample(x, y)` on 3 channels.
  core::ImageBuffer grey(int width, int height, const std::function<float(double, double)>& sample) {
    return testing::makeImage(pool, width, height, 3, [&sample](int x, int y, int) {
      return sample(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
    });
  }

  // The code's modules `scale` pixels wide (and `barHeight` high for a
  // one-row code) on white with a quiet zone of `quiet` modules.
  core::ImageBuffer code(ZXing::BarcodeFormat format, const std::string& content, int scale, int barHeight = 0,
                         ZXing::CharacterSet encoding = ZXing::CharacterSet::Unknown) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(0);
    if (encoding != ZXing::CharacterSet::Unknown) writer.setEncoding(encoding);
    const ZXing::BitMatrix bits = writer.encode(content, 0, barHeight > 0 ? 1 : 0);
    const int quiet = 10;
    const int rows = barHeight > 0 ? 1 : bits.height();
    const int width = (bits.width() + 2 * quiet) * scale;
    const int height = barHeight > 0 ? barHeight + 2 * quiet * scale : (rows + 2 * quiet) * scale;
    return testing::makeImage(pool, width, height, 3, [&](int x, int y, int) {
      const int mx = x / scale - quiet;
      const int my = barHeight > 0 ? (y >= quiet * scale && y < quiet * scale + barHeight ? 0 : -1) : y / scale - quiet;
      const bool inside = mx >= 0 && mx < bits.width() && my >= 0 && my < rows;
      return inside && bits.get(mx, my) ? 0.0f : 1.0f;
    });
  }
};

// A smooth texture in continuous pixel coordinates.
float texture(double x, double y) {
  return static_cast<float>(0.5 + 0.12 * std::sin(0.21 * x + 0.05 * y) + 0.1 * std::sin(0.07 * x - 0.19 * y + 1.0) +
                            0.08 * std::cos(0.13 * x + 0.17 * y + 2.0) + 0.06 * std::sin(0.31 * y + 0.4));
}

// ---- codes -----------------------------------------------------------------

TEST_F(SystemBackend, QrCodePayloadSymbologyAndCorners) {
  const int scale = 8;
  const core::ImageBuffer image =
      code(ZXing::BarcodeFormat::QRCode, "Velto 2024 – Größe", scale, 0, ZXing::CharacterSet::UTF8);
  const BarcodeDetectionResult r = detectBarcodes(image);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.barcodes.size(), 1u);
  const BarcodeObservation& qr = r.barcodes[0];
  EXPECT_EQ(qr.payload, "Velto 2024 – Größe");
  EXPECT_EQ(qr.symbology, 1);
  EXPECT_EQ(barcodeSymbologyName(qr.symbology), "QR");
  EXPECT_EQ(qr.confidence, 1.0f);
  // The corners lie on the symbol (10 quiet modules of 8 px around it).
  const double w = image.desc.width;
  const double h = image.desc.height;
  const double lo = 10.0 * scale;
  const double hi = w - 10.0 * scale;
  const auto near = [&](Point2f p, double x, double y) {
    EXPECT_NEAR(p.x * w, x, 1.5 * scale) << p.x;
    EXPECT_NEAR(p.y * h, y, 1.5 * scale) << p.y;
  };
  near(qr.topLeft, lo, lo);
  near(qr.topRight, hi, lo);
  near(qr.bottomLeft, lo, hi);
  near(qr.bottomRight, hi, hi);
}

TEST_F(SystemBackend, LinearCodes) {
  struct Case {
    ZXing::BarcodeFormat format;
    std::string content;
    std::string payload;
    int symbology;
  };
  const Case cases[] = {
      {ZXing::BarcodeFormat::EAN13, "4006381333931", "4006381333931", 11},
      {ZXing::BarcodeFormat::Code128, "VELTO-128", "VELTO-128", 9},
      // UPC-A reads as the EAN-13 it is, with its leading 0.
      {ZXing::BarcodeFormat::UPCA, "036000291452", "0036000291452", 11},
  };
  for (const Case& c : cases) {
    const BarcodeDetectionResult r = detectBarcodes(code(c.format, c.content, 3, 90));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.barcodes.size(), 1u) << c.content;
    EXPECT_EQ(r.barcodes[0].payload, c.payload);
    EXPECT_EQ(r.barcodes[0].symbology, c.symbology) << c.content;
  }
}

TEST_F(SystemBackend, BinaryContentHasNoPayload) {
  const std::string bytes = {'\x01', '\xFF', '\x80', '\x00', '\xC3', '\x28', '\x9F'};
  const BarcodeDetectionResult r =
      detectBarcodes(code(ZXing::BarcodeFormat::QRCode, bytes, 6, 0, ZXing::CharacterSet::BINARY));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.barcodes.size(), 1u);
  EXPECT_EQ(r.barcodes[0].symbology, 1);
  EXPECT_EQ(r.barcodes[0].payload, "");
}

TEST_F(SystemBackend, NoCodeOnAFlatPicture) {
  const BarcodeDetectionResult r = detectBarcodes(grey(120, 90, [](double, double) { return 0.7f; }));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.barcodes.empty());
}

// ---- text ------------------------------------------------------------------

TEST_F(SystemBackend, TextLineUnderGermanLocale) {
  testing::GermanProcessLocale german;
  nodes::detail::RgbaCanvas canvas(420, 100);
  for (std::size_t i = 0; i < canvas.pixels.size(); ++i) canvas.pixels[i] = 1.0f;
  nodes::detail::TextStyle style;
  style.size = 48.0;
  style.color = {0.0f, 0.0f, 0.0f, 1.0f};
  style.fontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string error;
  ASSERT_TRUE(nodes::detail::drawText(canvas, "VELTO 2024", style, error, 30.0, 25.0)) << error;
  const core::ImageBuffer image = nodes::detail::canvasToImage(canvas, pool);

  const TextRecognitionResult r = recognizeText(image, true, 0, true, 0.0f);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.lines.size(), 1u);
  const TextObservation& line = r.lines[0];
  EXPECT_EQ(line.text, "VELTO 2024");
  EXPECT_GT(line.confidence, 0.5f);
  EXPECT_LE(line.confidence, 1.0f);
  EXPECT_LT(line.topLeft.y, line.bottomLeft.y);
  EXPECT_LT(line.topLeft.x, line.topRight.x);
  EXPECT_NEAR(line.topLeft.x * 420.0, 30.0, 6.0);

  // English only, without language correction, reads it too; a minimum
  // height of half the picture drops the line.
  const TextRecognitionResult english = recognizeText(image, false, 2, false, 0.0f);
  ASSERT_TRUE(english.ok) << english.error;
  ASSERT_EQ(english.lines.size(), 1u);
  EXPECT_EQ(english.lines[0].text, "VELTO 2024");
  const TextRecognitionResult tall = recognizeText(image, true, 0, true, 0.5f);
  EXPECT_TRUE(tall.ok);
  EXPECT_TRUE(tall.lines.empty());
}

// ---- contours --------------------------------------------------------------

TEST_F(SystemBackend, ContoursOfShapes) {
  // A flat picture has no edge and so no contour.
  const ContourDetectionResult flat = detectContours(grey(120, 100, [](double, double) { return 0.4f; }), 2.0f, true, 0);
  ASSERT_TRUE(flat.ok) << flat.error;
  EXPECT_TRUE(flat.contours.empty());

  // A black square on white: one contour along its edges.
  const core::ImageBuffer square = grey(120, 100, [](double x, double y) {
    return x > 30 && x < 70 && y > 20 && y < 60 ? 0.0f : 1.0f;
  });
  const ContourDetectionResult one = detectContours(square, 2.0f, true, 0);
  ASSERT_TRUE(one.ok);
  ASSERT_EQ(one.contours.size(), 1u);
  EXPECT_EQ(one.contours[0].depth, 0);
  const std::vector<float>& p = one.contours[0].points;
  ASSERT_GE(p.size(), 8u);
  for (std::size_t i = 0; i < p.size(); i += 2) {
    const double x = p[i] * 120.0;
    const double y = p[i + 1] * 100.0;
    const double edge = std::min({std::fabs(x - 30), std::fabs(x - 70), std::fabs(y - 20), std::fabs(y - 60)});
    EXPECT_LE(edge, 1.5) << x << "," << y;
    EXPECT_TRUE(x > 28.5 && x < 71.5 && y > 18.5 && y < 61.5) << x << "," << y;
  }

  // A ring: the outer edge, then the hole inside it.
  const core::ImageBuffer ring = grey(120, 100, [](double x, double y) {
    const double r = std::hypot(x - 60, y - 50);
    return r < 30 && r > 15 ? 0.0f : 1.0f;
  });
  const ContourDetectionResult two = detectContours(ring, 2.0f, true, 0);
  ASSERT_TRUE(two.ok);
  ASSERT_EQ(two.contours.size(), 2u);
  EXPECT_EQ(two.contours[0].depth, 0);
  EXPECT_EQ(two.contours[1].depth, 1);
  EXPECT_GT(contourPerimeter(two.contours[0].points, 1.2, 1.0), contourPerimeter(two.contours[1].points, 1.2, 1.0));

  // Light on dark finds the white square on black; a reduced size keeps the
  // points normalised.
  const core::ImageBuffer inverse = grey(120, 100, [](double x, double y) {
    return x > 30 && x < 70 && y > 20 && y < 60 ? 1.0f : 0.0f;
  });
  const ContourDetectionResult small = detectContours(inverse, 2.0f, false, 60);
  ASSERT_TRUE(small.ok);
  ASSERT_EQ(small.contours.size(), 1u);
  for (std::size_t i = 0; i < small.contours[0].points.size(); i += 2) {
    EXPECT_NEAR(small.contours[0].points[i] * 120.0, 50.0, 22.0);
  }
}

// ---- flow and registration -------------------------------------------------

TEST_F(SystemBackend, FlowOfAShiftInBothRevisions) {
  const core::ImageBuffer before = grey(160, 120, texture);
  const core::ImageBuffer after = grey(160, 120, [](double x, double y) { return texture(x - 3.0, y - 2.0); });
  for (const bool revision1 : {false, true}) {
    const OpticalFlowResult r = computeOpticalFlow(before, after, 2, revision1, 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.revision, revision1 ? 1 : 2);
    double sx = 0.0, sy = 0.0;
    int n = 0;
    for (int y = 20; y < 100; ++y) {
      for (int x = 20; x < 140; ++x) {
        sx += r.flow[(static_cast<std::size_t>(y) * 160 + static_cast<std::size_t>(x)) * 2];
        sy += r.flow[(static_cast<std::size_t>(y) * 160 + static_cast<std::size_t>(x)) * 2 + 1];
        ++n;
      }
    }
    EXPECT_NEAR(sx / n, 3.0, 0.3) << "revision " << (revision1 ? 1 : 2);
    EXPECT_NEAR(sy / n, 2.0, 0.3) << "revision " << (revision1 ? 1 : 2);
  }
}

TEST_F(SystemBackend, RegistrationOfAShift) {
  const core::ImageBuffer reference = grey(200, 160, texture);
  const core::ImageBuffer moving = grey(200, 160, [](double x, double y) { return texture(x - 12.0, y - 5.0); });
  const RegistrationResult r = registerImages(reference, moving, false);
  ASSERT_TRUE(r.ok) << r.error;
  const Matrix3 expected = {{{1, 0, -12}, {0, 1, -5}, {0, 0, 1}}};
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.matrix[row][c], expected[row][c], 0.25) << row << "," << c;
  }
}

TEST_F(SystemBackend, RegistrationOfAPerspectiveWarp) {
  // moving(q) = reference(M q): M maps the moving picture onto the reference.
  const Matrix3 m = {{{1.01, 0.015, -6.0}, {-0.01, 0.995, 4.0}, {4e-5, -3e-5, 1.0}}};
  const auto apply = [](const Matrix3& t, double x, double y) {
    const double w = t[2][0] * x + t[2][1] * y + t[2][2];
    return std::pair<double, double>{(t[0][0] * x + t[0][1] * y + t[0][2]) / w,
                                     (t[1][0] * x + t[1][1] * y + t[1][2]) / w};
  };
  const core::ImageBuffer reference = grey(200, 160, texture);
  const core::ImageBuffer moving = grey(200, 160, [&](double x, double y) {
    const auto [u, v] = apply(m, x, y);
    return texture(u, v);
  });
  const RegistrationResult r = registerImages(reference, moving, true);
  ASSERT_TRUE(r.ok) << r.error;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{200.0, 0.0}, std::pair{0.0, 160.0}, std::pair{200.0, 160.0}}) {
    const auto [ex, ey] = apply(m, x, y);
    const auto [gx, gy] = apply(r.matrix, x, y);
    EXPECT_NEAR(gx, ex, 1.0) << x << "," << y;
    EXPECT_NEAR(gy, ey, 1.0) << x << "," << y;
  }
}

}  // namespace
}  // namespace velto::vision
