#pragma once

// Whether the fold prevention of a colour-grid node damped the grid the user
// drew, for the panel's grid editor.

#include <string>

#include "nodes/grading/param_getter.h"

namespace velto::nodes::detail {

// Compact JSON {"foldReduced":…,"minScale":…,"reducedNodes":…} for the polar
// and SL grid nodes, rebuilt from their current "grid", "strength",
// "preventFolding" (and the polar grid's "range", the automatic radius
// counting as 0.5) without an image; "{}" for every other type id. A missing
// or wrongly typed value takes its default.
std::string colorGridStatusJson(std::string const& typeId, ParamGetter const& params);

}  // namespace velto::nodes::detail
