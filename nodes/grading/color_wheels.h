#pragma once

// The colour-wheel parameter group that the primary and the log wheels share:
// a colour whose red, green and blue are per-channel offsets, and a luma
// slider that adds the same offset to all three.

#include <array>

#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A wheel's colour: (0, 0, 0, 1) by default, shown by the panel as sRGB.
runtime::ParamSpec makeColorWheelParam(char const* key, char const* label);

// A wheel's luma: -1 to 1, default 0.
runtime::ParamSpec makeWheelMasterParam(char const* key, char const* label);

// The wheel's effective offset per channel: colour component + master, in
// double; the colour's alpha plays no part.
std::array<double, 3> readColorWheel(runtime::EvalContext const& ctx, char const* colorKey, char const* masterKey);

}  // namespace velto::nodes::detail
