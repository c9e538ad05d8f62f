/*
 * Computes the outputs of one graph node within a run, keeping results and errors in the Run.
 * evaluateNode answers from the run where it can; otherwise evaluateThroughUpstream walks the
 * sources on a heap stack and hands each node to evaluateNodeItself once its sources are done.
 * That function gathers and converts inputs, crops them to a planned region, clamps parameters,
 * asks the cache and, on a miss, runs the node, then checks and stores its outputs. The cache key
 * is composed only after cropping and clamping, because it must describe what the node will read.
 * The LUT-bake callback is process-wide state behind a mutex.
 */
#include "engine/eval_node.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/gpu_image.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/type_registry.h"
#include "engine/eval_run.h"
#include "engine/graph_snapshot.h"
#include "engine/node_eval_context.h"
#include "engine/regions.h"
#include "engine/result_cache.h"
#include "runtime/gpu_backend.h"
#include "runtime/node.h"

namespace velto::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds, rounded down: 1999 ns gives 1. A zero or negative span gives 0, so the
// unsigned result cannot wrap.
std::uint64_t microsBetween(Clock::time_point from, Clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) / 1000u : 0u;
}

// A function-local static is built on first use, so an evaluator can be installed even from
// another file's static initialiser.
std::mutex& lutBakeMutex() {
  static std::mutex m;
  return m;
}

LutBakeNodeEvaluator& lutBakeSlot() {
  static LutBakeNodeEvaluator slot;
  return slot;
}

// Returns a copy so that the lock is released before the bake runs. A bake is long and evaluates
// upstream nodes, which may themselves be LUT-bake nodes; holding this non-recursive mutex across
// it would deadlock on the inner lookup.
LutBakeNodeEvaluator currentLutBakeEvaluator() {
  std::lock_guard<std::mutex> lock(lutBakeMutex());
  return lutBakeSlot();
}

// What arrived at one input or parameter. `present` tells an unconnected port from a connected one
// that carries an empty value; the cache key keeps the two apart as well.
struct Slot {
  bool present = false;
  core::Value value;
  std::uint64_t sourceNode = 0;
};

enum class Gathered { Ok, Failed };

// The source's output at the connection's port, evaluating the source first.
// On failure the node has an error, or the run is stopped.
Gathered gatherSource(Run& run, std::uint64_t node, std::string const& what, Connection const& c, Slot& slot) {
  // When called from evaluateNodeItself during a walk, the source has normally been evaluated
  // already, so this returns its stored outputs and does not recurse deeply.
  std::vector<core::Value> const* outputs = evaluateNode(run, c.srcNode);
  if (outputs == nullptr) {
    // The source's error is copied onto this node, so a failure travels down the chain to the
    // target. A stopped run carries its own reason, and no node error is added.
    if (!run.isStopped()) run.setNodeError(node, run.errorOf(c.srcNode));
    return Gathered::Failed;
  }
  if (c.srcPort >= outputs->size()) {
    // An injected node carries only output 0.
    run.setNodeError(node, what + " has no value at the connected output");
    return Gathered::Failed;
  }
  slot.present = true;
  slot.value = (*outputs)[c.srcPort];
  slot.sourceNode = c.srcNode;
  return Gathered::Ok;
}

// Ends a node's evaluation with its End phase, also when the node threw. A
// throwing callback must not take the process down from here.
struct EndPhaseReport {
  // A null pointer or an empty callback reports nothing.
  ProgressCallback const* progress = nullptr;
  std::uint64_t node = 0;
  ~EndPhaseReport() {
    if (progress == nullptr || !*progress) return;
    try {
      (*progress)(node, NodeEvalPhase::End);
    } catch (...) {
    }
  }
};

// Null both for an absent bound and for one that holds another alternative, so an integer bound on
// a Float parameter does not limit it. The pointer refers into `v` and lives no longer than it.
double const* heldDouble(std::optional<runtime::ParamValue> const& v) {
  return v ? std::get_if<double>(&*v) : nullptr;
}
long long const* heldInteger(std::optional<runtime::ParamValue> const& v) {
  return v ? std::get_if<long long>(&*v) : nullptr;
}


// Derives a GPU image's hash from the node's cache key and the output index, without reading
// pixels back. The index keeps two outputs of one node apart. A result of 0 is replaced, because 0
// is the hash of an empty value.
std::uint64_t presetGpuHash(std::uint64_t key, std::size_t index) {
  core::Fnv1a64 h;
  h.mixWord(key);
  h.mixWord(static_cast<std::uint64_t>(index));
  h.updateSized("gpu-image");
  return h.value() == 0 ? core::kHashOfZero : h.value();
}

// Adds one estimate per value, so an object shared by two outputs counts twice.
std::uint64_t sumEstimatedBytes(std::vector<core::Value> const& values) {
  std::uint64_t bytes = 0;
  for (core::Value const& v : values) bytes += estimateValueBytes(v.holder.get());
  return bytes;
}

// `slots` must be at least as long as `values`. The hashes come from `values`, the converted and
// perhaps cropped inputs; the slots give only the connected flag, since their own values may have
// been moved out.
std::vector<CacheKeyInput> keyInputs(std::vector<Slot> const& slots, std::vector<core::Value> const& values) {
  std::vector<CacheKeyInput> inputs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    inputs[i].present = slots[i].present;
    inputs[i].hash = values[i].hash();
  }
  return inputs;
}

}  // namespace

Connection const* firstConnectionInto(GraphSnapshot const& snapshot, std::uint64_t node, std::uint64_t index) {
  return snapshot.firstConnectionInto(node, index);
}

void setLutBakeNodeEvaluator(LutBakeNodeEvaluator evaluator) {
  std::lock_guard<std::mutex> lock(lutBakeMutex());
  lutBakeSlot() = std::move(evaluator);
}

// The order of the steps is part of the key: moving, adding or dropping one changes the keys, and
// results stored under the old ones are no longer found.
std::uint64_t composeCacheKey(std::uint64_t descriptorHash, std::uint64_t cacheSalt, std::uint64_t fileStamp,
                              std::uint64_t paramsHash, std::uint32_t fullResolution, float renderScale,
                              std::vector<CacheKeyInput> const& inputs) {
  std::uint64_t k = core::kFnvOffsetBasis;
  k = core::fnvStep(k, descriptorHash);
  k = core::fnvStep(k, cacheSalt);
  k = core::fnvStep(k, fileStamp);
  k = core::fnvStep(k, paramsHash);
  // The scale enters by its bit pattern, lowest byte first: 0.5f is 0x3F000000 and feeds 00, 00,
  // 00, 3F. Scales that differ in a single bit therefore feed different bytes.
  const std::uint32_t scaleBits = std::bit_cast<std::uint32_t>(renderScale);
  for (int i = 0; i < 4; ++i) k = core::fnvStep(k, (fullResolution >> (8 * i)) & 0xffu);
  for (int i = 0; i < 4; ++i) k = core::fnvStep(k, (scaleBits >> (8 * i)) & 0xffu);
  k = core::fnvStep(k, static_cast<std::uint64_t>(inputs.size()));
  for (CacheKeyInput const& in : inputs) {
    // An unconnected input and a connected empty value both have hash 0; this flag separates them.
    k = core::fnvStep(k, in.present ? 1u : 0u);
    k = core::fnvStep(k, in.hash);
  }
  return k;
}

// A value of an unexpected type does not fall back to `stored` but to a neutral value of the kind:
// zero, false, opaque black, the identity curve or an empty string.
runtime::ParamValue paramFromValue(runtime::ParamSpec const& spec, core::Value const& value,
                                   runtime::ParamValue const& stored) {
  using runtime::ParamKind;
  switch (spec.kind) {
    case ParamKind::Float: {
      double const* d = value.getIf<double>();
      // The fallback 0.0 is clamped too, so with a minimum of 1.0 the node reads 1.0.
      return clampParamValue(spec, d != nullptr ? *d : 0.0);
    }
    case ParamKind::Int:
    case ParamKind::Enum: {
      long long const* i = value.getIf<long long>();
      return clampParamValue(spec, i != nullptr ? *i : 0LL);
    }
    case ParamKind::Bool: {
      bool const* b = value.getIf<bool>();
      return b != nullptr && *b;
    }
    case ParamKind::Color: {
      core::Color const* c = value.getIf<core::Color>();
      core::Color color = c != nullptr ? *c : core::Color{0.0f, 0.0f, 0.0f, 1.0f};
      // Connected colours arrive linear, while such a parameter holds encoded channels: a linear
      // 0.5 becomes 0.735357. Alpha is not a colour channel and stays as it is.
      if (spec.srgbColor) {
        color.r = encodeSrgbChannel(color.r);
        color.g = encodeSrgbChannel(color.g);
        color.b = encodeSrgbChannel(color.b);
      }
      return color;
    }
    case ParamKind::Curve: {
      core::Curve const* curve = value.getIf<core::Curve>();
      if (curve != nullptr) {
        // Only the points are taken over; whatever else a Curve holds starts from its default.
        core::Curve copy;
        copy.points = curve->points;
        return copy;
      }
      core::Curve identity;
      identity.points = {{0.0f, 0.0f}, {1.0f, 1.0f}};
      return identity;
    }
    case ParamKind::String: {
      std::string const* s = value.getString();
      return s != nullptr ? *s : std::string();
    }
    case ParamKind::File:
    default:
      return stored;
  }
}

std::uint64_t fileParamsStamp(runtime::NodeDescriptor const& descriptor,
                              std::vector<runtime::ParamValue> const& params) {
  std::uint64_t f = 0;
  // The two lists may differ in length; only parameters that have both a spec and a value are
  // looked at.
  const std::size_t n = std::min(descriptor.params.size(), params.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (descriptor.params[j].kind != runtime::ParamKind::File) continue;
    std::string const* path = std::get_if<std::string>(&params[j]);
    if (path == nullptr || path->empty()) continue;
    // Mixing a non-zero constant first makes even parameter 0 count, since an FNV step of 0 into a
    // zero state stays 0. The index then ties the stamp to the position, so two file parameters
    // that swap their files give another stamp. With no path set the stamp stays 0.
    f = core::fnvStep(f, core::kFnvOffsetBasis);
    f = core::fnvStep(f, static_cast<std::uint64_t>(j));
    f = core::mixFileState(f, *path);
  }
  return f;
}

// Expects clamped parameters and converted inputs, and must run before fileParamsStamp and
// cacheSaltFor, which may already look at the files. Parameters are checked before inputs, and the
// first refusal wins.
std::optional<std::string> pathRefusal(runtime::NodeDescriptor const& descriptor,
                                       std::vector<runtime::ParamValue> const& params,
                                       std::vector<core::Value> const& inputs) {
  const std::size_t paramCount = std::min(descriptor.params.size(), params.size());
  for (std::size_t j = 0; j < paramCount; ++j) {
    if (!runtime::namesPath(descriptor.params[j])) continue;
    if (std::string const* path = std::get_if<std::string>(&params[j])) {
      if (std::optional<std::string> refusal = core::nulByteRefusal(*path)) return refusal;
    }
  }
  const std::size_t inputCount = std::min(descriptor.inputs.size(), inputs.size());
  for (std::size_t i = 0; i < inputCount; ++i) {
    if (!runtime::takesPath(descriptor.inputs[i])) continue;
    // An unconnected input or one that holds no string gives null here and is passed over.
    if (std::string const* path = inputs[i].getString()) {
      if (std::optional<std::string> refusal = core::nulByteRefusal(*path)) return refusal;
    }
  }
  return std::nullopt;
}

// Must be asked before clamping, which replaces the NaN and leaves nothing to detect.
bool isNanFloatParam(runtime::ParamSpec const& spec, runtime::ParamValue const& value) {
  double const* v = std::get_if<double>(&value);
  return spec.kind == runtime::ParamKind::Float && v != nullptr && std::isnan(*v);
}

std::string nanParamWarning(runtime::NodeDescriptor const& descriptor, runtime::ParamSpec const& spec) {
  return descriptor.typeId + ": parameter '" + spec.key + "' is not a number; its default is used";
}

// The result is as long as `values`; entries beyond the descriptor's parameters are copied
// unclamped.
std::vector<runtime::ParamValue> clampedParamValues(runtime::NodeDescriptor const& descriptor,
                                                    std::vector<runtime::ParamValue> const& values) {
  std::vector<runtime::ParamValue> clamped = values;
  const std::size_t n = std::min(descriptor.params.size(), clamped.size());
  for (std::size_t j = 0; j < n; ++j) clamped[j] = clampParamValue(descriptor.params[j], std::move(clamped[j]));
  return clamped;
}

// The upper bound is applied last and wins if the bounds cross: with min 5 and max 3, a value of 4
// goes to 5 and then to 3. A value whose alternative does not fit the kind passes unchanged.
runtime::ParamValue clampParamValue(runtime::ParamSpec const& spec, runtime::ParamValue value) {
  using runtime::ParamKind;
  if (spec.kind == ParamKind::Float) {
    if (double* v = std::get_if<double>(&value)) {
      // NaN has to be handled before the bounds, because both comparisons below are false for it.
      // The replacement then goes through the bounds as well: a default of 12 with a maximum of 10
      // reads as 10.
      if (std::isnan(*v)) {
        // The default, unless it is no number either: then the lower bound, or 0.
        double const* fallback = std::get_if<double>(&spec.defaultValue);
        if (fallback == nullptr || std::isnan(*fallback)) fallback = heldDouble(spec.min);
        *v = fallback != nullptr && !std::isnan(*fallback) ? *fallback : 0.0;
      }
      if (double const* lo = heldDouble(spec.min); lo != nullptr && *v < *lo) *v = *lo;
      if (double const* hi = heldDouble(spec.max); hi != nullptr && *v > *hi) *v = *hi;
    }
  } else if (spec.kind == ParamKind::Int) {
    if (long long* v = std::get_if<long long>(&value)) {
      if (long long const* lo = heldInteger(spec.min); lo != nullptr && *v < *lo) *v = *lo;
      if (long long const* hi = heldInteger(spec.max); hi != nullptr && *v > *hi) *v = *hi;
    }
  } else if (spec.kind == ParamKind::Enum) {
    if (long long* v = std::get_if<long long>(&value)) {
      // Three labels give a last index of 2, so 7 becomes 2 and -1 becomes 0. With one label or
      // none the only index is 0.
      const long long last =
          spec.enumLabels.size() > 1 ? static_cast<long long>(spec.enumLabels.size()) - 1 : 0;
      if (*v > last) *v = last;
      if (*v < 0) *v = 0;
    }
  }
  return value;
}

// Negative input is encoded by its magnitude and given its sign back, so -0.5 gives -0.735357 and
// pow never gets a negative base. Rounding is done in double, before narrowing to float.
float encodeSrgbChannel(float linear) {
  auto encode = [](double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; };
  const double c = static_cast<double>(linear);
  const double encoded = c < 0.0 ? -encode(-c) : encode(c);
  return static_cast<float>(std::round(encoded * 1000000.0) / 1000000.0);
}

namespace {

// The node's record when evaluating it walks its inputs and parameters; null
// when its evaluation reads no upstream node (finished, injected, cancelled,
// unknown or LUT-bake nodes, or a stopped run).
SnapshotNode const* walksUpstream(Run& run, std::uint64_t n) {
  // These tests mirror the early exits of evaluateNodeItself. If one were added there but not
  // here, the walk would evaluate upstream nodes that the node itself never asks for.
  if (run.isStopped() || run.outputsOf(n) != nullptr || run.hasError(n)) return nullptr;
  if (run.injectedOutputs != nullptr && run.injectedOutputs->count(n) != 0) return nullptr;
  if (run.cancel != nullptr && run.cancel->load()) return nullptr;
  SnapshotNode const* record = run.snapshot->findNode(n);
  if (record == nullptr || !record->descriptor || !record->node) return nullptr;
  // The baker handles the upstream graph of such a node itself, so the walk must not evaluate it
  // beforehand.
  if ((record->descriptor->flags & runtime::NodeFlags::LutBake) != 0) return nullptr;
  return record;
}

// Whether the node's own evaluation goes on past a source: it stops at one
// that failed, whose run stopped, or that lacks the connected output.
bool sourceServes(Run& run, Connection const& c) {
  std::vector<core::Value> const* outputs = run.outputsOf(c.srcNode);
  return outputs != nullptr && c.srcPort < outputs->size();
}

// Declared ahead because the two functions depend on each other: the walk calls this one, which
// comes back to the walk through gatherSource and evaluateNode.
std::vector<core::Value> const* evaluateNodeItself(Run& run, std::uint64_t n);

// Evaluates the nodes upstream of `target` in exactly the order, and with
// exactly the early stops, of the node evaluation's own recursion, but on an
// explicit stack: a patch with a chain of thousands of nodes must not overflow
// the thread's stack. The target itself is evaluated last.
std::vector<core::Value> const* evaluateThroughUpstream(Run& run, std::uint64_t target) {
  // One node whose sources are still being visited. `next` lets the scan resume where it left off
  // after a source has been walked, and `handedDown` makes it check that source first. For a chain
  // A to B to C, the stack grows as C, B, A, and evaluation then runs A, B, C.
  struct Frame {
    std::uint64_t node;
    SnapshotNode const* record;
    std::size_t next;                 // next destination index to look at
    Connection const* handedDown;     // the connection whose source was walked last
  };
  std::vector<Frame> stack;
  // A target that reads no upstream node leaves the stack empty and goes straight to the last
  // line. The walk needs an acyclic graph, since a node on the stack still counts as unfinished.
  if (SnapshotNode const* record = walksUpstream(run, target)) stack.push_back({target, record, 0, nullptr});
  while (!stack.empty()) {
    // The frame is addressed by index, as push_back may move the frames and leave a reference
    // dangling.
    const std::size_t top = stack.size() - 1;
    runtime::NodeDescriptor const& d = *stack[top].record->descriptor;
    const std::size_t inputCount = d.inputs.size();
    // Destination indices run over the inputs and then the parameters, with the same counts as in
    // evaluateNodeItself, so both visit the same connections in the same order.
    const std::size_t slotCount = inputCount + std::min(d.params.size(), stack[top].record->params.size());
    // Back from a walked source: if it failed, the node's own evaluation would end at this
    // connection, so its later sources must not be evaluated either.
    bool stop = stack[top].handedDown != nullptr && !sourceServes(run, *stack[top].handedDown);
    stack[top].handedDown = nullptr;
    std::optional<Frame> descend;
    while (!stop && stack[top].next < slotCount) {
      // Advanced before descending, so the same connection is not walked again on return.
      const std::size_t index = stack[top].next++;
      Connection const* c = firstConnectionInto(*run.snapshot, stack[top].node, index);
      if (c == nullptr) {
        // An unconnected required input ends the node with an error, so nothing after it is
        // evaluated. Unconnected parameters and optional inputs are simply passed over.
        stop = index < inputCount && !d.inputs[index].optional;
        continue;
      }
      if (SnapshotNode const* record = walksUpstream(run, c->srcNode)) {
        stack[top].handedDown = c;
        descend = Frame{c->srcNode, record, 0, nullptr};
        break;
      }
      // A source that needs no walk is settled at once: finished ones return their stored outputs,
      // injected ones are stored, and LUT-bake ones are baked.
      evaluateNodeItself(run, c->srcNode);
      stop = !sourceServes(run, *c);
    }
    if (descend) {
      stack.push_back(*descend);
      continue;
    }
    // The node is evaluated even after an early stop, because that call is what records its error.
    // The id is copied out first, since the pop destroys the frame.
    const std::uint64_t node = stack[top].node;
    stack.pop_back();
    evaluateNodeItself(run, node);
  }
  // For a target that was on the stack this returns what the loop has already stored, or null if
  // it failed. For other targets it does the work itself.
  return evaluateNodeItself(run, target);
}

}  // namespace

std::vector<core::Value> const* evaluateNode(Run& run, std::uint64_t n) {
  // A stopped run gives null even for a node that has finished outputs.
  if (run.isStopped()) return nullptr;
  if (std::vector<core::Value> const* done = run.outputsOf(n)) return done;
  if (run.hasError(n)) return nullptr;
  return evaluateThroughUpstream(run, n);
}

namespace {

// Stores a node's outputs once it has read its inputs, which may be the last
// reading of some of them.
std::vector<core::Value> const* storeAndRelease(Run& run, std::uint64_t n, std::vector<core::Value> outputs) {
  // The outputs are stored before the node is reported as done with its inputs. Injected nodes
  // bypass this helper, as they read no inputs.
  std::vector<core::Value> const* stored = run.storeOutputs(n, std::move(outputs));
  run.readersDone(n);
  return stored;
}

std::vector<core::Value> const* evaluateNodeItself(Run& run, std::uint64_t n) {
  // Repeated from evaluateNode because the walk calls this function directly, also for nodes that
  // are already finished or failed.
  if (run.isStopped()) return nullptr;
  if (std::vector<core::Value> const* done = run.outputsOf(n)) return done;
  if (run.hasError(n)) return nullptr;

  if (run.injectedOutputs != nullptr) {
    const auto it = run.injectedOutputs->find(n);
    // Tested before cancellation and before the snapshot lookup, so an injected value is served
    // without the node's record being consulted.
    if (it != run.injectedOutputs->end()) {
      std::vector<core::Value> outputs{run.takeInjected(n)};
      run.recordExtent(n, outputs, nullptr);
      return run.storeOutputs(n, std::move(outputs));
    }
  }

  if (run.cancel != nullptr && run.cancel->load()) {
    // Cancelling stops the whole run and puts no error on this node, so callers test isStopped
    // before they copy an error.
    run.fail(1, std::string());
    return nullptr;
  }

  SnapshotNode const* record = run.snapshot->findNode(n);
  if (record == nullptr || !record->descriptor || !record->node) {
    run.setNodeError(n, "evaluate: unknown target node id");
    return nullptr;
  }
  runtime::NodeDescriptor const& d = *record->descriptor;

  if ((d.flags & runtime::NodeFlags::LutBake) != 0) {
    const LutBakeNodeEvaluator bake = currentLutBakeEvaluator();
    if (!bake) {
      run.setNodeError(n, d.typeId + ": LUT baking is not available");
      return nullptr;
    }
    // The baker gets the stored parameters unclamped, and its result is returned directly: the
    // caching, timing, progress and output checks below do not apply to such nodes.
    return bake(run, n, d, record->params);
  }

  GraphSnapshot const& snapshot = *run.snapshot;
  const std::size_t inputCount = d.inputs.size();
  const std::size_t paramCount = std::min(d.params.size(), record->params.size());

  // Inputs, then connected parameters; upstream nodes are evaluated on the way.
  std::vector<Slot> inputSlots(inputCount);
  for (std::size_t i = 0; i < inputCount; ++i) {
    if (Connection const* c = firstConnectionInto(snapshot, n, i)) {
      const std::string what = d.typeId + ": input '" + d.inputs[i].name + "'";
      if (gatherSource(run, n, what, *c, inputSlots[i]) != Gathered::Ok) return nullptr;
    } else if (!d.inputs[i].optional) {
      run.setNodeError(n, d.typeId + ": required input '" + d.inputs[i].name + "' is not connected");
      return nullptr;
    }
  }
  std::vector<Slot> paramSlots(paramCount);
  for (std::size_t j = 0; j < paramCount; ++j) {
    // Parameters follow the inputs in the destination numbering: on a node with 2 inputs,
    // parameter 0 is index 2.
    if (Connection const* c = firstConnectionInto(snapshot, n, inputCount + j)) {
      const std::string what = d.typeId + ": parameter '" + d.params[j].key + "'";
      if (gatherSource(run, n, what, *c, paramSlots[j]) != Gathered::Ok) return nullptr;
    }
  }

  // Taken after the sources are done, so their time is not charged to this node.
  const Clock::time_point t0 = Clock::now();

  std::vector<core::Value> inputValues(inputCount);
  std::vector<std::uint64_t> sourceIds(inputCount, 0);
  for (std::size_t i = 0; i < inputCount; ++i) {
    Slot const& slot = inputSlots[i];
    if (!slot.present) continue;
    sourceIds[i] = slot.sourceNode;
    const core::TypeId want = d.inputs[i].type;
    // The move empties the slot's value; from here on only the slot's `present` flag is read.
    if (slot.value.type.id == want) {
      inputValues[i] = std::move(inputSlots[i].value);
      continue;
    }
    // The graph admits only convertible connections, but a replaced descriptor
    // or an injected value can still bring a type without a converter.
    core::ValueConverter const* convert = run.types->findConverter(slot.value.type.id, want);
    if (convert == nullptr || !*convert) {
      run.setNodeError(n, d.typeId + ": input '" + d.inputs[i].name + "' receives a type it cannot convert");
      return nullptr;
    }
    inputValues[i] = (*convert)(slot.value);
  }
  // What only this node still reads is now held by its inputs alone.
  run.handOverLastReads(n);

  // GPU route (dormant here: no backend is ever set). With a region, the GPU
  // takes the inputs uncropped when they all cover the need with one extent,
  // or, when allowed, after cropping.
  const bool planned = run.regionPlan != nullptr && run.regionPlan->count(n) != 0;
  enum class GpuRoute { None, Whole, AfterCrop };
  GpuRoute gpuRoute = GpuRoute::None;
  std::optional<core::IntRect> sharedExtent;
  if (run.gpu != nullptr && record->node->supportsGpu() && run.gpu->isAvailable() &&
      run.gpu->supportsNode(d.typeId)) {
    if (!planned) {
      gpuRoute = GpuRoute::Whole;
    } else {
      const core::IntRect need = run.regionPlan->at(n);
      bool equalCovering = gpuRegionsEnabled();
      bool anyImage = false;
      for (std::size_t i = 0; i < inputCount && equalCovering; ++i) {
        if (!inputSlots[i].present || d.inputs[i].type != run.imageType) continue;
        const std::optional<core::IntRect> extent = run.extentOf(sourceIds[i]);
        // The whole-input route needs one extent that holds for all connected image inputs. An
        // unknown extent, one failing the cover test or one that differs from the first rules it
        // out.
        if (!extent || !covers(need, *extent) || (sharedExtent && !(*sharedExtent == *extent))) {
          equalCovering = false;
        } else {
          sharedExtent = extent;
          anyImage = true;
        }
      }
      // Without a connected image there is no shared extent to report, so the whole-input route is
      // not taken.
      if (equalCovering && anyImage) {
        gpuRoute = GpuRoute::Whole;
      } else if (gpuRegionsEnabled() && gpuRegionCropEnabled()) {
        gpuRoute = GpuRoute::AfterCrop;
        sharedExtent.reset();
      } else {
        sharedExtent.reset();
      }
    }
  }

  // Region of interest: crop image inputs to what this node must produce.
  std::optional<core::IntRect> nodeRegion;
  std::vector<core::Value> uncroppedInputs;
  if (planned) {
    // Kept from before cropping, for the second lookup below, which asks for the result computed
    // from whole images.
    uncroppedInputs = inputValues;
    if (gpuRoute == GpuRoute::Whole) {
      // The inputs stay uncropped on this route, so the outputs are recorded with the shared
      // extent and not with the smaller need.
      nodeRegion = sharedExtent;
    } else {
      const core::IntRect need = run.regionPlan->at(n);
      bool first = true;
      for (std::size_t i = 0; i < inputCount; ++i) {
        if (!inputSlots[i].present || d.inputs[i].type != run.imageType) continue;
        const std::optional<core::IntRect> extent = run.extentOf(sourceIds[i]);
        if (!extent) continue;
        std::optional<core::IntRect> rect;
        // A GPU image that passes the cover test is not cropped. With no GPU route it is read back
        // here, because the node will run on the CPU.
        if (inputValues[i].getIf<core::GpuImage>() != nullptr && covers(need, *extent)) {
          if (gpuRoute == GpuRoute::None) inputValues[i] = cpuCopyThroughRun(run, sourceIds[i], inputValues[i]);
        } else {
          inputValues[i] = cropAnyImageValueToRegion(inputValues[i], need, *extent, *run.pool, run.jobs, &rect);
        }
        // The first connected image input with a known extent decides the region recorded for the
        // outputs; later ones are cropped but do not change it.
        if (first) nodeRegion = rect ? *rect : *extent;
        first = false;
      }
    }
  }

  // Effective parameters. Connected values are converted to the kind's type and
  // clamped; every Float, Int and Enum value is then kept within its bounds.
  // The key hashes the stored values, so clamping a stored value changes no key.
  // A value that is not a number reads as the default, with a warning that
  // comes first in the node's list.
  std::vector<runtime::ParamValue> keyedParams = record->params;
  std::vector<std::string> engineWarnings;
  bool anyConnected = false;
  for (std::size_t j = 0; j < paramCount; ++j) {
    Slot const& slot = paramSlots[j];
    runtime::ParamSpec const& spec = d.params[j];
    // A stored NaN stays in the keyed values and is replaced only by clampedParamValues below. A
    // connected one is already replaced by paramFromValue.
    if (!slot.present) {
      if (isNanFloatParam(spec, keyedParams[j])) engineWarnings.push_back(nanParamWarning(d, spec));
      continue;
    }
    anyConnected = true;
    if (spec.kind == runtime::ParamKind::File) continue;  // not connectable; the value stays
    const core::TypeId want = runtime::paramKindValueType(spec.kind, *run.types);
    core::Value value = slot.value;
    if (value.type.id != want) {
      // A type id of 0 means the kind has no value type, so no converter is looked up and the
      // connection is refused.
      core::ValueConverter const* convert =
          want == 0 ? nullptr : run.types->findConverter(value.type.id, want);
      if (convert == nullptr || !*convert) {
        run.setNodeError(n, d.typeId + ": parameter '" + spec.key + "' receives a type it cannot convert");
        return nullptr;
      }
      value = (*convert)(value);
    }
    // Read from the value before paramFromValue turns the NaN into the default, or the warning
    // would be lost.
    double const* number = value.getIf<double>();
    if (spec.kind == runtime::ParamKind::Float && number != nullptr && std::isnan(*number)) {
      engineWarnings.push_back(nanParamWarning(d, spec));
    }
    keyedParams[j] = paramFromValue(spec, value, record->params[j]);
  }
  // Set now so that a cache hit, which returns before the node runs, still carries these warnings.
  // After a real evaluation they are set again together with the node's own.
  run.setWarnings(n, engineWarnings);
  const std::vector<runtime::ParamValue> effectiveParams = clampedParamValues(d, keyedParams);
  // Before the node or anything else looks at the file (its change stamp).
  if (std::optional<std::string> const refusal = pathRefusal(d, effectiveParams, inputValues)) {
    run.setNodeError(n, d.typeId + ": " + *refusal);
    return nullptr;
  }
  // The hash stored in the record holds only while no connection has replaced a parameter.
  const std::uint64_t paramsHash = anyConnected ? runtime::hashParamValues(keyedParams) : record->paramsHash;
  const std::uint64_t fileStamp = fileParamsStamp(d, effectiveParams);

  // Nodes with side effects or outside state must run each time, since a stored result would skip
  // the effect or miss a change that the key does not show.
  const bool cacheable =
      (d.flags & (runtime::NodeFlags::SideEffect | runtime::NodeFlags::DependsOnOutsideState)) == 0 &&
      run.cache != nullptr;
  std::uint64_t key = 0;
  Clock::time_point lookupEnd = Clock::now();
  if (cacheable) {
    std::uint64_t salt = 0;
    {
      std::unique_lock<std::mutex> lock;
      // The same lock guards evaluate below, so the node is not asked for its salt while another
      // thread evaluates it. It is released before the costly hashing.
      if (record->mutex) lock = std::unique_lock<std::mutex>(*record->mutex);
      salt = record->node->cacheSaltFor(runtime::ParamView{&d, &effectiveParams, run.renderScale}, inputValues);
    }
    const std::uint64_t descriptorHash = runtime::hashNodeDescriptor(d);
    // Inputs that arrived without their tile hashes (an injected image, a
    // result from the cache) are hashed on all workers, not in keyInputs.
    prewarmTileHashes(run.jobs, run.cancel, inputValues);
    key = composeCacheKey(descriptorHash, salt, fileStamp, paramsHash, run.fullResolution, run.renderScale,
                          keyInputs(inputSlots, inputValues));
    std::optional<std::vector<core::Value>> hit = run.cache->find(key);
    lookupEnd = Clock::now();
    if (hit) {
      // The evaluation time is 0 and the last field marks a cache hit.
      run.addTiming({n, microsBetween(t0, lookupEnd), 0, true});
      run.recordExtent(n, *hit, nodeRegion ? &*nodeRegion : nullptr);
      return storeAndRelease(run, n, std::move(*hit));
    }

    // A whole-image result already cached serves a region request.
    if (planned) {
      std::optional<core::IntRect> common;
      // Only inputs with one common, known extent qualify, because that extent is used below to
      // place the cached whole result when cropping it.
      bool usable = true;
      for (std::size_t i = 0; i < inputCount && usable; ++i) {
        if (!inputSlots[i].present || d.inputs[i].type != run.imageType) continue;
        const std::optional<core::IntRect> extent = run.extentOf(sourceIds[i]);
        if (!extent || (common && !(*common == *extent))) {
          usable = false;
        } else {
          common = extent;
        }
      }
      if (usable && common) {
        // Differs from `key` only in the input hashes, which here come from the uncropped images.
        const std::uint64_t wholeKey = composeCacheKey(descriptorHash, salt, fileStamp, paramsHash, run.fullResolution,
                                                       run.renderScale, keyInputs(inputSlots, uncroppedInputs));
        if (std::optional<std::vector<core::Value>> whole = run.cache->find(wholeKey)) {
          const core::IntRect need = run.regionPlan->at(n);
          std::optional<core::IntRect> firstCrop;
          bool first = true;
          std::vector<core::Value> cropped;
          cropped.reserve(whole->size());
          for (core::Value const& v : *whole) {
            std::optional<core::IntRect> rect;
            cropped.push_back(cropAnyImageValueToRegion(v, need, *common, *run.pool, run.jobs, &rect));
            // Only the first output's crop is recorded as the region, matching the single extent
            // kept per node.
            if (first) firstCrop = rect;
            first = false;
          }
          // Stored under the region's own key, so the next equal request hits directly. The
          // evaluation time is 0 because no node ran.
          run.cache->store(key, cropped, sumEstimatedBytes(cropped), 0, run.fullResolution == 0);
          run.addTiming({n, microsBetween(t0, Clock::now()), 0, true});
          run.recordExtent(n, cropped, firstCrop ? &*firstCrop : nullptr);
          return storeAndRelease(run, n, std::move(cropped));
        }
      }
    }
  }

  // Evaluation. A CPU evaluation sees GPU images only as read-back copies.
  auto readBackGpuInputs = [&] {
    for (std::size_t i = 0; i < inputCount; ++i) {
      if (inputValues[i].getIf<core::GpuImage>() != nullptr) {
        inputValues[i] = cpuCopyThroughRun(run, sourceIds[i], inputValues[i]);
      }
    }
  };
  if (gpuRoute == GpuRoute::None) readBackGpuInputs();
  std::vector<core::Value> outputs(d.outputs.size());
  // Tells an output the node set from one still at its default; checked after the evaluation.
  std::vector<bool> written(d.outputs.size(), false);
  // The context holds pointers to locals of this call, so it is valid only until the node returns.
  NodeEvalContext ctx;
  ctx.warnings = std::move(engineWarnings);
  ctx.inputs = &inputValues;
  ctx.descriptor = &d;
  ctx.params = &effectiveParams;
  ctx.fullResolutionFlag = run.fullResolution;
  ctx.scale = run.renderScale;
  ctx.cancel = run.cancel;
  ctx.pool = run.pool;
  ctx.typeRegistry = run.types;
  ctx.outputs = &outputs;
  ctx.written = &written;
  ctx.jobs = run.jobs;
  ctx.gpu = run.gpu;
  ctx.document = run.patchDocument.get();
  ctx.inputSources = &sourceIds;
  ctx.mask = run.hostMask.get();

  // Taken before the lock, so waiting for another thread's evaluation of the same node counts into
  // the time stored with the result.
  const Clock::time_point evalStart = Clock::now();
  if (run.progress) run.progress(n, NodeEvalPhase::Begin);
  {
    // Declared before the lock and therefore destroyed after it: the End callback runs with the
    // node unlocked, also when the node throws.
    EndPhaseReport endReport{&run.progress, n};
    std::unique_lock<std::mutex> lock;
    if (record->mutex) lock = std::unique_lock<std::mutex>(*record->mutex);
    bool handled = false;
    if (gpuRoute != GpuRoute::None) {
      handled = record->node->evaluateGpu(ctx);
      // The node declined the GPU, so the same context goes to the CPU path, which needs read-back
      // images.
      if (!handled) readBackGpuInputs();
    }
    if (!handled && !(run.cancel != nullptr && run.cancel->load())) record->node->evaluate(ctx);
  }
  const Clock::time_point evalEnd = Clock::now();

  // The node sees the cancel flag too and may have returned early, so its outputs are dropped
  // before they can reach the cache.
  if (run.cancel != nullptr && run.cancel->load()) {
    run.fail(1, std::string());
    return nullptr;
  }
  // Set before the error check, so a failing node keeps its warnings.
  run.setWarnings(n, std::move(ctx.warnings));
  if (ctx.errorSet) {
    run.setNodeError(n, d.typeId + ": " + ctx.error);
    return nullptr;
  }
  // Checked before storing, so a result with an unset or wrongly typed output reaches neither the
  // cache nor downstream nodes.
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    if (!written[k]) {
      run.setNodeError(n, d.typeId + ": output '" + d.outputs[k].name + "' was not set");
      return nullptr;
    }
    if (outputs[k].type.id != d.outputs[k].type) {
      run.setNodeError(n, d.typeId + ": output '" + d.outputs[k].name + "' has the wrong type");
      return nullptr;
    }
  }
  // Has to precede the cache store and any downstream key that reads the hash. Uncacheable nodes
  // are left out because their key stays 0, which would give equal hashes to unrelated images.
  if (cacheable) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      if (outputs[k].getIf<core::GpuImage>() != nullptr && outputs[k].holder) {
        outputs[k].holder->hash.store(presetGpuHash(key, k), std::memory_order_release);
      }
    }
  }
  const std::uint64_t bytes = sumEstimatedBytes(outputs);
  // Outputs that feed no key in this run are hashed when a key first needs
  // them; the cache hashes what it stores in half floats.
  if (run.isRead(n) || (cacheable && run.fullResolution == 0)) prewarmTileHashes(run.jobs, run.cancel, outputs);
  if (cacheable) {
    // The cache gets the outputs as an lvalue, since they are moved into the run below. The time
    // covers the evaluation alone, without the checks and hashing after it.
    run.cache->store(key, outputs, bytes, static_cast<std::int64_t>(microsBetween(evalStart, evalEnd)),
                     run.fullResolution == 0);
  }
  // The first span covers conversion, cropping and lookup; the second runs from there to now and
  // includes hashing and storing.
  run.addTiming({n, microsBetween(t0, lookupEnd), microsBetween(lookupEnd, Clock::now()), false});
  run.recordExtent(n, outputs, nodeRegion ? &*nodeRegion : nullptr);
  return storeAndRelease(run, n, std::move(outputs));
}

}  // namespace

}  // namespace velto::engine
