#include "engine/evaluator.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/gpu_image.h"
#include "core/type_registry.h"
#include "engine/eval_node.h"
#include "engine/eval_run.h"
#include "engine/graph_snapshot.h"
#include "engine/parallel_scheduler.h"
#include "engine/regions.h"
#include "runtime/node.h"

namespace velto::engine {

namespace {

// Depth-first post-order walk from `n`. With imageOnly set, only input ports of
// the image type are followed and parameters are not. The walk keeps its own
// stack: a patch may chain more nodes than the thread's stack has room for.
void visit(GraphSnapshot const& snapshot, std::uint64_t n, std::unordered_set<std::uint64_t>& visited,
           std::vector<std::uint64_t>& out, bool imageOnly, core::TypeId imageType) {
  struct Frame {
    std::uint64_t node;
    runtime::NodeDescriptor const* descriptor;  // null for a leaf
    std::size_t next;                           // next destination index to follow
  };
  auto open = [&](std::uint64_t id) -> std::optional<Frame> {
    if (!visited.insert(id).second) return std::nullopt;
    SnapshotNode const* record = snapshot.findNode(id);
    if (record == nullptr || !record->descriptor ||
        (record->descriptor->flags & runtime::NodeFlags::LutBake) != 0) {
      return Frame{id, nullptr, 0};
    }
    return Frame{id, record->descriptor.get(), 0};
  };
  std::vector<Frame> stack;
  if (auto first = open(n)) stack.push_back(*first);
  while (!stack.empty()) {
    Frame& f = stack.back();
    std::optional<Frame> child;
    if (f.descriptor != nullptr) {
      runtime::NodeDescriptor const& d = *f.descriptor;
      const std::size_t slots = imageOnly ? d.inputs.size() : d.inputs.size() + d.params.size();
      while (!child && f.next < slots) {
        const std::size_t index = f.next++;
        if (imageOnly && d.inputs[index].type != imageType) continue;
        if (Connection const* c = firstConnectionInto(snapshot, f.node, index)) child = open(c->srcNode);
      }
    }
    if (child) {
      stack.push_back(*child);
      continue;
    }
    out.push_back(f.node);
    stack.pop_back();
  }
}

// The overlap, or (0, 0, 0, 0) when there is none.
core::IntRect overlapOrZero(core::IntRect const& a, core::IntRect const& b) {
  if (a.empty() || b.empty()) return {};
  const core::IntRect r = intersectRects(a, b);
  return r.empty() ? core::IntRect{} : r;
}

std::uint64_t placementOf(core::IntRect const& r) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.x)) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.y)) << 32);
}

core::Value placed(core::Value const& value, core::ImageBuffer const& image, core::IntRect const& corner) {
  core::ImageBuffer copy = image;
  copy.desc.placement = placementOf(corner);
  return core::makeValue(value.type, std::move(copy));
}

struct Delivery {
  std::vector<core::Value> outputs;
  std::optional<core::IntRect> region;
};

}  // namespace

std::vector<std::uint64_t> evaluationOrder(GraphSnapshot const& snapshot, std::vector<std::uint64_t> const& targets) {
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint64_t> order;
  for (std::uint64_t t : targets) visit(snapshot, t, visited, order, false, 0);
  return order;
}

core::IntRect scaledRequestRegion(core::IntRect const& region, std::int32_t padding, float scale) {
  if (region.empty()) return {};
  const std::int64_t x0 = truncateToInt32(scale * static_cast<float>(region.x));
  const std::int64_t y0 = truncateToInt32(scale * static_cast<float>(region.y));
  std::int64_t w = truncateToInt32(scale * static_cast<float>(static_cast<std::int64_t>(region.x) + region.width)) - x0;
  std::int64_t h = truncateToInt32(scale * static_cast<float>(static_cast<std::int64_t>(region.y) + region.height)) - y0;
  w = std::max<std::int64_t>(w, 0);
  h = std::max<std::int64_t>(h, 0);
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  if (w < 1 || h < 1) return {clamp32(x0), clamp32(y0), clamp32(w), clamp32(h)};
  const std::int64_t p = truncateToInt32(scale * static_cast<float>(padding));
  const std::int64_t W = w + 2 * p;
  const std::int64_t H = h + 2 * p;
  if (W < 1 || H < 1) return {};
  return alignToTileGrid({clamp32(x0 - p), clamp32(y0 - p), clamp32(W), clamp32(H)});
}

std::unordered_map<std::uint64_t, core::IntRect> planRegions(GraphSnapshot const& snapshot,
                                                             std::vector<std::uint64_t> const& targets,
                                                             core::IntRect const& scaledRegion, float scale,
                                                             core::TypeId imageType) {
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint64_t> upstream;
  for (std::uint64_t t : targets) visit(snapshot, t, visited, upstream, true, imageType);

  std::unordered_map<std::uint64_t, core::IntRect> requested;
  for (std::uint64_t t : targets) requested.try_emplace(t, scaledRegion);
  std::unordered_set<std::uint64_t> blocked;
  std::unordered_map<std::uint64_t, core::IntRect> plan;

  for (auto it = upstream.rbegin(); it != upstream.rend(); ++it) {
    const std::uint64_t n = *it;
    SnapshotNode const* record = snapshot.findNode(n);
    if (record == nullptr || !record->descriptor || !record->node) continue;
    runtime::NodeDescriptor const& d = *record->descriptor;
    auto imageSources = [&](auto&& each) {
      for (std::size_t i = 0; i < d.inputs.size(); ++i) {
        if (d.inputs[i].type != imageType) continue;
        if (Connection const* c = firstConnectionInto(snapshot, n, i)) each(c->srcNode);
      }
    };
    auto blockSources = [&] { imageSources([&](std::uint64_t s) { blocked.insert(s); }); };

    const auto req = requested.find(n);
    if (blocked.count(n) != 0 || req == requested.end() ||
        (d.flags & runtime::NodeFlags::NeedsWholeImage) != 0) {
      blockSources();
      continue;
    }
    std::optional<int> margin;
    {
      const std::vector<runtime::ParamValue> params = clampedParamValues(d, record->params);
      std::unique_lock<std::mutex> lock;
      if (record->mutex) lock = std::unique_lock<std::mutex>(*record->mutex);
      margin = record->node->margin(runtime::ParamView{&d, &params, scale});
    }
    if (!margin) {
      blockSources();
      continue;
    }
    core::IntRect r = req->second;
    if (!r.empty()) {
      const std::int64_t m = *margin;
      const std::int64_t W = static_cast<std::int64_t>(r.width) + 2 * m;
      const std::int64_t H = static_cast<std::int64_t>(r.height) + 2 * m;
      if (W >= 1 && H >= 1 && W <= INT32_MAX && H <= INT32_MAX) {
        r = {static_cast<std::int32_t>(std::clamp<std::int64_t>(r.x - m, INT32_MIN, INT32_MAX)),
             static_cast<std::int32_t>(std::clamp<std::int64_t>(r.y - m, INT32_MIN, INT32_MAX)),
             static_cast<std::int32_t>(W), static_cast<std::int32_t>(H)};
      } else {
        r = {};
      }
    }
    plan[n] = r;
    imageSources([&](std::uint64_t s) {
      if (blocked.count(s) != 0) return;
      auto [e, inserted] = requested.try_emplace(s, r);
      if (inserted) return;
      core::IntRect& have = e->second;
      if (have.empty()) {
        have = r;
      } else if (!r.empty()) {
        have = boundingRect(have, r);
      }
    });
  }
  return plan;
}

EvalResult Evaluator::Impl::evaluate(EvalRequest const& request, std::atomic<bool> const* cancel) const {
  return evaluateRequest(request, cancel, nullptr);
}

EvalResult Evaluator::Impl::evaluate(EvalRequest&& request, std::atomic<bool> const* cancel) const {
  std::unordered_map<std::uint64_t, core::Value> injected = std::move(request.injectedOutputs);
  request.injectedOutputs.clear();
  return evaluateRequest(request, cancel, &injected);
}

EvalResult Evaluator::Impl::evaluateRequest(EvalRequest const& request, std::atomic<bool> const* cancel,
                                            std::unordered_map<std::uint64_t, core::Value>* handedOver) const {
  GraphSnapshot const& snapshot = *request.snapshot;
  const core::TypeId imageType = types != nullptr ? types->findByName("image").id : 0;

  std::optional<core::IntRect> scaledRegion;
  std::unordered_map<std::uint64_t, core::IntRect> regionPlan;
  if (request.region) {
    scaledRegion = scaledRequestRegion(*request.region, request.regionPadding, request.renderScale);
    regionPlan = planRegions(snapshot, request.targets, *scaledRegion, request.renderScale, imageType);
  }

  auto run = std::make_shared<Run>();
  run->snapshot = &snapshot;
  run->fullResolution = request.fullResolution;
  run->renderScale = request.renderScale;
  run->cancel = cancel;
  run->types = types;
  run->pool = pool;
  run->cache = cache;
  run->jobs = jobs;
  run->gpu = gpu;
  if (handedOver != nullptr) {
    run->ownedInjected = std::move(*handedOver);
    run->injectedOutputs = &run->ownedInjected;
  } else {
    run->injectedOutputs = &request.injectedOutputs;
  }
  run->regionPlan = request.region ? &regionPlan : nullptr;
  run->imageType = imageType;
  run->patchDocument = request.patchDocument;
  run->hostMask = request.hostMask;
  run->progress = request.progress;

  const std::vector<std::uint64_t> needed = evaluationOrder(snapshot, request.targets);
  run->planReleases(snapshot, needed, request.targets);
  const std::unordered_set<std::uint64_t> targetSet(request.targets.begin(), request.targets.end());
  std::mutex deliveredMutex;
  std::unordered_map<std::uint64_t, std::optional<Delivery>> delivered;

  auto deliver = [&](std::uint64_t node) {
    Delivery out;
    if (std::vector<core::Value> const* stored = run->outputsOf(node)) out.outputs = *stored;
    const std::optional<core::IntRect> extent = run->extentOf(node);
    const bool planned = request.region && regionPlan.count(node) != 0;
    const bool needsCrop = planned && extent && !(*extent == overlapOrZero(*scaledRegion, *extent));
    for (core::Value& v : out.outputs) {
      core::GpuImage const* gpuImage = v.getIf<core::GpuImage>();
      if (gpuImage == nullptr) continue;
      const bool keep = !needsCrop && request.allowGpuOutputs != 0 &&
                        (request.keepGpuOutputsUnread != 0 || gpuImage->materialize());
      if (!keep) v = cpuCopyThroughRun(*run, node, v);
    }
    if (!extent) return out;
    const core::IntRect rect = planned ? overlapOrZero(*scaledRegion, *extent) : *extent;
    for (core::Value& v : out.outputs) {
      core::ImageBuffer const* image = v.getIf<core::ImageBuffer>();
      if (image == nullptr || !isValidImageBuffer(*image)) continue;
      if (rect == *extent) {
        v = placed(v, *image, *extent);
        continue;
      }
      std::optional<core::IntRect> cropped;
      const core::Value part = cropImageValueToRegion(v, rect, *extent, &cropped);
      core::ImageBuffer const* partImage = part.getIf<core::ImageBuffer>();
      if (cropped && partImage != nullptr && isValidImageBuffer(*partImage)) {
        v = placed(part, *partImage, *cropped);
      } else {
        v = placed(v, *image, *extent);
      }
    }
    out.region = rect;
    return out;
  };

  auto resultHook = [&](std::uint64_t node) {
    if (!request.onNodeResult || targetSet.count(node) == 0 || run->isStopped()) return;
    NodeResult result;
    result.nodeId = node;
    const bool failed = run->hasError(node);
    if (failed) {
      result.error = run->errorOf(node);
    } else {
      if (run->outputsOf(node) == nullptr) return;
      Delivery d = deliver(node);
      result.outputs = std::move(d.outputs);
      result.region = d.region;
    }
    {
      std::lock_guard<std::mutex> lock(deliveredMutex);
      if (delivered.count(node) != 0) return;
      if (failed) {
        delivered.emplace(node, std::nullopt);
      } else {
        delivered.emplace(node, Delivery{result.outputs, result.region});
      }
    }
    result.warnings = run->warningsOf(node);
    request.onNodeResult(result);
  };

  bool ranInParallel = false;
  const int maxParallel = maxParallelNodes();
  if (jobs != nullptr && maxParallel >= 2) {
    ActiveGraph graph = buildActiveGraph(snapshot, needed);
    if (graph.maxWidth > 1) {
      ranInParallel = true;
      std::function<void(std::uint64_t)> hook;
      if (request.onNodeResult) hook = resultHook;
      runNodesInParallel(run, std::move(graph), *jobs, maxParallel, std::move(hook));
    }
  }
  if (!ranInParallel) {
    std::vector<std::uint64_t> order = request.targets;
    if (request.onNodeResult && order.size() >= 2) {
      std::unordered_map<std::uint64_t, std::size_t> closure;
      for (std::uint64_t t : order) closure[t] = evaluationOrder(snapshot, {t}).size();
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint64_t a, std::uint64_t b) { return closure[a] < closure[b]; });
    }
    for (std::uint64_t t : order) {
      evaluateNode(*run, t);
      if (run->isStopped()) break;
      resultHook(t);
    }
  }

  EvalResult result;
  std::vector<NodeTiming> timings = run->takeTimings();
  std::sort(timings.begin(), timings.end(),
            [](NodeTiming const& a, NodeTiming const& b) { return a.nodeId < b.nodeId; });
  result.timings = std::move(timings);
  result.warnings = run->takeWarnings();
  if (run->isStopped()) {
    result.status = run->status();
    result.message = run->message();
    return result;
  }
  for (std::uint64_t t : request.targets) {
    if (run->hasError(t)) {
      result.nodeErrors.try_emplace(t, run->errorOf(t));
      continue;
    }
    if (result.outputs.count(t) != 0 || run->outputsOf(t) == nullptr) continue;
    std::optional<Delivery> early;
    {
      std::lock_guard<std::mutex> lock(deliveredMutex);
      if (const auto it = delivered.find(t); it != delivered.end()) early = it->second;
    }
    Delivery d = early ? std::move(*early) : deliver(t);
    if (d.region) result.regions.try_emplace(t, *d.region);
    result.outputs.try_emplace(t, std::move(d.outputs));
  }
  if (!result.nodeErrors.empty()) {
    result.status = 2;
    for (std::uint64_t t : request.targets) {
      if (const auto it = result.nodeErrors.find(t); it != result.nodeErrors.end()) {
        result.message = it->second;
        break;
      }
    }
  }
  return result;
}

}  // namespace velto::engine
