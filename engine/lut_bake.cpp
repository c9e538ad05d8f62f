#include "engine/lut_bake.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/buffer_pool.h"
#include "core/color/color_space.h"
#include "core/hash.h"
#include "core/messages.h"
#include "core/type_registry.h"
#include "engine/eval_node.h"
#include "engine/eval_run.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"

namespace velto::engine {

namespace {

constexpr std::uint64_t kBakeKeySeed = 0x216d7ad826f74155ULL;
constexpr std::size_t kMemoCapacity = 16;

// Grid values k / (N - 1) as the cube image holds them: linear, or decoded
// from sRGB when the LUT's domain is sRGB.
std::vector<float> gridValues(int n, bool srgbDomain) {
  std::vector<float> grid(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    auto const v = static_cast<float>(static_cast<double>(k) / static_cast<double>(n - 1));
    grid[static_cast<std::size_t>(k)] = srgbDomain ? nodes::detail::decodeSrgbMirrored(v) : v;
  }
  return grid;
}

// An N^2 x N RGBA image whose pixel j holds cube entry j (or N^3 - 1 - j when
// reversed); entry i has red index i mod N, green (i / N) mod N, blue i / N^2.
core::ImageBuffer makeCubeImage(core::BufferPool& pool, int n, std::vector<float> const& grid, bool reversed) {
  int const width = n * n;
  core::ImageDesc desc;
  desc.width = width;
  desc.height = n;
  desc.channels = 4;
  core::ImageBuffer image(desc, pool);
  std::int64_t const last = static_cast<std::int64_t>(width) * n - 1;
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      float* tile = image.mutableTile(tx, ty)->mutableData();
      int const x0 = tx * core::kTileSize;
      int const y0 = ty * core::kTileSize;
      int const x1 = std::min(width, x0 + core::kTileSize);
      int const y1 = std::min(n, y0 + core::kTileSize);
      for (int y = y0; y < y1; ++y) {
        float* px = tile + static_cast<std::size_t>(y - y0) * core::kTileSize * 4;
        for (int x = x0; x < x1; ++x, px += 4) {
          std::int64_t const j = static_cast<std::int64_t>(y) * width + x;
          std::int64_t const e = reversed ? last - j : j;
          px[0] = grid[static_cast<std::size_t>(e % n)];
          px[1] = grid[static_cast<std::size_t>((e / n) % n)];
          px[2] = grid[static_cast<std::size_t>(e / (static_cast<std::int64_t>(n) * n))];
          px[3] = 1.0f;
        }
      }
    }
  }
  return image;
}

// Whether an image value's tiles match its size, so pixels can be read.
bool readableImage(core::ImageBuffer const& image) {
  if (image.desc.width < 1 || image.desc.height < 1 || image.desc.channels < 1 || image.desc.channels > 4) {
    return false;
  }
  std::size_t const expected =
      static_cast<std::size_t>(image.tilesAcross()) * static_cast<std::size_t>(image.tilesDown());
  if (image.tiles.size() != expected) return false;
  return std::all_of(image.tiles.begin(), image.tiles.end(), [&](auto const& t) {
    return t && t->data != nullptr && t->channels == image.desc.channels;
  });
}

// Every node whose state reaches the colours of (sourceNode's output): the
// nodes it reads through inputs and parameters, transitively, except what lies
// behind the image source that the cube replaces. Unlike the analysis walk it
// also passes through nested LUT-bake nodes, whose tables depend on their own
// upstream graph.
std::vector<std::uint64_t> bakeDependencies(GraphSnapshot const& snapshot, std::uint64_t start,
                                            std::uint64_t imageSource) {
  std::unordered_set<std::uint64_t> seen{start};
  std::vector<std::uint64_t> stack{start};
  while (!stack.empty()) {
    std::uint64_t const id = stack.back();
    stack.pop_back();
    if (id == imageSource) continue;
    for (Connection const* c : snapshot.connectionsInto(id)) {
      if (seen.insert(c->srcNode).second) stack.push_back(c->srcNode);
    }
  }
  std::vector<std::uint64_t> ids(seen.begin(), seen.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct BakeMemo {
  struct Record {
    std::uint64_t key = 0;
    core::Lut3d lut;
  };
  std::mutex mutex;
  std::deque<Record> records;  // oldest first
};

BakeMemo& bakeMemo() {
  static BakeMemo memo;
  return memo;
}

std::string cancelledMessage() {
  return core::localizedMessage("Auswertung abgebrochen", "Evaluation cancelled");
}

}  // namespace

BakeEvaluation runBakeEvaluation(Evaluator const& evaluator, core::TypeRegistry const& types,
                                 std::shared_ptr<GraphSnapshot const> const& snapshot, std::uint64_t node,
                                 std::uint32_t port, std::uint64_t imageSource, core::ImageBuffer const& cube,
                                 std::atomic<bool> const* cancel) {
  EvalRequest request;
  request.snapshot = snapshot;
  request.targets = {node};
  request.fullResolution = 1;
  request.renderScale = 1.0f;
  request.injectedOutputs.emplace(imageSource, core::makeValue(types.findByName("image"), cube));
  EvalResult result = evaluator.impl().evaluate(request, cancel);

  BakeEvaluation out;
  if (result.status != 0) {
    out.message = result.message;
    if (auto const it = result.nodeErrors.find(node); it != result.nodeErrors.end()) out.message = it->second;
    if (out.message.empty()) out.message = cancelledMessage();
    return out;
  }
  auto const it = result.outputs.find(node);
  if (it != result.outputs.end() && port < it->second.size() &&
      it->second[port].getIf<core::ImageBuffer>() != nullptr) {
    out.ok = true;
    out.image = it->second[port];
    return out;
  }
  out.message = core::localizedMessage("Der Graph lieferte kein Bild", "The graph produced no image");
  return out;
}

LutBakeResult bakeLut(Evaluator const& evaluator, core::TypeRegistry const& types, core::BufferPool& pool,
                      std::shared_ptr<GraphSnapshot const> const& snapshot, std::uint64_t sourceNode,
                      std::int32_t sourcePort, LutBakeOptions const& options, std::atomic<bool> const* cancel) {
  LutBakeResult result;
  core::TypeId const imageType = types.findByName("image").id;
  SnapshotNode const* source = snapshot ? snapshot->findNode(sourceNode) : nullptr;
  if (source == nullptr || !source->descriptor || sourcePort < 0 ||
      static_cast<std::size_t>(sourcePort) >= source->descriptor->outputs.size() ||
      source->descriptor->outputs[static_cast<std::size_t>(sourcePort)].type != imageType || imageType == 0) {
    result.message = core::localizedMessage("Am Bake-Eingang liegt kein Bild an", "No image is connected to the Bake input");
    return result;
  }
  auto const port = static_cast<std::uint32_t>(sourcePort);

  result.analysis = analyzeBakeability(*snapshot, sourceNode, imageType);
  if (!result.analysis.bakeable) {
    result.message = result.analysis.message;
    return result;
  }

  int const n = std::clamp(options.size, 2, 129);
  int const width = n * n;
  std::size_t const entries = static_cast<std::size_t>(width) * static_cast<std::size_t>(n);
  std::vector<float> const grid = gridValues(n, options.srgbDomain);

  BakeEvaluation forward = runBakeEvaluation(evaluator, types, snapshot, sourceNode, port, result.analysis.sourceNode,
                                             makeCubeImage(pool, n, grid, false), cancel);
  if (!forward.ok) {
    result.message = std::move(forward.message);
    return result;
  }
  core::ImageBuffer const& first = *forward.image.getIf<core::ImageBuffer>();
  if (first.desc.width != width || first.desc.height != n || first.desc.channels < 3 || !readableImage(first)) {
    result.message = core::localizedMessage(
        "Das Ergebnis hat nicht die Größe des Würfelbilds (der Graph ändert Größe oder Kanäle) und ist nicht backbar",
        "The result does not have the size of the cube image (the graph changes size or channels) and cannot be "
        "baked");
    return result;
  }

  if (options.verify) {
    BakeEvaluation reversed = runBakeEvaluation(evaluator, types, snapshot, sourceNode, port,
                                                result.analysis.sourceNode, makeCubeImage(pool, n, grid, true), cancel);
    if (!reversed.ok) {
      result.message = std::move(reversed.message);
      return result;
    }
    core::ImageBuffer const& second = *reversed.image.getIf<core::ImageBuffer>();
    if (second.desc.width != width || second.desc.height != n || !readableImage(second)) {
      result.message = core::localizedMessage("Das Ergebnis hängt von der Bildgröße ab und ist nicht backbar",
                                              "The result depends on the image size and cannot be baked");
      return result;
    }
    int const secondChannels = second.desc.channels;
    float largest = 0.0f;
    for (std::size_t i = 0; i < entries; ++i) {
      std::size_t const j = entries - 1 - i;
      int const x1 = static_cast<int>(i % static_cast<std::size_t>(width));
      int const y1 = static_cast<int>(i / static_cast<std::size_t>(width));
      int const x2 = static_cast<int>(j % static_cast<std::size_t>(width));
      int const y2 = static_cast<int>(j / static_cast<std::size_t>(width));
      for (int c = 0; c < 3; ++c) {
        // A channel the second image lacks reads as 0, like everywhere else.
        float const b = c < secondChannels ? second.pixel(x2, y2, c) : 0.0f;
        float const d = std::fabs(first.pixel(x1, y1, c) - b);
        if (d > largest) largest = d;  // a NaN difference never compares greater
      }
    }
    if (largest > 0.001f) {
      result.message = core::localizedMessage(
          "Das Ergebnis hängt von Position oder Nachbarpixeln ab (z. B. Vignette, Rauschen, Unschärfe) und ist "
          "nicht als LUT backbar",
          "The result depends on position or neighboring pixels (e.g. vignette, noise, blur) and cannot be baked "
          "into a LUT");
      return result;
    }
  }

  core::Lut3d lut;
  lut.size = n;
  lut.data.resize(entries * 3);
  for (std::size_t i = 0; i < entries; ++i) {
    int const x = static_cast<int>(i % static_cast<std::size_t>(width));
    int const y = static_cast<int>(i / static_cast<std::size_t>(width));
    for (int c = 0; c < 3; ++c) {
      float const v = first.pixel(x, y, c);
      lut.data[i * 3 + static_cast<std::size_t>(c)] = options.srgbDomain ? nodes::detail::encodeSrgbMirrored(v) : v;
    }
  }
  result.lut = std::move(lut);
  result.ok = true;
  return result;
}

std::uint64_t bakeMemoKey(GraphSnapshot const& snapshot, BakeAnalysis const& analysis, std::uint64_t sourceNode,
                          std::uint32_t sourcePort, LutBakeOptions const& options) {
  core::Fnv1a64 h{kBakeKeySeed};
  core::mixU32Bytewise(h, static_cast<std::uint32_t>(options.size));
  unsigned char const domain = options.srgbDomain ? 1 : 0;
  h.updateBytewise(&domain, 1);
  core::mixU32Bytewise(h, sourcePort);

  std::vector<std::uint64_t> ids = bakeDependencies(snapshot, sourceNode, analysis.sourceNode);
  // The analysis's own nodes lie on that walk already; they are merged in
  // case a caller passes an analysis of another walk.
  ids.insert(ids.end(), analysis.processingNodes.begin(), analysis.processingNodes.end());
  if (analysis.sourceNode != 0) ids.push_back(analysis.sourceNode);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<std::uint64_t> held;
  for (std::uint64_t id : ids) {
    SnapshotNode const* record = snapshot.findNode(id);
    if (record == nullptr || !record->descriptor) continue;
    held.push_back(id);
    h.mixWord(id);
    h.updateSized(record->descriptor->typeId);
    if (id == analysis.sourceNode) continue;
    h.mixWord(record->paramsHash);
    std::uint64_t salt = 0;
    if (record->node) {
      std::unique_lock<std::mutex> lock;
      if (record->mutex) lock = std::unique_lock<std::mutex>(*record->mutex);
      salt = record->node->cacheSalt();
    }
    h.mixWord(salt);
    h.mixWord(fileParamsStamp(*record->descriptor, record->params));
  }

  for (Connection const& c : snapshot.connections()) {
    if (!std::binary_search(held.begin(), held.end(), c.srcNode) ||
        !std::binary_search(held.begin(), held.end(), c.dstNode)) {
      continue;
    }
    h.mixWord(c.srcNode);
    core::mixU32Bytewise(h, c.srcPort);
    h.mixWord(c.dstNode);
    core::mixU32Bytewise(h, c.dstPort);
  }
  return h.value();
}

std::optional<core::Lut3d> findBakedLut(std::uint64_t key) {
  BakeMemo& memo = bakeMemo();
  std::lock_guard<std::mutex> lock(memo.mutex);
  for (BakeMemo::Record const& r : memo.records) {
    if (r.key == key) return r.lut;
  }
  return std::nullopt;
}

void rememberBakedLut(std::uint64_t key, core::Lut3d const& lut) {
  BakeMemo& memo = bakeMemo();
  std::lock_guard<std::mutex> lock(memo.mutex);
  for (BakeMemo::Record& r : memo.records) {
    if (r.key == key) {
      r.lut = lut;
      return;
    }
  }
  memo.records.push_back({key, lut});
  while (memo.records.size() > kMemoCapacity) memo.records.pop_front();
}

std::vector<core::Value> const* evaluateLutBakeNode(Run& run, std::uint64_t node,
                                                    runtime::NodeDescriptor const& descriptor,
                                                    std::vector<runtime::ParamValue> const& params) {
  GraphSnapshot const& snapshot = *run.snapshot;
  Connection const* input = firstConnectionInto(snapshot, node, 0);
  if (input == nullptr) {
    std::string const name = descriptor.inputs.empty() ? std::string() : descriptor.inputs[0].name;
    run.setNodeError(node, descriptor.typeId + ": required input '" + name + "' is not connected");
    return nullptr;
  }

  LutBakeOptions options;
  std::size_t const count = std::min(descriptor.params.size(), params.size());
  for (std::size_t j = 0; j < count; ++j) {
    long long const* v = std::get_if<long long>(&params[j]);
    if (v == nullptr) continue;
    if (descriptor.params[j].key == "size") {
      static constexpr std::int32_t kSizes[3] = {17, 33, 65};
      options.size = kSizes[std::clamp(*v, 0LL, 2LL)];
    } else if (descriptor.params[j].key == "domain") {
      options.srgbDomain = *v == 0;
    }
  }

  // The run only borrows its snapshot; the bake's own evaluation needs a
  // shared handle, so it gets one on a copy, which shares the contents (and
  // their index) instead of copying the whole graph for every bake node.
  auto const handle = std::make_shared<GraphSnapshot const>(snapshot);

  BakeAnalysis const analysis = analyzeBakeability(*handle, input->srcNode, run.imageType);
  if (!analysis.bakeable) {
    run.setNodeError(node, descriptor.typeId + ": " + analysis.message);
    return nullptr;
  }
  core::TypeRef const lutType = run.types->findByName("lut");

  std::uint64_t const key = bakeMemoKey(*handle, analysis, input->srcNode, input->srcPort, options);
  std::optional<core::Lut3d> lut = findBakedLut(key);
  if (!lut) {
    Evaluator const evaluator(Evaluator::Impl{run.types, run.pool, run.cache, run.jobs, run.gpu});
    LutBakeResult baked = bakeLut(evaluator, *run.types, *run.pool, handle, input->srcNode,
                                  static_cast<std::int32_t>(input->srcPort), options, run.cancel);
    if (!baked.ok) {
      if (run.cancel != nullptr && run.cancel->load()) {
        run.fail(1, std::string());
      } else {
        run.setNodeError(node, descriptor.typeId + ": " + baked.message);
      }
      return nullptr;
    }
    rememberBakedLut(key, *baked.lut);
    lut = std::move(baked.lut);
  }
  std::vector<core::Value> outputs;
  outputs.push_back(core::makeValue(lutType, std::move(*lut)));
  return run.storeOutputs(node, std::move(outputs));
}

void installLutBakeNodeEvaluator() { setLutBakeNodeEvaluator(&evaluateLutBakeNode); }

}  // namespace velto::engine
