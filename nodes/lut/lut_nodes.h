#pragma once

// What the LUT nodes share: their parameter builders, the typed LUT output
// and the register functions of the four tool nodes behind
// registerLutToolNodes.

#include <string>
#include <vector>

#include "core/lut3d.h"
#include "core/type_registry.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// An enum parameter of the "Format" group.
runtime::ParamSpec makeLutEnumParam(std::string key, std::string label, long long defaultOption,
                                    std::vector<std::string> options);
// "size": with "Original" (keep) first and default 0, or 17/33/65 with default 1.
runtime::ParamSpec makeLutSizeParam(bool withKeepOption);
// "encoding": 0 sRGB-encoded, 1 linear, 2 gamma 2.2.
runtime::ParamSpec makeLutEncodingParam();

// Output `index` set to the table, typed as the descriptor's output port.
void setLutOutput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index, core::Lut3d&& lut);

bool registerLutBakeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerLutTransformNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerLutChainNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerLutDecomposeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

}  // namespace velto::nodes::detail
