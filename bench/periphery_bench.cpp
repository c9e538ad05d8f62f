// The periphery restoration and layout nodes on 6000 x 4000 RGBA float
// (24 MP): the frame's shadow blur (three box pairs at output size) against
// cv::blur, the watermark against the copy floor, the chromatic aberration
// warp against cv::remap of two channels, both segmentation methods against
// cv::watershed and ximgproc's graph segmentation (with their peak memory),
// quantisation and seam carving as absolute times and peak memory, and a
// contact sheet page of twelve 24 MP JPEG files against vips_thumbnail and
// vips_arrayjoin. Every row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/compositing/frame_shadow.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/segmentation.hpp>
#endif
#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

// At 4 bytes a float, the dense form is 6000 x 4000 x 4 = 96,000,000 floats or 384 MB, and one row
// spans 24,000 floats. The row offsets further down rely on these three values.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
// The frame's page at its defaults on 6000 x 4000: a 200-pixel border all round.
constexpr int kPageWidth = 6400;
// 4000 + 2 x 200 = 4400. The border width is written out as 200 again in shadowMask() and in the
// blur row, so these change together.
constexpr int kPageHeight = 4400;
// Seam carving recomputes the whole energy per seam (600 seams at width 0.9 on
// 6000 columns); it is timed on a quarter of each side.
constexpr int kCarveWidth = 1500;
constexpr int kCarveHeight = 1000;

// Built on the first call and never deleted, so no destructor runs at exit while nodes or images
// might still refer to it. All node types are registered before the pointer is handed out, which
// means node() can create them by id at any later point.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerQuantizeNode(c->registry, c->builtin);
    nodes::detail::registerChromaticAberrationNode(c->registry, c->builtin);
    nodes::detail::registerSeamCarveNode(c->registry, c->builtin);
    nodes::detail::registerSegmentNode(c->registry, c->builtin);
    nodes::detail::registerWatermarkNode(c->registry, c->builtin);
    nodes::detail::registerFrameNode(c->registry, c->builtin);
    nodes::detail::registerContactSheetNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// One picture for the whole process, made on first use from a fixed seed, so rows that take it
// whole work on the same pixels. It is never freed, which lets cvInput() point into its dense
// buffer without owning it.
const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 11));
  return *in;
}

const core::ImageBuffer& tiled() { return input().image(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// The position in `in` becomes the input index. Parameters not listed in params are left as the
// node has them, which is how the rows measure a node at its defaults.
std::shared_ptr<BenchNode> node(const char* typeId, std::vector<core::Value> in, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  for (std::size_t k = 0; k < in.size(); ++k) n->setInput(static_cast<int>(k), in[k]);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The lambda shares ownership of the node, so the node outlives the setup function that made it,
// and repeated runs use the same instance.
bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

// The shadow mask of the frame at its defaults: 1 over the image, 0 on the border.
std::shared_ptr<std::vector<float>> shadowMask() {
  auto mask = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kPageWidth) * kPageHeight, 0.0f);
  // Rows 200 to 4199 are filled, leaving 4400 - 4200 = 200 empty rows below to match the 200
  // above.
  for (int y = 200; y < 200 + kHeight; ++y) {
    // Offset of column 200 in row y. For y = 200 that is 200 x 6400 + 200 = 1,280,200, and the
    // 6000 values written end 200 columns short of the row's end.
    std::fill_n(mask->begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * kPageWidth + 200), kWidth,
                1.0f);
  }
  return mask;
}

const Params kFsParams = {{"colors", 256LL}, {"dither", 1LL}};
const Params kCarveParams = {{"width", 0.9}};
const Params kGraphParams = {{"method", 1LL}};

// A 1500 x 1000 crop of the input for seam carving.
core::Value carveInput() {
  // Cut once and kept, so the timed row and the memory row carve the same pixels. Making it also
  // makes the full-size input.
  static const core::Value value = [] {
    std::vector<float> crop(static_cast<std::size_t>(kCarveWidth) * kCarveHeight * kChannels);
    for (int y = 0; y < kCarveHeight; ++y) {
      // Source and target rows have different strides: the source advances by 6000 x 4 = 24,000
      // floats a row, the crop by 1500 x 4 = 6,000. The result is the top left corner of the
      // picture.
      std::copy_n(input().dense.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * kWidth * kChannels),
                  static_cast<std::size_t>(kCarveWidth) * kChannels,
                  crop.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * kCarveWidth * kChannels));
    }
    return context().imageValue(bench::tiledImage(context(), crop, kCarveWidth, kCarveHeight, kChannels));
  }();
  return value;
}

// Child task: the peak resident growth in MiB of one run of a node (args[0]
// names it), the input made before the mark is reset.
double peakMiB(const std::vector<std::string>& args) {
  // Stays null when the argument is missing or matches none of the names, and the check below
  // turns that into an exception. The names have to agree with the list in registerPeakRows().
  std::shared_ptr<BenchNode> n;
  const std::string which = args.empty() ? std::string() : args[0];
  if (which == "watershed") n = node("velto.filter.segment", {input().tiled});
  if (which == "felzenszwalb") n = node("velto.filter.segment", {input().tiled}, kGraphParams);
  if (which == "quantize") n = node("velto.filter.quantize", {input().tiled}, kFsParams);
  if (which == "seamcarve") n = node("velto.transform.seamcarve", {carveInput()}, kCarveParams);
  if (!n) throw std::invalid_argument("expected watershed, felzenszwalb, quantize or seamcarve");
  // Comes after the node and its input exist, so the growth covers run() alone. Reset any earlier,
  // the mark would also count the 384 MB dense input.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// The task name given here and the one passed to sampleInChild() must be the same string.
// Measuring in a child keeps the peak of one node from hiding the smaller peak of the next.
void registerPeakRows() {
  bench::registerChildTask("periphery-peak", peakMiB);
  for (const char* name : {"watershed", "felzenszwalb", "quantize", "seamcarve"}) {
    // The name is copied into a string and passed on as the child's single argument, where
    // peakMiB() reads it as args[0].
    measureGoal(
        std::string("PeakMemory/") + name, "MiB", kNoGoal,
        [name = std::string(name)] {
          return bench::Measure{[name] { return bench::sampleInChild("periphery-peak", {name}, 600.0); }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
}

void registerTimeRows() {
  // The outer lambda prepares, the inner one is the sample. Building the node there, and with it
  // the input on first use, keeps that cost off the clock.
  measureGoal("Quantize/256colours/FloydSteinberg", "s", kNoGoal, [] {
    auto n = node("velto.filter.quantize", {input().tiled}, kFsParams);
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
  // Width 0.9 takes 1500 columns down to 1350, so a run removes 150 seams.
  measureGoal("SeamCarve/width0.9/1500x1000", "s", kNoGoal, [] {
    auto n = node("velto.transform.seamcarve", {carveInput()}, kCarveParams);
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
  comparePair("Watermark/text/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [] {
    return Pair{nodeSide(node("velto.render.watermark", {input().tiled})),
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
}

#ifdef VELTO_BENCH_OPENCV
// A view of the dense buffer, not a copy. The const_cast is there because cv::Mat takes a
// non-const pointer; callers must only read through it, since other rows use the same pixels.
cv::Mat cvInput() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

// cv::watershed accepts only 8-bit, three-channel images. Alpha is dropped and red and blue are
// swapped first; then convertTo scales, rounds and saturates, so 0.5 becomes 128 and anything
// above 1 becomes 255. No transfer curve is applied.
cv::Mat cvBgr8() {
  cv::Mat bgr;
  cv::cvtColor(cvInput(), bgr, cv::COLOR_RGBA2BGR);
  cv::Mat bytes;
  bgr.convertTo(bytes, CV_8UC3, 255.0);
  return bytes;
}

void registerOpenCvRows() {
  comparePair("FrameShadow/r200/3pairs/vsOpenCV", "3 x cv::blur 401 x 401 on the 6400 x 4400 mask", 0.8, [] {
    auto mask = shadowMask();
    auto work = std::make_shared<std::vector<float>>(*mask);
    // Borrows the mask's storage. The mask captured by the velto lambda is what keeps that storage
    // alive.
    auto cvIn = std::make_shared<cv::Mat>(kPageHeight, kPageWidth, CV_32F, mask->data());
    auto cvOut = std::make_shared<cv::Mat>(kPageHeight, kPageWidth, CV_32F);
    return Pair{{"velto",
                 [mask, work] {
                   *work = *mask;
                   // The blur works in place, so work is refilled from the mask before the passes;
                   // otherwise each run would blur the previous result. The copy is part of the
                   // measured time. Radius 200 gives a window of 2 x 200 + 1 = 401, the size used
                   // on the OpenCV side.
                   for (int pass = 0; pass < 3; ++pass) {
                     nodes::detail::boxBlurMaskPair(context(), *work, kPageWidth, kPageHeight, 200);
                   }
                 }},
                {"opencv", [cvIn, cvOut] {
                   // The first pass reads cvIn and writes cvOut, which leaves the shared mask
                   // untouched for the next run. The other two work in place on cvOut.
                   cv::blur(*cvIn, *cvOut, cv::Size(401, 401), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                   cv::blur(*cvOut, *cvOut, cv::Size(401, 401), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                   cv::blur(*cvOut, *cvOut, cv::Size(401, 401), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                 }}};
  });
  comparePair("ChromaticAberration/vsRemap", "cv::remap bilinear of two channels with float maps", 1.0, [] {
    struct Maps {
      cv::Mat red, blue, redX, redY, blueX, blueY, outRed, outBlue;
    };
    auto m = std::make_shared<Maps>();
    std::vector<cv::Mat> planes;
    // The dense data is RGBA, so plane 0 is red and plane 2 is blue. Splitting here keeps it out
    // of the measured time, and the planes stay alive through cv::Mat's reference counts after the
    // vector is gone.
    cv::split(cvInput(), planes);
    m->red = planes[0];
    m->blue = planes[2];
    // cv::remap wants, for each output pixel, the source position to read, hence the division by 1
    // + s. With s = 0.01, column 0 reads from 3000 - 3000 / 1.01 = 29.7, which enlarges the plane.
    // With s = -0.01 it reads from -30.3, outside the image, where BORDER_REPLICATE supplies the
    // edge pixel. The centre maps to itself.
    const auto maps = [](double s, cv::Mat& mx, cv::Mat& my) {
      mx.create(kHeight, kWidth, CV_32F);
      my.create(kHeight, kWidth, CV_32F);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          mx.at<float>(y, x) = static_cast<float>(kWidth / 2.0 + (x - kWidth / 2.0) / (1.0 + s));
          my.at<float>(y, x) = static_cast<float>(kHeight / 2.0 + (y - kHeight / 2.0) / (1.0 + s));
        }
      }
    };
    maps(0.01, m->redX, m->redY);
    maps(-0.01, m->blueX, m->blueY);
    // Allocated ahead so that cv::remap finds outputs of the right size and type and does not
    // allocate while being timed.
    m->outRed.create(kHeight, kWidth, CV_32F);
    m->outBlue.create(kHeight, kWidth, CV_32F);
    return Pair{nodeSide(node("velto.filter.chromab", {input().tiled})), {"opencv", [m] {
                                                                             cv::remap(m->red, m->outRed, m->redX, m->redY,
                                                                                       cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                                                                             cv::remap(m->blue, m->outBlue, m->blueX,
                                                                                       m->blueY, cv::INTER_LINEAR,
                                                                                       cv::BORDER_REPLICATE);
                                                                           }}};
  });
  comparePair("Segment/watershed/vsOpenCV", "cv::watershed on 8-bit BGR with two markers", 1.5, [] {
    auto bgr = std::make_shared<cv::Mat>(cvBgr8());
    auto markers = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32S);
    return Pair{nodeSide(node("velto.filter.segment", {input().tiled})), {"opencv", [bgr, markers] {
                                                                             // cv::watershed writes its labels over the markers,
                                                                             // so they are cleared and seeded again before every
                                                                             // run. Zero means undecided; the two positive values
                                                                             // are the seeds.
                                                                             markers->setTo(0);
                                                                             markers->at<int>(kHeight / 2, kWidth / 2) = 1;
                                                                             // at() takes the row first: this seed is at row 200,
                                                                             // column 300.
                                                                             markers->at<int>(200, 300) = 2;
                                                                             cv::watershed(*bgr, *markers);
                                                                           }}};
  });
  comparePair("Segment/felzenszwalb/vsOpenCV", "ximgproc createGraphSegmentation(1.0, 1.0, 0) on 8-bit BGR", 1.5, [] {
    // The conversion to bytes and the creation of the segmenter happen once in the setup; the
    // sample is processImage() alone.
    auto bgr = std::make_shared<cv::Mat>(cvBgr8());
    auto labels = std::make_shared<cv::Mat>();
    auto segmentation = cv::ximgproc::segmentation::createGraphSegmentation(1.0, 1.0f, 0);
    return Pair{nodeSide(node("velto.filter.segment", {input().tiled}, kGraphParams)),
                {"opencv", [bgr, labels, segmentation] { segmentation->processImage(*bgr, *labels); }}};
  });
}
#endif

#ifdef VELTO_BENCH_VIPS
// Twelve 24 MP JPEG files, written once into a folder below the temp folder.
std::string jpegFolder() {
  // If the initialiser throws, the static stays unset and the next call tries again.
  static const std::string folder = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velto_periphery_bench_jpegs";
    std::filesystem::create_directories(dir);
    VipsImage* scrgb = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
    VipsImage* srgb = nullptr;
    if (vips_colourspace(scrgb, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
    for (int i = 0; i < 12; ++i) {
      // Numbers run from 10 to 21, so all names have two digits and sort in numeric order. The
      // vips side of the contact sheet row builds the same names.
      const std::filesystem::path file = dir / ("shot" + std::to_string(10 + i) + ".jpg");
      // Files left by an earlier run are reused as they are. After a change to the size, the seed
      // or the quality, the folder has to be deleted for it to take effect.
      if (!std::filesystem::exists(file) && vips_jpegsave(srgb, file.c_str(), "Q", 90, nullptr) != 0) {
        throw std::runtime_error(vips_error_buffer());
      }
    }
    g_object_unref(srgb);
    g_object_unref(scrgb);
    return dir.string();
  }();
  return folder;
}

void registerVipsRows() {
  comparePair("ContactSheet/12x24MP/vsVips", "vips_thumbnail 555 x 1007 of each file + vips_arrayjoin 4 across", 3.0,
              [] {
                // Writing the JPEG files happens here, in the setup, so neither side is charged
                // for it.
                const std::string folder = jpegFolder();
                auto sheet = node("velto.stack.contactsheet", {}, {{"folder", folder}, {"caption", 0LL}});
                return Pair{nodeSide(sheet), {"vips", [folder] {
                                                std::vector<VipsImage*> thumbs;
                                                for (int i = 0; i < 12; ++i) {
                                                  const std::string file =
                                                      folder + "/shot" + std::to_string(10 + i) + ".jpg";
                                                  VipsImage* t = nullptr;
                                                  // The picture is fitted inside the box with its
                                                  // proportions kept. For 6000 x 4000 the width
                                                  // decides: 555 / 6000 = 0.0925, giving 555 x 370.
                                                  if (vips_thumbnail(file.c_str(), &t, 555, "height", 1007, nullptr) != 0) {
                                                    throw std::runtime_error(vips_error_buffer());
                                                  }
                                                  thumbs.push_back(t);
                                                }
                                                VipsImage* page = nullptr;
                                                // Twelve thumbnails, four across, make three rows.
                                                // With 37 pixels between cells the page is 4 x 555 +
                                                // 3 x 37 = 2331 wide and 3 x 370 + 2 x 37 = 1184
                                                // high.
                                                if (vips_arrayjoin(thumbs.data(), &page, 12, "across", 4, "shim", 37,
                                                                   nullptr) != 0) {
                                                  throw std::runtime_error(vips_error_buffer());
                                                }
                                                // libvips evaluates on demand, so this write is what
                                                // makes it compute the page. Without it the sample
                                                // would time little more than setting up the
                                                // pipeline. The returned buffer belongs to the
                                                // caller.
                                                void* pixels = vips_image_write_to_memory(page, nullptr);
                                                g_free(pixels);
                                                g_object_unref(page);
                                                for (VipsImage* t : thumbs) g_object_unref(t);
                                              }}};
              });
}
#endif

// A build without one of the libraries still runs the remaining rows and notes in the results
// which comparisons are absent.
void registerRows() {
  registerPeakRows();
  registerTimeRows();
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  registerVipsRows();
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
  bench::noteResult("the watershed frontier holds each pixel at most once, in 8-byte entries");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Started before any row is registered and destroyed when main returns, so libvips stays
  // available for the whole of runBenchmarks(). If it fails to start, the program exits with 1 and
  // runs nothing.
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
