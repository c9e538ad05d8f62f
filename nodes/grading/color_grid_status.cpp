#include "nodes/grading/color_grid_status.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/color/color_grid.h"
#include "nodes/grading/grid_planes.h"

namespace velto::nodes::detail {

namespace {

template <class T>
std::optional<T> fetch(ParamGetter const& params, std::string const& key) {
  if (!params) return std::nullopt;
  std::optional<runtime::ParamValue> const value = params(key);
  if (!value) return std::nullopt;
  if (T const* held = std::get_if<T>(&*value)) return *held;
  return std::nullopt;
}

}  // namespace

std::string colorGridStatusJson(std::string const& typeId, ParamGetter const& params) {
  bool const sl = typeId == "velto.color.slgrid";
  bool const polar = typeId == "velto.color.polargrid";
  if (!sl && !polar) return "{}";
  std::string const gridText = fetch<std::string>(params, "grid").value_or(std::string());
  float const strength = static_cast<float>(fetch<double>(params, "strength").value_or(1.0));
  bool const preventFolding = fetch<bool>(params, "preventFolding").value_or(true);
  float extent = 1.0f;
  if (polar) {
    std::optional<long long> const range = fetch<long long>(params, "range");
    float const radius = range && *range == 1 ? 1.0f : 0.5f;
    extent = polarGridDisplacementScale(radius) / radius;
  }
  ColorGrid const grid = parseColorGrid(gridText, polar ? kColorGridPolar : kColorGridRect);
  ColorGridWarp const warp(grid, preventFolding, strength, extent);
  float smallestNode = 1.0f;
  for (float s : warp.nodeScale) smallestNode = std::min(smallestNode, s);
  nlohmann::json report;
  report["foldReduced"] = warp.minScale < 1.0f || warp.reducedNodes > 0;
  report["minScale"] = warp.minScale * smallestNode;
  report["reducedNodes"] = warp.reducedNodes;
  return report.dump();
}

}  // namespace velto::nodes::detail
