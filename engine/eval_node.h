#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "runtime/node_descriptor.h"
#include "runtime/param_value.h"

namespace velto::engine {

class GraphSnapshot;
class Run;
struct Connection;

// The connection feeding destination index `index` of `node` (inputs first,
// then parameters): the first one in the snapshot's order, or null.
Connection const* firstConnectionInto(GraphSnapshot const& snapshot, std::uint64_t node, std::uint64_t index);

// Produces the outputs of one node of a run: upstream nodes first, then inputs
// and connected parameters converted, the result cache asked, and otherwise the
// node evaluated, checked, cached and stored in the run. Null when the node
// failed, the run is stopped or the node is unknown; the run says why. The
// returned vector lives as long as the run. Exceptions from the node (or a
// converter) leave this function after the node's lock is released and its End
// phase is reported.
std::vector<core::Value> const* evaluateNode(Run& run, std::uint64_t node);

// How the engine evaluates a node carrying the LUT-bake flag: it bakes the
// node's upstream graph itself instead of calling the node. The baking code
// installs this once at start-up; without it such a node fails with an error.
using LutBakeNodeEvaluator = std::function<std::vector<core::Value> const*(
    Run& run, std::uint64_t node, runtime::NodeDescriptor const& descriptor,
    std::vector<runtime::ParamValue> const& params)>;
void setLutBakeNodeEvaluator(LutBakeNodeEvaluator evaluator);

// One input port's share of a cache key.
struct CacheKeyInput {
  bool present = false;
  std::uint64_t hash = 0;  // 0 for an empty value
};

// The 64-bit result-cache key of a node evaluation.
std::uint64_t composeCacheKey(std::uint64_t descriptorHash, std::uint64_t cacheSalt, std::uint64_t fileStamp,
                              std::uint64_t paramsHash, std::uint32_t fullResolution, float renderScale,
                              std::vector<CacheKeyInput> const& inputs);

// The stamp of the files named by a node's file parameters: their last-write
// times and sizes, so a changed file gives another key. Unreadable files count
// with time 0 and size 0.
std::uint64_t fileParamsStamp(runtime::NodeDescriptor const& descriptor,
                              std::vector<runtime::ParamValue> const& params);

// The value a node reads at a connected parameter, given what arrives there
// already converted to the value type of the parameter's kind
// (runtime::paramKindValueType): that kind's alternative, kept inside its
// bounds (clampParamValue); `stored` where the kind takes no connection.
runtime::ParamValue paramFromValue(runtime::ParamSpec const& spec, core::Value const& value,
                                   runtime::ParamValue const& stored);

// The refusal, as its one-line message, of the first path the node would open
// that holds a NUL byte: in a parameter that names a path (effective values)
// or at an input that takes one (runtime::namesPath, runtime::takesPath).
// Every node is checked with it before it runs, so no node opens, writes or
// stamps a file by a path the system would cut short. Nothing when every
// path is whole.
std::optional<std::string> pathRefusal(runtime::NodeDescriptor const& descriptor,
                                       std::vector<runtime::ParamValue> const& params,
                                       std::vector<core::Value> const& inputs);

// A parameter value kept inside its bounds: Float and Int values within the
// engaged bounds of their own alternative, Enum indices within the options.
// A Float value that is not a number reads as the parameter's default (NaN
// passes every bound check, and nodes turn radii and counts into integers).
// Other kinds pass unchanged.
runtime::ParamValue clampParamValue(runtime::ParamSpec const& spec, runtime::ParamValue value);

// True for a Float parameter's value that is not a number: clampParamValue
// replaces it, and the evaluation warns that it did.
bool isNanFloatParam(runtime::ParamSpec const& spec, runtime::ParamValue const& value);

// The warning a node gets when its Float parameter `key` held no number.
std::string nanParamWarning(runtime::NodeDescriptor const& descriptor, runtime::ParamSpec const& spec);

// A node's stored parameter values as its evaluation sees them, each passed
// through clampParamValue. `margin` and the bake analysis are asked with this
// view, so no formula sees a value the node's evaluation never would.
std::vector<runtime::ParamValue> clampedParamValues(runtime::NodeDescriptor const& descriptor,
                                                    std::vector<runtime::ParamValue> const& values);

// Linear to sRGB-encoded colour channel, rounded to six decimal places.
float encodeSrgbChannel(float linear);

}  // namespace velto::engine
