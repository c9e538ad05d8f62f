// Line detection, guide lines, content bounds, scopes and false colour on a
// 6000 x 4000 RGBA float image (24 MP). Peers: cv::HoughLines at the same
// angle step for the voting (on the same mask), cv::morphologyEx for the 5 x 5
// opening, vips_find_trim for the content bounds, a 2-D cv::calcHist of the
// projected planes for the vectorscope and the RGB waveform, cv::cvtColor to
// Lab for the false colour, and the plain tile copy as the floor of the point
// modes. The guide-lines node's peak memory on a dense mask is measured in a
// process of its own. The gamut view (with a CMYK profile), the LUT view (65^3
// table) and the harmony node have no peer that draws the same pictures: their
// time and peak memory are printed, and the harmony node is held against the
// dominant-colours node alone, whose clustering is one of its two passes.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "core/lut3d.h"
#include "nodes/analyze/line_detection.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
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

// Times nodes end to end against OpenCV, libvips or a plain tile copy, and prints time or peak
// memory alone where a row has no peer. The main function registers the child tasks by name,
// registerRows describes the rows, and runBenchmarks then takes the command line. A row's outer
// lambda prepares nodes, buffers and masks; the inner lambdas it returns hold the work to measure.
// Rows share one context, one set of input pixels and one photo mask, each built on first use and
// kept for the rest of the run, so the sides can hold references and raw pointers into them.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
// The cast comes before the product, so sizes derived from it are computed as size_t: 24,000,000
// pixels, or 96,000,000 floats with four channels.
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

// Built on the first call and never deleted, so nodes held by static objects or by row lambdas can
// still refer to it during shutdown. The registry is filled inside the initialiser, so no caller
// sees it half registered.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerAnalyzeNodes(c->registry, c->builtin);
    nodes::detail::registerScopesNode(c->registry, c->builtin);
    nodes::detail::registerFalseColorNode(c->registry, c->builtin);
    nodes::detail::registerGamut3dNode(c->registry, c->builtin);
    nodes::detail::registerLutViewNode(c->registry, c->builtin);
    nodes::detail::registerHarmonyNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// A photo-like frame: smooth shading, fine texture and three thin bright
// lines (two near-horizontal, one steep), with a dark border for the bounds.
std::vector<float> photoPixels() {
  std::vector<float> p(kPixels * kChannels);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float* q = p.data() + (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * kChannels;
      // The product of sine and cosine lies in -1 to 1, so shade runs from 0.15 to 0.65. With the
      // texture of at most 0.04 either way, the content stays between 0.11 and 0.69, clear of both
      // the border (0.01) and the lines (0.98).
      const float shade = 0.15f + 0.5f * (0.5f + 0.5f * std::sin(x * 0.0011f) * std::cos(y * 0.0017f));
      const float texture = 0.04f * std::sin(x * 0.37f + y * 0.23f);
      // Each test accepts offsets -1, 0 and 1, so a line is three pixels thick. The integer
      // divisions give the slope in one-pixel steps: the first line climbs from row 1200 at x = 0
      // to row 1319 at x = 5999, the second goes from 2900 to 2751, and the steep one moves from
      // column 3000 to 3499 down the frame.
      const bool line = std::abs(y - 1200 - x / 50) < 2 || std::abs(y - 2900 + x / 40) < 2 ||
                        std::abs(x - 3000 - y / 8) < 2;
      // Leaves a content box that starts at column 150 and row 100 and measures 5700 x 3800.
      const bool border = x < 150 || x >= kWidth - 150 || y < 100 || y >= kHeight - 100;
      // The border is tested first, so the lines stop at the content box and do not widen the
      // bounds.
      const float v = border ? 0.01f : line ? 0.98f : shade + texture;
      // The channels differ slightly, so the colour scopes get something other than a grey axis.
      // On a line red reaches 0.98 * 1.05 = 1.029, just above 1.
      q[0] = v * 1.05f;
      q[1] = v;
      q[2] = v * 0.9f;
      q[3] = 1.0f;
    }
  }
  return p;
}

// Holds the same pixels in two forms: flat vectors that the peers and the direct filter calls
// read, and tiled values for the node inputs.
struct Inputs {
  std::vector<float> photo;
  core::Value photoTiled;
  std::vector<std::uint8_t> denseMask;  // nine in ten pixels set
  core::Value denseMaskTiled;           // the same as a one-channel image
  std::vector<float> luminance;         // of the photo, for the opening
};

// The structure is allocated once and never freed or changed afterwards, which is what lets
// cv::Mat headers and captured references point straight into its vectors.
const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    i->photo = photoPixels();
    i->photoTiled = ctx.imageValue(bench::tiledImage(ctx, i->photo, kWidth, kHeight, kChannels));
    i->denseMask.resize(kPixels);
    std::vector<float> maskPlane(kPixels);
    for (std::size_t k = 0; k < kPixels; ++k) {
      // The multiplier ends in 1, so with a 64-bit size_t the product keeps the last digit of k,
      // and a pixel is clear exactly when k is a multiple of 10. As the width is also a multiple
      // of 10, the clear pixels are columns 0, 10, 20 and so on, the same in each run.
      i->denseMask[k] = (k * 2654435761u) % 10 != 0;
      maskPlane[k] = i->denseMask[k];
    }
    i->denseMaskTiled = ctx.imageValue(bench::tiledImage(ctx, maskPlane, kWidth, kHeight, 1));
    i->luminance.resize(kPixels);
    for (std::size_t k = 0; k < kPixels; ++k) {
      const float* q = i->photo.data() + k * kChannels;
      // Rec. 709 weights, summed from the inside out: green, then red, then blue. A photo pixel of
      // value v gives about 1.0034 * v, so a line of 0.98 comes out near 0.983.
      i->luminance[k] = std::fma(0.0722f, q[2], std::fma(0.2126f, q[0], 0.7152f * q[1]));
    }
    return i;
  }();
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

bench::Side nodeSide(const char* typeId, const core::Value& input, const Params& params = {}) {
  // Creating the node, connecting its input and setting its parameters happen here, outside the
  // returned lambda, so the measured part is run() alone. The shared pointer keeps the node alive
  // in each copy of that lambda.
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, input);
  for (const auto& [key, value] : params) n->set(key, value);
  return {"velto", [n] { n->run(); }};
}

// The photo's mode-1 mask (what the guide-lines node votes on), made once.
const std::vector<std::uint8_t>& photoMask() {
  static const std::vector<std::uint8_t> mask = [] {
    // A working copy, so the shared photo keeps its pixels whatever buildLineMask does with its
    // argument.
    std::vector<float> plane(inputs().photo);
    return nodes::detail::buildLineMask(plane, kWidth, kHeight, kChannels, 1, {});
  }();
  return mask;
}

// The mask is captured by reference and must outlive the side. Both callers pass one that does:
// the static photoMask() or the dense mask in inputs().
bench::Side votingSide(const std::vector<std::uint8_t>& mask) {
  return {"velto", [&mask] {
            // A fresh node serves each call as the context detectLines runs in, so its
            // construction is part of the measured work.
            BenchNode n(context(), "velto.analyze.guidelines");
            benchmark::DoNotOptimize(nodes::detail::detectLines(n, mask, kWidth, kHeight, {}));
          }};
}

// Child task: MiB the guide-lines node adds to the resident peak on the dense mask.
double guideLinesPeakMiB(const std::vector<std::string>&) {
  auto n = std::make_shared<BenchNode>(context(), "velto.analyze.guidelines");
  n->setInput(0, inputs().denseMaskTiled);
  n->set("mode", 2LL);
  // The mark is reset after the inputs exist and are connected, so building them does not count
  // towards the growth. Moving this line up would charge the test images to the node.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// A printing-like CMYK profile (lut16 tables both ways) in a scratch file
// that lives as long as the process: inks darken and tint the paper white,
// black takes over half of the darkness on the way back.
class CmykProfileFile {
 public:
  // The process id in the name keeps benchmark processes that run at the same time from
  // overwriting or removing each other's profile.
  CmykProfileFile()
      : path_(std::filesystem::temp_directory_path() / ("velto_bench_cmyk_" + std::to_string(::getpid()) + ".icc")) {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    // Must be set before the tables are written: Little CMS picks the tag type from the profile
    // version, and below version 4 that is lut16, whose Lab values use the older encoding the two
    // samplers work in.
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Device to Lab, sampled at 9 points for each of four inks, so 9^4 = 6561 grid nodes.
    writeTable(profile, cmsSigAToB0Tag, 4, 3, 9, [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
      const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
      // No ink gives Lab (100, 0, 0) and full black gives (0, 0, 0). Full cyan, magenta and yellow
      // without black give L = 100 * 0.2 = 20, a = 70 * 0.4 = 28 and b = 80 * 0.3 = 24.
      const cmsCIELab lab{std::max(0.0, 100.0 * (1 - k) * (1 - 0.25 * c - 0.45 * m - 0.1 * y)),
                          70.0 * (m - 0.6 * c) * (1 - k), 80.0 * (y - 0.5 * c - 0.2 * m) * (1 - k)};
      cmsFloat2LabEncodedV2(out, &lab);
      // A zero here would make Little CMS abandon the sampling.
      return 1;
    });
    // Lab back to inks, sampled at 17 points on each of three axes, so 4913 grid nodes.
    writeTable(profile, cmsSigBToA0Tag, 3, 4, 17, [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
      cmsCIELab lab;
      cmsLabEncoded2FloatV2(&lab, in);
      // Negative a asks for cyan, positive a for magenta and positive b for yellow. Black starts
      // below L = 60 and reaches 0.5 at L = 0; L = 30 gives 0.25.
      const double inks[4] = {-lab.a / 70.0, lab.a / 70.0, lab.b / 80.0, 0.5 * (60.0 - lab.L) / 60.0};
      // The clamp must come before the cast, because converting a negative double to an unsigned
      // type is undefined. With a = 35, magenta is 0.5 and becomes 32767, while cyan is -0.5 and
      // becomes 0.
      for (int i = 0; i < 4; ++i) out[i] = static_cast<cmsUInt16Number>(std::clamp(inks[i], 0.0, 1.0) * 65535.0);
      return 1;
    });
    cmsSaveProfileToFile(profile, path_.c_str());
    cmsCloseProfile(profile);
  }
  ~CmykProfileFile() {
    // The overload with an error code does not throw, which matters in a destructor; a file that
    // is already gone is ignored.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  // Builds a pipeline of a single table stage and attaches it to the profile. The sampler is a
  // plain function pointer, so the lambdas passed in cannot capture anything.
  static void writeTable(cmsHPROFILE profile, cmsTagSignature tag, int in, int out, int points, cmsSAMPLER16 fill) {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, static_cast<cmsUInt32Number>(in), static_cast<cmsUInt32Number>(out));
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(points), static_cast<cmsUInt32Number>(in),
                                            static_cast<cmsUInt32Number>(out), nullptr);
    cmsStageSampleCLut16bit(clut, fill, nullptr, 0);
    // The pipeline owns the stage from here on, so the stage is not freed separately.
    cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
    // The profile stores its own duplicate of the pipeline, which is why ours can be freed
    // straight afterwards.
    cmsWriteTag(profile, tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  std::filesystem::path path_;
};

const std::string& cmykProfilePath() {
  // The object must be static: its destructor deletes the file, and the nodes are given nothing
  // but the path.
  static const CmykProfileFile file;
  static const std::string path = file.path();
  return path;
}

// A 65^3 table that warms the image and lifts its shadows.
core::Value warmLut65() {
  core::Lut3d lut;
  lut.size = 65;
  // Red varies fastest and blue slowest, with three floats per entry: 65^3 = 274,625 entries,
  // 823,875 floats. Swapping the loops would swap the axes of the table.
  for (int b = 0; b < 65; ++b) {
    for (int g = 0; g < 65; ++g) {
      for (int r = 0; r < 65; ++r) {
        const float v[3] = {r / 64.0f, g / 64.0f, b / 64.0f};
        // Black is lifted to 0.03 in each channel. At full input red would be 1.08 and green 1.01,
        // both cut to 1, while blue ends at 0.93.
        for (int c = 0; c < 3; ++c) lut.data.push_back(std::min(1.0f, 0.03f + v[c] * (c == 0 ? 1.05f : c == 1 ? 0.98f : 0.9f)));
      }
    }
  }
  BenchContext& ctx = context();
  return core::makeValue(ctx.typeRegistry.findById(ctx.builtin.lut.id), std::move(lut));
}

// The view node as each row runs it.
std::shared_ptr<BenchNode> viewNode(const std::string& which) {
  // Names other than "gamut" and "lut" fall through to the harmony node, so a mistyped name
  // measures harmony without an error.
  if (which == "gamut") {
    auto n = std::make_shared<BenchNode>(context(), "velto.analyze.gamut3d");
    n->setInput(0, inputs().photoTiled).set("profile", 5LL).set("iccFile", cmykProfilePath());
    return n;
  }
  if (which == "lut") {
    // Made once and shared by later calls, so a repeated request does not rebuild the table.
    static const core::Value lut = warmLut65();
    auto n = std::make_shared<BenchNode>(context(), "velto.lut.view");
    n->setInput(0, lut).set("resolution", 1024LL);
    return n;
  }
  auto n = std::make_shared<BenchNode>(context(), "velto.analyze.harmony");
  n->setInput(0, inputs().photoTiled);
  return n;
}

// Child task: MiB a view node ("gamut", "lut" or "harmony") adds to the resident peak.
double viewPeakMiB(const std::vector<std::string>& args) {
  auto n = viewNode(args.empty() ? "harmony" : args[0]);
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat maskMat(const std::vector<std::uint8_t>& mask) {
  // A header over the vector's own memory, without a copy. The constructor wants a non-const
  // pointer, hence the cast; the Mat must be used as input only and must not outlive the mask.
  return cv::Mat(kHeight, kWidth, CV_8UC1, const_cast<std::uint8_t*>(mask.data()));
}

bench::Side houghSide(const std::vector<std::uint8_t>& mask) {
  auto lines = std::make_shared<std::vector<cv::Vec2f>>();
  // One pixel in distance and a quarter of a degree in angle, so 720 angles over the half turn; a
  // line needs more than 8 votes. The result vector is kept between runs so its memory can be
  // reused.
  return {"opencv", [lines, &mask] { cv::HoughLines(maskMat(mask), *lines, 1, CV_PI / 720, 8); }};
}

// Working buffers for the OpenCV peers, allocated when the row is set up and reused by later runs.
// The rgba member is a header over the shared photo and must not be written to.
struct CvPlanes {
  cv::Mat rgba{kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().photo.data())};
  cv::Mat rgb{kHeight, kWidth, CV_32FC3};
  cv::Mat u{kHeight, kWidth, CV_32FC1};
  cv::Mat v{kHeight, kWidth, CV_32FC1};
  cv::Mat planes[4];
  cv::Mat hist;
};
#endif

// The number after each description is the row's goal for the ratio of the two sides.
void registerRows() {
  const char* floor = "a fresh tiled image filled by copying";
  comparePair("FalseColor/ElZone/vsCopyFloor", floor, 1.5, [] {
    return Pair{nodeSide("velto.analyze.falsecolor", inputs().photoTiled),
                {"copy floor", [] { bench::copyToFreshImage(context(), *inputs().photoTiled.getIf<core::ImageBuffer>()); }}};
  });
  comparePair("FalseColor/Ire/vsCopyFloor", floor, 1.5, [] {
    return Pair{nodeSide("velto.analyze.falsecolor", inputs().photoTiled, {{"mode", 1LL}}),
                {"copy floor", [] { bench::copyToFreshImage(context(), *inputs().photoTiled.getIf<core::ImageBuffer>()); }}};
  });

#ifdef VELTO_BENCH_OPENCV
  comparePair("LineVoting/photoMode1/vsHoughLines", "cv::HoughLines(mask, 1, CV_PI/720, 8) on the same mask", 1.0,
              [] { return Pair{votingSide(photoMask()), houghSide(photoMask())}; });
  comparePair("LineVoting/denseMask/vsHoughLines", "cv::HoughLines(mask, 1, CV_PI/720, 8) on the same mask", 1.0,
              [] { return Pair{votingSide(inputs().denseMask), houghSide(inputs().denseMask)}; });
  // Here the node also builds its mask, while the peer gets the finished one and does nothing but
  // vote, hence a looser goal than in the two voting rows.
  comparePair("GuideLines/photoMode1/vsHoughLines", "cv::HoughLines on the node's mask", 2.0, [] {
    return Pair{nodeSide("velto.analyze.guidelines", inputs().photoTiled, {{"mode", 1LL}}), houghSide(photoMask())};
  });
  comparePair("Opening5x5/vsMorphologyEx", "cv::morphologyEx(MORPH_OPEN, 5x5 rect, BORDER_REPLICATE)", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
    // Both write into an output allocated once; ours is the banded opening
    // the brightest-thin-line mask runs (bit for bit minMaxFilter5x5 twice).
    auto opened = std::make_shared<std::vector<float>>(kPixels);
    return Pair{{"velto", [opened] {
                   nodes::detail::openingFilter5x5(context(), inputs().luminance.data(), opened->data(), kWidth,
                                                   kHeight);
                   benchmark::DoNotOptimize(opened->data());
                 }},
                {"opencv", [out, kernel] {
                   const cv::Mat in(kHeight, kWidth, CV_32FC1, const_cast<float*>(inputs().luminance.data()));
                   // The anchor (-1, -1) means the kernel's centre. Erosion followed by dilation
                   // removes bright structures narrower than five pixels, so the three-pixel lines
                   // of the photo vanish here.
                   cv::morphologyEx(in, *out, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
                 }}};
  });
  comparePair("Scopes/Vectorscope/vsCalcHist", "B-Y and R-Y planes, cv::calcHist 512x512", 1.0, [] {
    auto p = std::make_shared<CvPlanes>();
    return Pair{nodeSide("velto.analyze.scopes", inputs().photoTiled), {"opencv", [p] {
                  cv::split(p->rgba, p->planes);
                  cv::Mat y = 0.2126f * p->planes[0] + 0.7152f * p->planes[1] + 0.0722f * p->planes[2];
                  cv::subtract(p->planes[2], y, p->u);
                  cv::subtract(p->planes[0], y, p->v);
                  const cv::Mat uv[2] = {p->u, p->v};
                  const int channels[] = {0, 1};
                  const int bins[] = {512, 512};
                  // The 512 bins over -1 to 1 are 1/256 wide each. A line pixel has R-Y of about
                  // 0.046, which lands in bin 267.
                  const float range[] = {-1.0f, 1.0f};
                  const float* ranges[] = {range, range};
                  cv::calcHist(uv, 2, channels, cv::Mat(), p->hist, 2, bins, ranges);
                }}};
  });
  comparePair("Scopes/WaveformRGB/vsCalcHist", "column and channel planes, cv::calcHist 512x512 per channel", 1.0, [] {
    auto p = std::make_shared<CvPlanes>();
    auto column = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    for (int y = 0; y < kHeight; ++y) {
      // Horizontal position as a fraction, filled once during setup. The last column gives 5999 /
      // 6000, still below the exclusive upper end of the range, and about 11.7 columns share a
      // bin.
      for (int x = 0; x < kWidth; ++x) column->at<float>(y, x) = static_cast<float>(x) / kWidth;
    }
    return Pair{nodeSide("velto.analyze.scopes", inputs().photoTiled, {{"mode", 3LL}, {"waveformEncoding", 0LL}}),
                {"opencv", [p, column] {
                   cv::split(p->rgba, p->planes);
                   for (int c = 0; c < 3; ++c) {
                     const cv::Mat xy[2] = {*column, p->planes[c]};
                     const int channels[] = {0, 1};
                     const int bins[] = {512, 512};
                     const float range[] = {0.0f, 1.0f};
                     const float* ranges[] = {range, range};
                     // By default calcHist clears the histogram first, so one Mat serves the three
                     // channels in turn. Values outside 0 to 1, such as red on a line, are not
                     // counted.
                     cv::calcHist(xy, 2, channels, cv::Mat(), p->hist, 2, bins, ranges);
                   }
                 }}};
  });
  for (const auto& [name, mode] : std::vector<std::pair<std::string, long long>>{{"ElZone", 0}, {"HueMap", 4}}) {
    // The mode is captured by copy under its own name: the row's lambda can be called after the
    // loop variable is gone, and C++17 does not allow a structured binding to be captured
    // directly.
    comparePair("FalseColor/" + name + "/vsCvtColorLab", "cv::cvtColor(COLOR_RGB2Lab) on CV_32FC3", 1.0, [mode = mode] {
      auto p = std::make_shared<CvPlanes>();
      auto lab = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
      return Pair{nodeSide("velto.analyze.falsecolor", inputs().photoTiled, {{"mode", mode}}), {"opencv", [p, lab] {
                    cv::cvtColor(p->rgba, p->rgb, cv::COLOR_RGBA2RGB);
                    cv::cvtColor(p->rgb, *lab, cv::COLOR_RGB2Lab);
                  }}};
    });
  }
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif

#ifdef VELTO_BENCH_VIPS
  comparePair("ContentBounds/vsFindTrim", "vips_find_trim (threshold 0.5 against black)", 1.0, [] {
    VipsImage* image = bench::scrgbImageOf(inputs().photo.data(), kWidth, kHeight, kChannels);
    // The deleter gives back the image's GObject reference when the last copy of the peer's lambda
    // is destroyed.
    auto holder = std::shared_ptr<VipsImage>(image, [](VipsImage* i) { g_object_unref(i); });
    // The threshold of 0.05 separates the two parts clearly: the border reaches at most 0.0105,
    // while the darkest content channel is about 0.099.
    return Pair{nodeSide("velto.analyze.bounds", inputs().photoTiled, {{"threshold", 0.05}}),
                {"vips", [holder] {
                   int left = 0, top = 0, width = 0, height = 0;
                   if (vips_find_trim(holder.get(), &left, &top, &width, &height, "threshold", 0.05, "background",
                                      vips_array_double_newv(1, 0.0), nullptr) != 0) {
                     // A failed call ends the row with the libvips message instead of being timed
                     // as a very fast run.
                     throw std::runtime_error(vips_error_buffer());
                   }
                 }}};
  });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif

  // Sampled in a child process because the peak of this one already includes the buffers of other
  // rows. The task name must match the one registered in main.
  bench::measureGoal("GuideLines/denseMask/peakMemory", "MiB", bench::kNoGoal,
                     [] { return bench::Measure{[] { return bench::sampleInChild("guidelines-peak", {}, 600.0); }}; },
                     {.runs = 3, .warmUp = false});

  for (const auto& [row, which] : {std::pair{"GamutView/cmykProfile", "gamut"}, std::pair{"LutView/65cube/res1024", "lut"},
                                   std::pair{"Harmony/photo", "harmony"}}) {
    // The row name is copied into a std::string the lambda owns. The node is built once, so the
    // clock covers run() and not the making of the LUT or profile.
    bench::measureGoal(std::string(row) + "/time", "ms", bench::kNoGoal, [which = std::string(which)] {
      auto n = viewNode(which);
      return bench::Measure{[n] {
        const auto start = std::chrono::steady_clock::now();
        n->run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }};
    });
    bench::measureGoal(std::string(row) + "/peakMemory", "MiB", bench::kNoGoal, [which = std::string(which)] {
      // The argument reaches viewPeakMiB as args[0], so the child builds the same node as the time
      // row above.
      return bench::Measure{[which] { return bench::sampleInChild("view-peak", {which}, 600.0); }};
    }, {.runs = 3, .warmUp = false});
  }
  comparePair("Harmony/photo/vsDominantColors", "the dominant-colours node alone on the same image", 1.5, [] {
    auto dominant = std::make_shared<BenchNode>(context(), "velto.analyze.dominantcolors");
    dominant->setInput(0, inputs().photoTiled);
    return Pair{{"velto", [n = viewNode("harmony")] { n->run(); }}, {"dominant colours", [dominant] { dominant->run(); }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Declared first so that libvips is running before a row uses it and stays up until main
  // returns.
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  // These names are the ones the peak-memory rows pass to sampleInChild, and they have to be known
  // before runBenchmarks starts.
  velto::bench::registerChildTask("guidelines-peak", guideLinesPeakMiB);
  velto::bench::registerChildTask("view-peak", viewPeakMiB);
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
