// The stitching support and the stitch node on 24 MP (6000 x 4000 RGBA
// float): layer rasterisation and full-canvas resampling of a rotated and
// scaled layer against cv::warpPerspective, the multi-band blend of two
// layers against OpenCV's MultiBandBlender, corner detection on a 24 MP plane
// against an area resize, cornerHarris and ORB descriptors, descriptor
// matching against the cross-checked brute-force matcher, and a whole stitch
// of three shots (time and peak memory, no peer). Every row carries its goal
// (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "nodes/stack/halves_lines.h"
#include "nodes/stack/stitching.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/stack/stack_test_images.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

// These sizes shape both sides of the warp, blend and detection rows: 6000 x 4000 x 4 floats is
// 384,000,000 bytes, about 366 MiB per image. Several numbers further down (the 9000-pixel canvas,
// the 4500-pixel masks, the 1500 x 1000 reduced plane) are derived from them by hand and have to
// change with them.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

// Built on the first call and not deleted, so nodes and images kept in other statics can't outlive
// it. The stitch node is registered inside the initialiser, before any caller can ask for it by
// its type id.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerStitchNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// A scene of rectangles of random brightness on a gradient, rich in corners
// at every scale (the stitching tests' plane with larger rectangles).
std::vector<float> scenePlane(int width, int height, std::uint32_t seed) {
  return testing::texturedPlane(width, height, seed, 8, 90, 4000);
}

// The 24 MP RGBA layer every warp and blend row starts from.
const std::vector<float>& layerPixels() {
  static const std::vector<float> pixels = bench::densePixels(context(), kWidth, kHeight, kChannels, 3, true);
  return pixels;
}

// Rotated by 5 degrees about the centre and scaled by 0.9.
nodes::Matrix3 rotatedScaled() {
  const double a = 5.0 * 3.141592653589793 / 180.0;
  const double s = 0.9;
  const double cx = kWidth / 2.0, cy = kHeight / 2.0;
  // Scale and turn go into one forward matrix, whose last column keeps the centre fixed. With c =
  // 0.8966 and n = 0.0784 the shifts are about 467.2 and -28.5, and (3000, 2000) maps to 0.8966 *
  // 3000 - 0.0784 * 2000 + 467.2 = 3000 again.
  const double c = s * std::cos(a), n = s * std::sin(a);
  return {c, -n, cx - c * cx + n * cy, n, c, cy - n * cx - c * cy, 0.0, 0.0, 1.0};
}

// The size fields come from the constants and not from the vector, so pixels has to hold exactly
// kWidth * kHeight * kChannels floats.
nodes::SourceLayer layerOf(const std::vector<float>& pixels, const nodes::Matrix3& m, int label) {
  nodes::SourceLayer layer;
  layer.width = kWidth;
  layer.height = kHeight;
  layer.channels = kChannels;
  layer.pixels = pixels;
  layer.transform = m;
  layer.label = label;
  return layer;
}

// Child task: the peak resident growth in MiB of one stitch of three 24 MP
// shots cut from one scene at 4000-pixel steps, inputs made before the mark
// is reset.
struct Shots {
  core::Value shots[3];
};

const Shots& shots() {
  static const Shots* s = [] {
    BenchContext& ctx = context();
    auto* out = new Shots;
    // Shot k shows scene columns 4000k to 4000k + 5999, so neighbours share 2000 columns, a third
    // of their width. The scene is 14000 wide because the last shot ends at column 5999 + 8000 =
    // 13999; another step or shot count needs another width here.
    const int sceneWidth = kWidth + 2 * 4000;
    const std::vector<float> scene = scenePlane(sceneWidth, kHeight, 7);
    for (int k = 0; k < 3; ++k) {
      std::vector<float> dense(kPixels * kChannels);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const float v = scene[static_cast<std::size_t>(y) * sceneWidth + x + 4000 * k];
          float* p = dense.data() + (static_cast<std::size_t>(y) * kWidth + x) * kChannels;
          p[0] = p[1] = p[2] = v;
          p[3] = 1.0f;
        }
      }
      out->shots[k] = ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, kChannels));
    }
    return out;
  }();
  return *s;
}

// Each node gets the same three shots. The first call also pays for making them, which is why
// callers build the node before they start a clock or reset the memory mark.
std::shared_ptr<bench::BenchNode> stitchNode() {
  auto n = std::make_shared<bench::BenchNode>(context(), "velto.stack.stitch");
  for (int k = 0; k < 3; ++k) n->setInput(k, shots().shots[k]);
  n->set("model", 0LL);
  return n;
}

double stitchPeakMiB(const std::vector<std::string>&) {
  std::shared_ptr<bench::BenchNode> n = stitchNode();
  // The mark is reset after the node and its inputs exist, so the growth covers what run() itself
  // adds. Resetting earlier would count the scene and the dense shots too.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

void registerRows() {
  // The name has to equal the string given to sampleInChild in the peak memory row below.
  bench::registerChildTask("stitch-peak", stitchPeakMiB);
#ifdef VELTO_BENCH_OPENCV
  const nodes::Matrix3 m = rotatedScaled();
  // The same forward matrix goes to both sides. cv::warpPerspective inverts it itself, because the
  // calls below don't pass WARP_INVERSE_MAP.
  const cv::Mat cvM = (cv::Mat_<double>(3, 3) << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
  const std::string warpPeer = "cv::warpPerspective(INTER_LINEAR, BORDER_CONSTANT) on CV_32FC4";
  comparePair("Warp/rasterizeLayer/rotated-scaled/vsOpenCV", warpPeer, 1.0, [m, cvM] {
    auto layer = std::make_shared<nodes::SourceLayer>(layerOf(layerPixels(), m, 1));
    // The peer's output is allocated here, outside the two callables, and cv::warpPerspective
    // keeps a destination that already has the right size and type. The velto side returns a new
    // LayerRaster from each call.
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{{"velto",
                 [layer] {
                   const nodes::LayerRaster r =
                       nodes::rasterizeLayer(context(), *layer, {0, 0, kWidth, kHeight}, kChannels, 1e18);
                   benchmark::DoNotOptimize(r.pixels.data());
                 }},
                {"opencv", [out, cvM] {
                   // This is only a header over the shared layer, with no copy. The const_cast is
                   // needed because the constructor takes a non-const pointer; the warp reads the
                   // source and writes to out.
                   const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(layerPixels().data()));
                   cv::warpPerspective(src, *out, cvM, out->size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                 }}};
  });
  comparePair("Warp/resampleFullCanvas/rotated-scaled/vsOpenCV", warpPeer, 1.0, [m, cvM] {
    auto layer = std::make_shared<nodes::SourceLayer>(layerOf(layerPixels(), m, 1));
    // Both vectors are captured by shared pointer and live across the runs, unlike the raster of
    // the row above.
    auto pixels = std::make_shared<core::UninitVector<float>>();
    auto coverage = std::make_shared<core::UninitVector<std::uint8_t>>();
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{{"velto",
                 [layer, pixels, coverage] {
                   nodes::detail::resampleFullCanvas(context(), *layer, kWidth, kHeight, *pixels, *coverage);
                   benchmark::DoNotOptimize(pixels->data());
                 }},
                {"opencv", [out, cvM] {
                   const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(layerPixels().data()));
                   cv::warpPerspective(src, *out, cvM, out->size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                 }}};
  });

  // Two 24 MP layers side by side, half of each overlapping the other, on a
  // 9000 x 4000 canvas, five bands, a straight seam in the middle.
  comparePair("MultiBand/2layers/50pct/5bands/vsOpenCV",
              "cv::detail::MultiBandBlender(false, 5) on CV_16SC3 with the same seam masks", 1.0, [] {
                auto layers = std::make_shared<std::vector<nodes::SourceLayer>>();
                layers->push_back(layerOf(layerPixels(), nodes::kIdentityMatrix3, 1));
                // The shift puts the second layer on canvas columns 3000 to 8999, so the two share
                // 3000 to 5999 and the middle of the overlap is column 4500.
                layers->push_back(layerOf(layerPixels(), {1, 0, 3000, 0, 1, 0, 0, 0, 1}, 2));
                auto image = std::make_shared<cv::Mat>();
                const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(layerPixels().data()));
                // The blender takes three-channel 16-bit input, so alpha is dropped and the
                // samples are scaled by 255. This happens in the setup and stays out of the peer's
                // time.
                cv::Mat rgb;
                cv::cvtColor(src, rgb, cv::COLOR_RGBA2RGB);
                rgb.convertTo(*image, CV_16SC3, 255.0);
                // Each mask is in its own layer's coordinates. A keeps columns 0 to 4499; B keeps
                // 1500 to 5999, which its offset of 3000 moves to canvas columns 4500 to 8999. The
                // two meet at the seam without gap or overlap.
                auto maskA = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8U, cv::Scalar(0));
                auto maskB = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8U, cv::Scalar(0));
                (*maskA)(cv::Rect(0, 0, 4500, kHeight)).setTo(255);
                (*maskB)(cv::Rect(1500, 0, 4500, kHeight)).setTo(255);
                auto result = std::make_shared<cv::Mat>();
                auto resultMask = std::make_shared<cv::Mat>();
                return Pair{{"velto",
                             [layers] {
                               const nodes::CompositeCanvas c =
                                   nodes::compositeLayers(context(), 9000, kHeight, kChannels, *layers,
                                                          nodes::LayerBlend::MultiBand, 5,
                                                          nodes::SeamPlacement::OverlapMiddle, 1e18, 0.5);
                               benchmark::DoNotOptimize(c.pixels.data());
                             }},
                            {"opencv", [image, maskA, maskB, result, resultMask] {
                               // A new blender per run, because feed adds into pyramids that
                               // prepare sets up and blend uses them up. The order prepare, feed,
                               // blend is required.
                               cv::detail::MultiBandBlender blender(false, 5);
                               blender.prepare(cv::Rect(0, 0, 9000, kHeight));
                               blender.feed(*image, *maskA, cv::Point(0, 0));
                               blender.feed(*image, *maskB, cv::Point(3000, 0));
                               blender.blend(*result, *resultMask);
                             }}};
              });

  comparePair("Features/detect/24MP/vsOpenCV",
              "cv::resize(INTER_AREA) to 1500 x 1000 + cv::cornerHarris(5, 3, 0.04) + cv::ORB::compute of 600 keypoints",
              1.0, [] {
                auto plane = std::make_shared<std::vector<float>>(scenePlane(kWidth, kHeight, 11));
                auto reduced = std::make_shared<cv::Mat>(1000, 1500, CV_32F);
                auto response = std::make_shared<cv::Mat>(1000, 1500, CV_32F);
                auto bytes = std::make_shared<cv::Mat>(1000, 1500, CV_8U);
                auto descriptors = std::make_shared<cv::Mat>();
                auto orb = cv::ORB::create(600);
                auto keypoints = std::make_shared<std::vector<cv::KeyPoint>>();
                for (int i = 0; i < 600; ++i) {
                  // A fixed grid of 30 columns and 20 rows: x runs from 40 to 1403 and y from 40
                  // to 895 on the 1500 x 1000 plane. That keeps every point more than 31 pixels
                  // from the border, where ORB with its default settings would drop it.
                  keypoints->emplace_back(static_cast<float>(40 + (i % 30) * 47), static_cast<float>(40 + (i / 30) * 45),
                                          31.0f);
                }
                return Pair{{"velto",
                             [plane] {
                               const nodes::FeatureSet f =
                                   nodes::detectFeatures(*plane, kWidth, kHeight, 600, &context());
                               benchmark::DoNotOptimize(f.descriptors.data());
                             }},
                            {"opencv", [plane, reduced, response, bytes, descriptors, orb, keypoints] {
                               const cv::Mat src(kHeight, kWidth, CV_32F, plane->data());
                               cv::resize(src, *reduced, reduced->size(), 0, 0, cv::INTER_AREA);
                               cv::cornerHarris(*reduced, *response, 5, 3, 0.04);
                               reduced->convertTo(*bytes, CV_8U, 255.0);
                               // compute takes the keypoints by reference and may remove some, so
                               // each run works on its own copy.
                               std::vector<cv::KeyPoint> kp = *keypoints;
                               orb->compute(*bytes, kp, *descriptors);
                             }}};
              });

  comparePair("Features/match/600x600/vsOpenCV", "cv::BFMatcher(NORM_HAMMING, crossCheck true)", 1.5, [] {
    auto a = std::make_shared<nodes::FeatureSet>();
    auto b = std::make_shared<nodes::FeatureSet>();
    auto da = std::make_shared<cv::Mat>(600, 32, CV_8U);
    auto db = std::make_shared<cv::Mat>(600, 32, CV_8U);
    // A fixed seed and unsigned arithmetic that wraps at 64 bits give the same descriptors in
    // every process.
    std::uint64_t state = 0x1234567u;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return state;
    };
    for (int i = 0; i < 600; ++i) {
      nodes::FeatureDescriptor x, y;
      for (int w = 0; w < 4; ++w) {
        // The noise below is the AND of three draws, which leaves a bit set about one time in
        // eight: roughly 32 of the 256 bits differ between x and y, against about 128 between
        // unrelated descriptors. Row i of b is therefore the natural partner of row i of a.
        x.words[static_cast<std::size_t>(w)] = next();
        // b holds noisy copies of a: a few bits flipped.
        y.words[static_cast<std::size_t>(w)] = x.words[static_cast<std::size_t>(w)] ^ (next() & next() & next());
      }
      a->descriptors.push_back(x);
      b->descriptors.push_back(y);
      // Four 64-bit words fill one 32-byte row. Both sets are copied the same way, so byte order
      // has no effect on the Hamming distances.
      std::memcpy(da->ptr(i), x.words.data(), 32);
      std::memcpy(db->ptr(i), y.words.data(), 32);
    }
    // Default keypoints keep both arrays of a set at the same length; their positions carry no
    // information here.
    a->keypoints.resize(600);
    b->keypoints.resize(600);
    auto matcher = cv::BFMatcher::create(cv::NORM_HAMMING, true);
    auto matches = std::make_shared<std::vector<cv::DMatch>>();
    return Pair{{"velto",
                 [a, b] {
                   const std::vector<nodes::FeatureMatch> m = nodes::matchFeatures(*a, *b, 0.75);
                   benchmark::DoNotOptimize(m.data());
                 }},
                {"opencv", [da, db, matcher, matches] { matcher->match(*da, *db, *matches); }}};
  });
#else
  bench::noteResult("OpenCV not built in: the warp, blend and feature comparisons are missing");
#endif

  measureGoal("Stitch/3x24MP/time", "s", kNoGoal, [] {
    auto n = stitchNode();
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      // Only run() lies between the two clock readings. The node and its shots come from the setup
      // and are reused by every run.
      n->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
  // Each sample comes from a child process, whose peak isn't raised by the images and buffers the
  // other rows leave in this one. The warm-up is off because a separate process would gain nothing
  // from it.
  measureGoal(
      "Stitch/3x24MP/peakMemory", "MiB", kNoGoal,
      [] { return bench::Measure{[] { return bench::sampleInChild("stitch-peak", {}, 600.0); }}; },
      {.runs = bench::kRuns, .warmUp = false});
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
