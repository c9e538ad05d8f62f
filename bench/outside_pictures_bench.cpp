// Pictures from outside the patch, at photo size: a Letter page rendered at
// 514 dpi (4369 x 5654, about 24.7 MP) through the PDF load node against
// vips_pdfload + a cast to float (both on poppler), and against the page
// rendering alone (the node's own overhead); 6000 x 4000 RGB frames of 8 and
// 16 bits per sample turned into linear tiles as the stream input node does,
// against the tile-copy floor; the live camera's mirror against
// cv::flip(…, 1) on CV_32FC4. See bench/README.md.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/stream_grab.h"
#include "platform/pdf_renderer.h"
#include "runtime/node_register_functions.h"
#include "tests/support/pdf_file.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif
#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
// The cast comes before the multiplication, so sizes built on it are computed in std::size_t:
// 24,000,000 pixels, and 144,000,000 bytes for a frame of three 16-bit samples.
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
// Points are 1/72 inch, so the sides come to 8.5 x 514 = 4369 and 11 x 514 = 5654 pixels. Both are
// whole numbers, so the pixel size does not hinge on how a fraction is rounded.
constexpr double kDpi = 514.0;
// US Letter in points.
constexpr double kPageWidthPt = 612.0;
constexpr double kPageHeightPt = 792.0;

// Built on first use and never deleted, so nodes held by registered rows can refer to it until the
// process ends. Only the PDF load node is registered; a BenchNode of another type needs its
// registration added here.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerPdfLoadNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// The 24 MP RGBA test image, dense for OpenCV and tiled for ours.
const bench::TestImage& photoBothWays() {
  // Never deleted either: the OpenCV mirror row wraps a raw pointer to the dense pixels, which has
  // to stay valid for as long as rows can run.
  static const bench::TestImage* image = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, 4, 49));
  return *image;
}

const core::ImageBuffer& photo() { return photoBothWays().image(); }

// A Letter page of what a document holds besides text: colour bands, filled
// and stroked curves (anti-aliased edges) and thin rules.
std::string letterPage() {
  // The media box has to agree with kPageWidthPt and kPageHeightPt, because the rendering-alone
  // side takes its pixel size from those constants and not from the document.
  testing::PdfPage page;
  page.mediaBox = "0 0 612 792";
  page.content.clear();
  // snprintf cuts a longer text without failing, which would leave a broken PDF operator. The
  // longest line written below is well under 80 characters.
  char line[160];
  for (int i = 0; i < 24; ++i) {
    // 24 bands of 33 points cover the height exactly (24 x 33 = 792). Green ends at 0.5 + 23/48 =
    // 0.979, so every component stays within 0 to 1.
    std::snprintf(line, sizeof(line), "%.3f %.3f %.3f rg 0 %d 612 33 re f\n", i / 24.0, 0.5 + i / 48.0,
                  1.0 - i / 24.0, i * 33);
    page.content += line;
  }
  // Circles from four Bézier quarters each.
  for (int i = 0; i < 12; ++i) {
    // Four columns by three rows, the row coming from integer division. The last circle, i = 11,
    // is centred at 530, 620 and reaches 590 and 680, still inside the page.
    const double cx = 80.0 + (i % 4) * 150.0;
    const double cy = 140.0 + (i / 4) * 240.0;
    const double r = 60.0;
    // Distance of the control points from the quarter's ends, the usual factor 4/3 (√2 - 1) ≈
    // 0.5523 for approximating a circle: about 33.1 points here.
    const double k = 0.5523 * r;
    // The path starts at the rightmost point. Each curve begins where the one before ended, and
    // the fourth returns to the start before the fill, so the order of the four pieces matters.
    std::snprintf(line, sizeof(line), "%.2f 0.2 %.2f rg %.2f %.2f m ", (i % 3) / 2.0, (i % 5) / 4.0, cx + r, cy);
    page.content += line;
    std::snprintf(line, sizeof(line), "%.2f %.2f %.2f %.2f %.2f %.2f c ", cx + r, cy + k, cx + k, cy + r, cx, cy + r);
    page.content += line;
    std::snprintf(line, sizeof(line), "%.2f %.2f %.2f %.2f %.2f %.2f c ", cx - k, cy + r, cx - r, cy + k, cx - r, cy);
    page.content += line;
    std::snprintf(line, sizeof(line), "%.2f %.2f %.2f %.2f %.2f %.2f c ", cx - r, cy - k, cx - k, cy - r, cx, cy - r);
    page.content += line;
    std::snprintf(line, sizeof(line), "%.2f %.2f %.2f %.2f %.2f %.2f c f\n", cx + k, cy - r, cx + r, cy - k, cx + r,
                  cy);
    page.content += line;
  }
  // Stroke colour and width persist in the graphics state, so setting them once serves all 60
  // rules. Half a point is about 3.6 pixels at 514 dpi.
  page.content += "0 0 0 RG 0.5 w\n";
  for (int i = 0; i < 60; ++i) {
    // Each rule climbs 12 points across the page, so its edges cross pixel rows at a slant. The
    // last one runs from y = 748 to 760, below the top edge at 792.
    std::snprintf(line, sizeof(line), "36 %d m 576 %d l S\n", 40 + i * 12, 52 + i * 12);
    page.content += line;
  }
  return testing::makePdf({page});
}

const std::string& pagePath() {
  static const std::string path = [] {
    // The process id keeps runs going on at the same time from sharing a file.
    const auto file =
        std::filesystem::temp_directory_path() / ("velto_outside_bench_" + std::to_string(::getpid()) + ".pdf");
    // The stream is a temporary that closes at the end of this statement, so the document is
    // completely written before the path is handed out.
    std::ofstream(file, std::ios::binary) << letterPage();
    return file.string();
  }();
  return path;
}

// The pixel size the node renders the page at: the sides rounded.
int pageSide(double points) { return static_cast<int>(std::lround(points * kDpi / 72.0)); }

std::shared_ptr<BenchNode> pdfNode() {
  auto node = std::make_shared<BenchNode>(context(), "velto.io.pdfload");
  node->set("file", pagePath()).set("dpi", kDpi);
  return node;
}

// An RGB frame as the stream grab hands it over: packed samples, 16-bit ones
// little-endian, smooth ramps with some grain.
std::shared_ptr<const nodes::detail::StreamFrame> frame(bool sixteenBit) {
  auto f = std::make_shared<nodes::detail::StreamFrame>();
  f->width = kWidth;
  f->height = kHeight;
  f->sixteenBit = sixteenBit;
  const std::size_t bytesPerSample = sixteenBit ? 2 : 1;
  f->pixels.resize(kPixels * 3 * bytesPerSample);
  std::uint32_t state = 0x9E3779B9u;
  std::uint8_t* out = f->pixels.data();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed start gives the same grain in every
        // run. The state advances once per sample at either depth, so both frames encode the same
        // values.
        state = state * 1664525u + 1013904223u;
        const double base = c == 0 ? static_cast<double>(x) / kWidth : c == 1 ? static_cast<double>(y) / kHeight : 0.4;
        // The grain uses the top byte because the low bits of such a generator repeat quickly. The
        // ramp weighs 0.9 and the grain 0.1, and the cap at 1.0 keeps the integer conversions
        // below in range.
        const double v = std::min(1.0, base * 0.9 + (state >> 24) / 255.0 * 0.1);
        if (sixteenBit) {
          // The cast truncates: v = 0.5 gives 32767, written as 0xff and then 0x7f.
          const auto q = static_cast<std::uint16_t>(v * 65535.0);
          *out++ = static_cast<std::uint8_t>(q & 0xff);
          *out++ = static_cast<std::uint8_t>(q >> 8);
        } else {
          *out++ = static_cast<std::uint8_t>(v * 255.0);
        }
      }
    }
  }
  return f;
}

// The conversion is called directly, without a registered node, so a descriptor carrying just the
// type id stands in for the one a node would have.
const runtime::NodeDescriptor& streamDescriptor() {
  static const runtime::NodeDescriptor d = [] {
    runtime::NodeDescriptor desc;
    desc.typeId = "velto.io.rtmpinput";
    return desc;
  }();
  return d;
}

void registerPdfRows() {
#ifdef VELTO_BENCH_VIPS
  comparePair("PdfLoad/Letter514dpi/vsVips", "vips_pdfload dpi 514 + vips_cast float into a warm buffer", 0.9, [] {
    // Opened once only to learn the dimensions and band count, so the output buffer fits whatever
    // layout the loader chooses.
    VipsImage* probe = nullptr;
    // The option list is variadic: the dpi has to be passed as a double, and the list has to end
    // with a null pointer.
    if (vips_pdfload(pagePath().c_str(), &probe, "dpi", kDpi, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
    const std::size_t samples = static_cast<std::size_t>(probe->Xsize) * probe->Ysize * probe->Bands;
    g_object_unref(probe);
    auto out = std::make_shared<std::vector<float>>(samples);
    auto node = pdfNode();
    return Pair{{"velto", [node] { node->run(); }}, bench::vipsSide(out, [](VipsImage** result) {
                  VipsImage* page = nullptr;
                  if (vips_pdfload(pagePath().c_str(), &page, "dpi", kDpi, nullptr) != 0) return -1;
                  const int status = vips_cast(page, result, VIPS_FORMAT_FLOAT, nullptr);
                  // The cast holds its own reference to its input, so this one can be dropped
                  // whether or not the cast succeeded.
                  g_object_unref(page);
                  return status;
                })};
  });
#else
  bench::noteResult("libvips not built in: the PDF comparison with vips_pdfload is missing");
#endif
  comparePair("PdfLoad/Letter514dpi/vsRenderingAlone", "opening the document and rendering the page, nothing more",
              1.15, [] {
                auto node = pdfNode();
                return Pair{{"velto", [node] { node->run(); }}, {"render", [] {
                              platform::PdfOpenStatus status = platform::PdfOpenStatus::CannotOpen;
                              auto document = platform::PdfDocument::open(pagePath(), status);
                              platform::PdfPageGeometry geometry;
                              // The null test comes first, so a document that failed to open is
                              // never dereferenced.
                              if (!document || !document->pageGeometry(1, geometry)) {
                                throw std::runtime_error("the page does not open");
                              }
                              auto rendering = document->renderPage(1, true, true, pageSide(kPageWidthPt),
                                                                    pageSide(kPageHeightPt));
                              if (!rendering) throw std::runtime_error("the page does not render");
                              benchmark::DoNotOptimize(rendering->width());
                            }}};
              });
}

void registerFrameRows() {
  for (bool sixteenBit : {false, true}) {
    const std::string name = sixteenBit ? "rgb16" : "rgb8";
    comparePair("StreamFrame/" + name + "/sRGB/vsTileCopy", "copyToFreshImage (the tile-copy floor)", 1.5,
                [sixteenBit] {
                  // Generated in the setup and shared by the closure, so filling the frame is no
                  // part of the conversion being compared.
                  std::shared_ptr<const nodes::detail::StreamFrame> f = frame(sixteenBit);
                  return Pair{{"velto", [f] {
                                 std::optional<core::ImageBuffer> image = nodes::detail::streamFrameToImage(
                                     context(), streamDescriptor(), *f, 0, "rtmp://127.0.0.1/live");
                                 // Throwing keeps a failed conversion from passing as a very fast
                                 // one.
                                 if (!image) throw std::runtime_error("no image from the frame");
                               }},
                              {"copy", [] { bench::copyToFreshImage(context(), photo()); }}};
                });
  }
}

void registerMirrorRows() {
#ifdef VELTO_BENCH_OPENCV
  comparePair("LiveCamera/mirror/vsOpenCV", "cv::flip(…, 1) CV_32FC4 into a warm cv::Mat", 1.0, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{{"velto", [] { core::ImageBuffer mirrored = nodes::detail::mirrorHorizontally(photo(), context()); }},
                {"opencv", [out] {
                   // A header over the existing pixels, rows before columns, with no copy. cv::Mat
                   // takes no const data, hence the cast; the source is only read.
                   const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(photoBothWays().dense.data()));
                   cv::flip(src, *out, 1);
                 }}};
  });
#else
  bench::noteResult("OpenCV not built in: the mirror comparison with cv::flip is missing");
#endif
  // What of the mirror is the fresh output image every node pays for.
  comparePair("LiveCamera/mirror/vsTileCopy", "copyToFreshImage (the tile-copy floor)", bench::kNoGoal, [] {
    return Pair{{"velto", [] { core::ImageBuffer mirrored = nodes::detail::mirrorHorizontally(photo(), context()); }},
                {"copy", [] { bench::copyToFreshImage(context(), photo()); }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Declared first so that it outlives every row that calls libvips.
  velto::bench::VipsSession vips(argv[0]);
#endif
  if (!velto::platform::pdfRenderingAvailable()) {
    velto::bench::noteResult("built without a PDF renderer: the PDF rows are missing");
  } else {
    registerPdfRows();
  }
  registerFrameRows();
  registerMirrorRows();
  const int status = velto::bench::runBenchmarks(argc, argv);
  std::error_code ignored;
  // Only after the benchmarks, since the rows open this file. The error_code overload does not
  // throw, so a failed removal leaves the exit status alone.
  std::filesystem::remove(pagePath(), ignored);
  return status;
}
