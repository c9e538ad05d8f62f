// The HTTP service node's costs that do not wait on the network: a 6000 x 4000
// image input made into the PNG it sends (sendMaxEdge 2048 and 0, 8 and 16
// bits) against cv::resize(INTER_AREA) + vips_pngsave_buffer at compression 6
// without filtering, and the time of an evaluation that shows a stored
// answer (text in, text out; image in, image out). See bench/README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/api/api_node.h"
#include "nodes/api/api_policy.h"
#include "nodes/api/api_request.h"
#include "nodes/api/api_store.h"
#include "runtime/node_register_functions.h"

#if defined(VELTO_BENCH_OPENCV) && defined(VELTO_BENCH_VIPS)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerApiNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

const bench::TestImage& photo() {
  static const bench::TestImage* image = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, 4, 50));
  return *image;
}

// The request value the node makes of an image input.
std::vector<std::uint8_t> sentPng(std::uint32_t maxEdge, bool sixteenBit) {
  nodes::detail::ApiNodeSettings settings;
  settings.sendMaxEdge = maxEdge;
  settings.sixteenBitImages = sixteenBit;
  nodes::detail::ApiInputValue value =
      nodes::detail::makeApiInputValue(photo().tiled, "image", "image", settings, context());
  if (value.bytes.empty()) throw std::runtime_error("no PNG made of the image");
  return std::move(value.bytes);
}

#if defined(VELTO_BENCH_OPENCV) && defined(VELTO_BENCH_VIPS)
// What a user of the two libraries writes: reduce with OpenCV's area filter
// into a warm buffer, then let libvips encode linear light as sRGB (8 bits)
// or 16-bit RGB and save it. (Handed a float image, pngsave would only cast
// it.)
std::vector<std::uint8_t> peerPng(const cv::Mat& reduced, bool sixteenBit) {
  VipsImage* image = bench::scrgbImageOf(reinterpret_cast<const float*>(reduced.data), reduced.cols, reduced.rows, 4);
  VipsImage* encoded = nullptr;
  const int converted = vips_colourspace(image, &encoded, sixteenBit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB,
                                         nullptr);
  g_object_unref(image);
  if (converted != 0) throw std::runtime_error(vips_error_buffer());
  void* buffer = nullptr;
  std::size_t length = 0;
  const int status = sixteenBit ? vips_pngsave_buffer(encoded, &buffer, &length, "compression", 6, "filter",
                                                      VIPS_FOREIGN_PNG_FILTER_NONE, "bitdepth", 16, nullptr)
                                : vips_pngsave_buffer(encoded, &buffer, &length, "compression", 6, "filter",
                                                      VIPS_FOREIGN_PNG_FILTER_NONE, nullptr);
  g_object_unref(encoded);
  if (status != 0) throw std::runtime_error(vips_error_buffer());
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

// Bit depth of a PNG's header, 0 when it is none.
int pngBitDepth(const std::vector<std::uint8_t>& png) { return png.size() > 24 ? png[24] : 0; }

void registerPngRows() {
  struct Row {
    const char* name;
    std::uint32_t maxEdge;
    bool sixteenBit;
  };
  for (const Row& row : {Row{"ApiPng/edge2048/8bit/vsPeers", 2048, false}, Row{"ApiPng/edge0/8bit/vsPeers", 0, false},
                         Row{"ApiPng/edge2048/16bit/vsPeers", 2048, true}}) {
    const std::string peerText = row.maxEdge > 0 ? "cv::resize INTER_AREA + vips_pngsave_buffer compression 6, no filter"
                                                 : "vips_pngsave_buffer compression 6, no filter";
    comparePair(row.name, peerText, 1.1, [row] {
      const auto [width, height] = nodes::detail::apiSendSize(kWidth, kHeight, row.maxEdge);
      const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(photo().dense.data()));
      auto reduced = std::make_shared<cv::Mat>(height, width, CV_32FC4);
      auto peer = [row, src, reduced] {
        if (row.maxEdge == 0) return peerPng(src, row.sixteenBit);
        cv::resize(src, *reduced, reduced->size(), 0, 0, cv::INTER_AREA);
        return peerPng(*reduced, row.sixteenBit);
      };
      // Both write what was asked for, at the same size.
      const std::vector<std::uint8_t> ours = sentPng(row.maxEdge, row.sixteenBit);
      const std::vector<std::uint8_t> theirs = peer();
      const int depth = row.sixteenBit ? 16 : 8;
      if (pngBitDepth(ours) != depth || pngBitDepth(theirs) != depth ||
          !std::equal(ours.begin() + 16, ours.begin() + 24, theirs.begin() + 16)) {
        throw std::runtime_error("the two PNGs differ in size or depth");
      }
      bench::noteResult(std::string(row.name) + ": PNG bytes ours " + std::to_string(ours.size()) + ", peers " +
                        std::to_string(theirs.size()));
      return Pair{{"velto", [row] { benchmark::DoNotOptimize(sentPng(row.maxEdge, row.sixteenBit).size()); }},
                  {"peers", [peer] { benchmark::DoNotOptimize(peer().size()); }}};
    });
  }
}
#endif

// A store folder of its own for this process, removed at the end.
const std::string& storeFolder() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("velto_api_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nodes::detail::ApiNetworkPolicy policy;
    policy.storeDirectory = dir.string();
    nodes::detail::setApiNetworkPolicy(std::move(policy));
    return dir.string();
  }();
  return path;
}

// Stores `body` as the answer to the request `node` would make now, the way a
// run stores it, and checks that an evaluation shows it.
void storeAnswerFor(BenchNode& node, std::vector<std::uint8_t> body, const std::string& contentType) {
  using namespace nodes::detail;
  const ApiNodeSettings settings = readApiNodeSettings(node);
  std::vector<ApiInputValue> values;
  for (std::size_t i = 0; i < settings.inputs.size(); ++i) {
    const auto& [name, typeName] = settings.inputs[i];
    values.push_back(makeApiInputValue(node.input(static_cast<int>(i)), name, typeName, settings, node));
  }
  ApiResult result;
  result.ok = true;
  result.body = std::move(body);
  result.contentType = contentType;
  result.contentKey = apiContentKey(buildApiRequest(settings, values, kApiCredentialMarker), settings);
  if (!storeApiResult(storeFolder(), result, apiInputsFingerprint(settings, values))) {
    throw std::runtime_error("the answer was not stored");
  }
  const core::Value ok = node.runKeepingOutput();
  if (const bool* flag = ok.getIf<bool>(); flag == nullptr || !*flag) {
    throw std::runtime_error("the evaluation does not show the stored answer");
  }
}

bench::Measure timeRuns(std::shared_ptr<BenchNode> node) {
  return bench::Measure{[node] {
    const auto t0 = std::chrono::steady_clock::now();
    node->run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }};
}

void registerStoredAnswerRows() {
  measureGoal("ApiNode/storedAnswer/text", "ms", kNoGoal, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.io.api");
    node->setInput(0, core::makeValue(context().builtin.text, std::string("a red bicycle by a canal at dusk")));
    const std::string answer = R"({"id":"7f3a","status":"succeeded","output":"a bicycle, red, leaning on a rail"})";
    storeAnswerFor(*node, std::vector<std::uint8_t>(answer.begin(), answer.end()), "application/json");
    return timeRuns(node);
  });
  measureGoal("ApiNode/storedAnswer/image24MP-2048", "ms", kNoGoal, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.io.api");
    node->set("inputs", std::string("image:image")).set("outputs", std::string("body:image"));
    node->set("bodyMode", 1LL).set("body", std::string());
    node->setInput(0, photo().tiled);
    // The service answered with the picture it was sent (2048 x 1365).
    storeAnswerFor(*node, sentPng(2048, false), "image/png");
    return timeRuns(node);
  });
}

}  // namespace

int main(int argc, char** argv) {
#if defined(VELTO_BENCH_OPENCV) && defined(VELTO_BENCH_VIPS)
  velto::bench::VipsSession vips(argv[0]);
  registerPngRows();
#else
  velto::bench::noteResult("OpenCV or libvips not built in: the PNG comparisons are missing");
#endif
  registerStoredAnswerRows();
  const int status = velto::bench::runBenchmarks(argc, argv);
  std::error_code ignored;
  std::filesystem::remove_all(storeFolder(), ignored);
  return status;
}
