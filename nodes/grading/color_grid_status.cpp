/*
 * Builds a ColorGridWarp from the node's parameters alone, much as the node does when it runs, and
 * condenses the global and per-node reductions of that warp into three JSON fields.
 */
#include "nodes/grading/color_grid_status.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/color/color_grid.h"
#include "nodes/grading/grid_planes.h"

namespace velto::nodes::detail {

std::string colorGridStatusJson(std::string const& typeId, ParamGetter const& params) {
  bool const sl = typeId == "velto.color.slgrid";
  bool const polar = typeId == "velto.color.polargrid";
  if (!sl && !polar) return "{}";
  std::string const gridText = fetchParam<std::string>(params, "grid").value_or(std::string());
  float const strength = static_cast<float>(fetchParam<double>(params, "strength").value_or(1.0));
  bool const preventFolding = fetchParam<bool>(params, "preventFolding").value_or(true);
  float extent = 1.0f;
  if (polar) {
    std::optional<long long> const range = fetchParam<long long>(params, "range");
    float const radius = range && *range == 1 ? 1.0f : 0.5f;
    // PolarGridNode passes the same ratio to its warp, so the two must change together or the
    // report drifts from the rendering.
    extent = polarGridDisplacementScale(radius) / radius;
  }
  ColorGrid const grid = parseColorGrid(gridText, polar ? kColorGridPolar : kColorGridRect);
  ColorGridWarp const warp(grid, preventFolding, strength, extent);
  float smallestNode = 1.0f;
  for (float s : warp.nodeScale) smallestNode = std::min(smallestNode, s);
  nlohmann::json report;
  report["foldReduced"] = warp.minScale < 1.0f || warp.reducedNodes > 0;
  // The hardest-hit node carries both reductions: a global 0.8 with a smallest node scale of 0.5
  // reports 0.4. Starting at 1 keeps an empty nodeScale harmless.
  report["minScale"] = warp.minScale * smallestNode;
  report["reducedNodes"] = warp.reducedNodes;
  return report.dump();
}

}  // namespace velto::nodes::detail
