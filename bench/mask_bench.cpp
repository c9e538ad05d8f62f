// The keying, mask and host-mask nodes on a 6000 x 4000 RGBA float image
// (24 MP), nodes end to end as the engine runs them: premultiply, channel
// booleans and chroma key against the copy floor; the host mask feather
// against cv::GaussianBlur of the same pixels; matte control's grow against
// cv::dilate; difference key's median against cv::medianBlur; the shape
// masks against a polygon fill plus a distance transform; the magic wand
// against a Lab conversion plus a flood fill, and its peak memory; the guided
// refinement (a mask edge through every block) against OpenCV's guided
// filter, with the refine mask node's defaults and their peak memory. Every
// row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/mask/guided_refine.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef VELTO_BENCH_XIMGPROC
#include <opencv2/ximgproc/edge_filter.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

// Measures keying, mask and refinement nodes against a tile copy, OpenCV or libvips, and the peak
// memory of two of them in child processes. The input function builds the test images once, as
// flat vectors for the peers and tiled values for the nodes, and the rows share them read-only.
// The helpers node, nodeSide and copyFloor turn these into the sides of a comparison. All rows and
// child tasks are set up in registerRows, which main calls before runBenchmarks; rows whose
// library is not built in are replaced by a printed note.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
// Size of one four-channel float image, 384,000,000 bytes before the division; the memory goal of
// the magic wand is expressed in it.
constexpr double kImageMiB = static_cast<double>(kPixels * kChannels) * sizeof(float) / bench::kMiB;

// Created on first use and never destroyed, so the images and nodes that depend on it stay valid
// to the end of the process.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerHostMaskOutNode(c->registry, c->builtin);
    nodes::detail::registerPremultiplyNode(c->registry, c->builtin);
    nodes::detail::registerChannelBooleansNode(c->registry, c->builtin);
    nodes::detail::registerChromaKeyNode(c->registry, c->builtin);
    nodes::detail::registerDifferenceKeyNode(c->registry, c->builtin);
    nodes::detail::registerMatteControlNode(c->registry, c->builtin);
    nodes::detail::registerPathMaskNode(c->registry, c->builtin);
    nodes::detail::registerPolygonMaskNode(c->registry, c->builtin);
    nodes::detail::registerMagicWandNode(c->registry, c->builtin);
    nodes::detail::registerRefineMaskNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// The clean plate has no flat copy because no peer reads it; the guide has no tiled one because
// nodes receive the colour image instead.
struct Input {
  std::vector<float> dense;  // random RGBA
  core::Value tiled;
  core::Value clean;         // a second random image: the clean plate
  std::vector<float> matte;  // a disc of 1 in 0, the grow and fill input
  core::Value matteImage;
  std::vector<float> calm;   // a smooth gradient with grain: one region for the wand
  core::Value calmImage;
  std::vector<float> bands;  // soft diagonal band edges every 400 pixels: an edge in every block
  core::Value bandsImage;
  std::vector<float> guide;  // the refinement's guide, sqrt of the luminance, for the peer
};

// Filled once and never freed or modified, so peers may wrap its vectors without copying and
// tiled() may return a reference.
const Input& input() {
  static const Input* in = [] {
    BenchContext& ctx = context();
    auto* i = new Input;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    // A different seed from the working image, so the difference key and the channel booleans do
    // not get two equal inputs. The flat pixels are dropped once they are tiled.
    const std::vector<float> clean = bench::densePixels(ctx, kWidth, kHeight, kChannels, 7);
    i->clean = ctx.imageValue(bench::tiledImage(ctx, clean, kWidth, kHeight, kChannels));
    i->matte.resize(kPixels);
    i->calm.resize(kPixels * 3);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * kWidth + x;
        const double dx = x - kWidth / 2.0;
        const double dy = y - kHeight / 2.0;
        // A radius of 1500 around (3000, 2000) reaches rows 500 and 3500, so the disc can grow by
        // 50 pixels without touching the frame.
        i->matte[p] = dx * dx + dy * dy < 1500.0 * 1500.0 ? 1.0f : 0.0f;
        // A repeating pattern of 17 levels, from 0 to 16 / 17 * 0.01, or about 0.0094. It disturbs
        // neighbouring pixels a little without splitting the region.
        const float grain = static_cast<float>((x * 7 + y * 13) % 17) / 17.0f * 0.01f;
        i->calm[p * 3] = 0.4f + 0.05f * static_cast<float>(x) / kWidth + grain;
        i->calm[p * 3 + 1] = 0.3f + 0.05f * static_cast<float>(y) / kHeight;
        i->calm[p * 3 + 2] = 0.2f + grain;
      }
    }
    i->bands.resize(kPixels);
    i->guide.resize(kPixels);
    for (std::size_t p = 0; p < kPixels; ++p) {
      // The remainder is the column and the quotient the row, so t is (x + y) modulo 400 and the
      // bands run diagonally.
      const int t = static_cast<int>((p % kWidth + p / kWidth) % 400);
      // Zero up to t = 189, a ramp over the next ten pixels (t = 195 gives 0.5), then 1 up to t =
      // 399, after which the value drops back to 0 in one step.
      i->bands[p] = t < 190 ? 0.0f : (t < 200 ? static_cast<float>(t - 190) / 10.0f : 1.0f);
      const float* c = i->dense.data() + p * kChannels;
      // The maximum with 0 keeps a negative luminance from turning the square root into NaN.
      i->guide[p] = std::sqrt(std::max(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 0.0f));
    }
    // Tiling comes after the loops, since the tiled images have to receive the finished pixels.
    i->bandsImage = ctx.imageValue(bench::tiledImage(ctx, i->bands, kWidth, kHeight, 1));
    i->matteImage = ctx.imageValue(bench::tiledImage(ctx, i->matte, kWidth, kHeight, 1));
    i->calmImage = ctx.imageValue(bench::tiledImage(ctx, i->calm, kWidth, kHeight, 3));
    return i;
  }();
  return *in;
}

// The pointer is dereferenced without a test because input() always stores an image in this value.
const core::ImageBuffer& tiled() { return *input().tiled.getIf<core::ImageBuffer>(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
// Builds a node that is ready to run but does not run it. The values fill the input sockets in the
// order given, and the parameters follow.
std::shared_ptr<BenchNode> node(const char* typeId, std::vector<core::Value> inputs, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  for (std::size_t k = 0; k < inputs.size(); ++k) n->setInput(static_cast<int>(k), std::move(inputs[k]));
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The lambda shares ownership of the node, so the same instance, with its inputs already
// connected, is used for each run.
bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }};
}

// A closed outline of `points` points around the image centre, as a point list.
std::string starList(int points) {
  std::string text;
  for (int k = 0; k < points; ++k) {
    // Evaluated from the left in double, so k / points is not an integer division. The angle stops
    // one step short of a full turn, so the first point is not repeated.
    const double a = 2.0 * 3.141592653589793 * k / points;
    // Even points lie further out than odd ones, which gives the zigzag of a star.
    const double r = k % 2 == 0 ? 0.4 : 0.3;
    // Coordinates are fractions of the frame with six decimals; k = 0 writes "0.900000,0.500000;
    // ".
    text += std::to_string(0.5 + r * std::cos(a)) + "," + std::to_string(0.5 + r * std::sin(a)) + "; ";
  }
  return text;
}

// Child task: peak resident growth (MiB) of one magic wand run on the calm
// image, the input made before the mark is reset.
double wandPeakMiB(const std::vector<std::string>&) {
  std::shared_ptr<BenchNode> n = node("velto.filter.magicwand", {input().calmImage});
  // Resetting after the node is made leaves the test images in the baseline and outside the
  // reported growth.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// The guided-filter stage alone: no detail, smoothing, shift or
// decontamination.
bench::Side guidedStageSide() {
  return {"velto", [] {
            nodes::detail::GuidedRefineParams params;
            // Without this the call would also run the detail step at its default strength, and
            // the row would no longer compare one guided filter with another.
            params.detail = 0.0f;
            const nodes::detail::GuidedRefineResult r = nodes::detail::refineMaskGuided(
                context(), tiled(), *input().bandsImage.getIf<core::ImageBuffer>(), params);
            // Keeps the compiler from dropping a result nobody reads.
            benchmark::DoNotOptimize(r.mask.tiles.data());
          }};
}

// Child task: peak resident growth (MiB) of one refine mask run with the
// node's defaults.
double refinePeakMiB(const std::vector<std::string>&) {
  std::shared_ptr<BenchNode> n = node("velto.ai.refinemask", {input().tiled, input().bandsImage});
  // Both inputs are resident by now, so the growth covers what the run itself allocates.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
// Headers over the shared vectors, cheap enough to make inside a measured lambda. The const_cast
// serves the Mat constructor; these must be passed as sources and never as outputs.
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }
cv::Mat cvMatte() { return cv::Mat(kHeight, kWidth, CV_32FC1, const_cast<float*>(input().matte.data())); }

// The peer of the shape masks: the outline filled into a byte mask and a
// distance transform of its outside, as a soft edge needs.
bench::Side fillPeer(std::vector<cv::Point> outline) {
  // Both images and the outline are prepared once and shared with the lambda, so a run does not
  // pay for their first allocation.
  auto mask = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC1);
  auto distance = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
  auto points = std::make_shared<std::vector<cv::Point>>(std::move(outline));
  return {"opencv", [mask, distance, points] {
            // The transform gives each non-zero pixel its distance to the nearest zero. The mask
            // is therefore reset to 255 and the shape filled with 0, which yields distances
            // outside the outline and 0 inside it.
            mask->setTo(255);
            // OpenCV's fillPoly takes an array of outlines with their lengths; with a single
            // outline, the addresses of these two locals serve as arrays of one.
            const cv::Point* first = points->data();
            const int count = static_cast<int>(points->size());
            cv::fillPoly(*mask, &first, &count, 1, cv::Scalar(0), cv::LINE_8);
            cv::distanceTransform(*mask, *distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
          }};
}

// The rule of starList in whole pixels: the fractions are scaled by the frame size and truncated,
// so k = 0 gives (5400, 2000).
std::vector<cv::Point> starPoints(int points) {
  std::vector<cv::Point> out;
  for (int k = 0; k < points; ++k) {
    const double a = 2.0 * 3.141592653589793 * k / points;
    const double r = k % 2 == 0 ? 0.4 : 0.3;
    out.emplace_back(static_cast<int>((0.5 + r * std::cos(a)) * kWidth), static_cast<int>((0.5 + r * std::sin(a)) * kHeight));
  }
  return out;
}

// Half axes of 0.45 of the frame, which is 2700 pixels across and 1800 down, leaving a margin on
// each side.
std::vector<cv::Point> ellipsePoints(int points) {
  std::vector<cv::Point> out;
  for (int k = 0; k < points; ++k) {
    const double a = 2.0 * 3.141592653589793 * k / points;
    out.emplace_back(static_cast<int>((0.5 + 0.45 * std::cos(a)) * kWidth),
                     static_cast<int>((0.5 + 0.45 * std::sin(a)) * kHeight));
  }
  return out;
}
#endif

void registerRows() {
  // The names must match those passed to sampleInChild below.
  bench::registerChildTask("wand-peak", wandPeakMiB);
  bench::registerChildTask("refine-peak", refinePeakMiB);
  const char* floor = "a fresh tiled image filled by copying";
  comparePair("Premultiply/vsCopyFloor", floor, 1.5,
              [] { return Pair{nodeSide(node("velto.channel.premultiply", {input().tiled})), copyFloor()}; });
  comparePair("ChannelBooleans/vsCopyFloor", floor, 1.5, [] {
    return Pair{nodeSide(node("velto.channel.booleans", {input().tiled, input().clean},
                              {{"opR", 3LL}, {"sourceA", 9LL}})),
                copyFloor()};
  });
  comparePair("ChromaKey/vsCopyFloor", floor, 1.5,
              [] { return Pair{nodeSide(node("velto.filter.chromakey", {input().tiled})), copyFloor()}; });
  // The goal is three RGBA images, or 1,152,000,000 bytes. The calm input has three channels, so
  // this is four times its own size.
  measureGoal("MagicWand/wholeFrame/peakMemory", "MiB", 3.0 * kImageMiB, [] {
    return bench::Measure{[] { return bench::sampleInChild("wand-peak", {}, 300.0); }};
  });
  measureGoal("RefineMask/defaults/peakMemory", "MiB", kNoGoal, [] {
    return bench::Measure{[] { return bench::sampleInChild("refine-peak", {}, 300.0); }};
  });
#ifdef VELTO_BENCH_XIMGPROC
  // The peer filters one plane with a grey guide (made beforehand), its
  // cheapest form; ours takes the RGBA image and makes the guide itself.
  const char* guided = "cv::ximgproc::guidedFilter(grey guide, mask, dst, 8, 1e-3)";
  // A factory rather than one shared side, so that each row gets its own output buffer. It is
  // captured by value below because the row lambdas may outlive this function's locals.
  const auto guidedPeer = [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    return bench::Side{"opencv", [out] {
                         const cv::Mat guide(kHeight, kWidth, CV_32FC1, const_cast<float*>(input().guide.data()));
                         const cv::Mat mask(kHeight, kWidth, CV_32FC1, const_cast<float*>(input().bands.data()));
                         // The radius is 8 and the regularisation 1e-3, as the row's description
                         // says.
                         cv::ximgproc::guidedFilter(guide, mask, *out, 8, 1e-3);
                       }};
  };
  comparePair("RefineMask/guidedStage/vsOpenCV", guided, 1.0, [guidedPeer] { return Pair{guidedStageSide(), guidedPeer()}; });
  // The same peer as the row above, but the whole node with its default steps on our side, hence
  // the higher goal.
  comparePair("RefineMask/defaults/vsOpenCV", guided, 4.0, [guidedPeer] {
    return Pair{nodeSide(node("velto.ai.refinemask", {input().tiled, input().bandsImage})), guidedPeer()};
  });
#else
  bench::noteResult("OpenCV's ximgproc not built in: the guided refinement's comparisons are missing");
#endif
#ifdef VELTO_BENCH_OPENCV
  for (const double sigma : {10.0, 2.0}) {
    // The feather width is twice the sigma, so the rows are named feather20 and feather4, and the
    // node receives 20.0 and 4.0.
    const std::string name = "HostMaskOut/feather" + std::to_string(static_cast<int>(2 * sigma)) + "/vsOpenCV";
    comparePair(name, "cv::GaussianBlur sigma " + std::to_string(static_cast<int>(sigma)) + " BORDER_REPLICATE",
                sigma == 10.0 ? 0.15 : 0.3, [sigma] {
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  return Pair{nodeSide(node("velto.io.hostmaskout", {input().tiled}, {{"feather", 2.0 * sigma}})),
                              {"opencv", [out, sigma] {
                                 // With a kernel size of (0, 0), OpenCV derives the size from
                                 // sigma.
                                 cv::GaussianBlur(cvImage(), *out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
                               }}};
                });
  }
  comparePair("MatteControl/grow50/vsOpenCV", "cv::dilate MORPH_RECT 101x101 on one float plane", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    // Growing by 50 pixels to each side needs a window of 2 * 50 + 1 = 101.
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {101, 101});
    return Pair{nodeSide(node("velto.filter.mattecontrol", {input().matteImage}, {{"shrinkGrow", 50LL}})),
                {"opencv", [out, k] { cv::dilate(cvMatte(), *out, k, {-1, -1}, 1, cv::BORDER_REPLICATE); }}};
  });
  comparePair("DifferenceKey/denoise2/vsOpenCV", "cv::medianBlur 5 on one float plane", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    return Pair{nodeSide(node("velto.filter.differencekey", {input().tiled, input().clean}, {{"denoise", 2LL}})),
                {"opencv", [out] { cv::medianBlur(cvMatte(), *out, 5); }}};
  });
  comparePair("PathMask/default129/vsOpenCV", "cv::fillPoly + cv::distanceTransform DIST_L2 precise", 2.0, [] {
    return Pair{nodeSide(node("velto.gen.pathmask", {input().tiled})), fillPeer(ellipsePoints(129))};
  });
  comparePair("PolygonMask/spline2000/vsOpenCV", "cv::fillPoly + cv::distanceTransform DIST_L2 precise", 2.0, [] {
    // The node gets 125 control points as text and the peer a ready outline of 2000 points, 16 for
    // each control point.
    return Pair{nodeSide(node("velto.gen.polygonmask", {input().tiled}, {{"points", starList(125)}, {"mode", 1LL}})),
                fillPeer(starPoints(2000))};
  });
  comparePair("MagicWand/wholeFrame/vsOpenCV", "cv::cvtColor RGB2Lab + cv::floodFill 4-connected", 1.0, [] {
    auto lab = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    // OpenCV's floodFill needs a mask one pixel larger on each side of the image.
    auto mask = std::make_shared<cv::Mat>(kHeight + 2, kWidth + 2, CV_8UC1);
    return Pair{nodeSide(node("velto.filter.magicwand", {input().calmImage})),
                {"opencv", [lab, mask] {
                   const cv::Mat rgb(kHeight, kWidth, CV_32FC3, const_cast<float*>(input().calm.data()));
                   cv::cvtColor(rgb, *lab, cv::COLOR_RGB2Lab);
                   // Non-zero mask pixels stop the fill, so without this reset a second run would
                   // find the region already marked and fill nothing.
                   mask->setTo(0);
                   // The fill starts at the frame centre. The limits of 15 in L and 38 in a and b
                   // apply between neighbouring pixels, because the fixed-range flag is not set.
                   // With the mask-only flag the Lab image stays unchanged, and 255 shifted by 8
                   // is the value written into the mask.
                   cv::floodFill(*lab, *mask, {kWidth / 2, kHeight / 2}, cv::Scalar(), nullptr,
                                 cv::Scalar(15, 38, 38), cv::Scalar(15, 38, 38),
                                 4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
                 }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  comparePair("DifferenceKey/denoise16/vsVips", "vips_median 33 on one float plane", kNoGoal, [] {
    // Allocated and filled during setup, so the peer does not pay for touching fresh pages.
    auto out = std::make_shared<std::vector<float>>(kPixels, 0.5f);
    return Pair{nodeSide(node("velto.filter.differencekey", {input().tiled, input().clean}, {{"denoise", 16LL}})),
                {"vips", [out] {
                   // Wraps the matte without copying it, so the vector has to stay alive until the
                   // pixels have been computed.
                   VipsImage* plane = vips_image_new_from_memory(input().matte.data(), kPixels * sizeof(float), kWidth,
                                                                 kHeight, 1, VIPS_FORMAT_FLOAT);
                   VipsImage* result = nullptr;
                   // The window is 2 * 16 + 1 = 33, matching a denoise radius of 16.
                   if (plane == nullptr || vips_median(plane, &result, 33, nullptr) != 0) result = nullptr;
                   // The result holds its own reference to its source, so ours can be released
                   // before the pixels are computed.
                   if (plane != nullptr) g_object_unref(plane);
                   // Images in libvips are evaluated on demand: the median is worked out while its
                   // pixels are written into the buffer, so this line is an essential part of the
                   // measurement.
                   bench::writeInto(result, out->data(), out->size() * sizeof(float));
                 }}};
  });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
}

}  // namespace

// The libvips session has to exist before the rows are registered and must last until the
// benchmarks have finished, so it is a local of main. If it does not start, the program ends with
// code 1 and measures nothing.
int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
