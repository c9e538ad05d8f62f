/*
 * Holds the pieces the LUT nodes share: builders for their choice parameters, the step that wraps
 * a table as a typed output value, and the joint registration of the tool nodes. The nodes read a
 * choice back as its index, so the order of the labels here is tied to the functions that turn an
 * index into a size or encoding.
 */
#include "nodes/lut/lut_nodes.h"

#include <utility>

#include "core/value.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

runtime::ParamSpec makeLutEnumParam(std::string key, std::string label, long long defaultOption,
                                    std::vector<std::string> options) {
  return runtime::ParamSpec{.key = std::move(key), .label = std::move(label), .kind = runtime::ParamKind::Enum,
                            .defaultValue = defaultOption, .enumLabels = std::move(options), .auxTextB = "Format"};
}

// The two lists are shifted by one: 33 is index 2 with "Original" and index 1 without it.
// lutSizeFromOption counts with "Original" at 0, so it fits only the longer list.
runtime::ParamSpec makeLutSizeParam(bool withKeepOption) {
  if (withKeepOption) {
    return {.key = "size", .label = "Größe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
            .enumLabels = {"Original", "17", "33", "65"}};
  }
  return {.key = "size", .label = "Größe", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
          .enumLabels = {"17", "33", "65"}};
}

runtime::ParamSpec makeLutEncodingParam() {
  return {.key = "encoding", .label = "Eingangskodierung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = {"sRGB-kodiert", "Linear", "Gamma 2,2"}};
}

void setLutOutput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index, core::Lut3d&& lut) {
  const core::TypeRef type = ctx.types().findById(descriptor.outputs[static_cast<std::size_t>(index)].type);
  ctx.setOutput(index, core::makeValue<core::Lut3d>(type, std::move(lut)));
}

bool registerLutToolNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = registerLutBakeNode(registry, types);
  // The non-short-circuit &= lets the remaining nodes register even after one has failed; the
  // result is true only if all four succeeded.
  ok &= registerLutTransformNode(registry, types);
  ok &= registerLutChainNode(registry, types);
  ok &= registerLutDecomposeNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
