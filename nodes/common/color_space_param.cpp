/*
 * Builds parameter descriptions and returns them by value, leaving it to the caller to place them
 * in a node's descriptor.
 */
#include "nodes/common/color_space_param.h"

#include <utility>

#include "core/color.h"
#include "core/color/color_space.h"

namespace velto::nodes::detail {

runtime::ParamSpec makeColorSpaceParam(std::string key, std::string label, std::uint32_t const* ids,
                                       std::size_t count, std::uint32_t defaultId) {
  runtime::ParamSpec p;
  p.key = std::move(key);
  p.label = label.empty() ? std::string("Farbraum") : std::move(label);
  p.kind = runtime::ParamKind::Enum;
  long long defaultPosition = 0;
  // Label and default come from the same index, keeping option i tied to ids[i]. With ids 4, 7, 7
  // and default 7, the later match overwrites the earlier and gives 2.
  for (std::size_t i = 0; i < count; ++i) {
    p.enumLabels.emplace_back(colorSpaceInfo(ids[i]).nameDe);
    if (ids[i] == defaultId) defaultPosition = static_cast<long long>(i);
  }
  // Stored as long long, the alternative paramIndex reads.
  p.defaultValue = defaultPosition;
  return p;
}

runtime::ParamSpec makeHiddenColorParam(char const* key, char const* label) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Color;
  p.defaultValue = core::Color{0.5f, 0.5f, 0.5f, 0.0f};
  p.uiHint = "hidden";
  p.srgbColor = true;
  return p;
}

}  // namespace velto::nodes::detail
