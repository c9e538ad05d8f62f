#pragma once

// The pipette: whether a parameter takes a colour picked in the panel, which
// colour space and axis it works on, and which parameter values should change
// so that the node acts on the picked colour. It only proposes; the panel
// applies the updates through the ordinary parameter path.

#include <cstdint>
#include <string>

#include "nodes/grading/param_getter.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

struct PipetteAxis {
  bool supported = false;
  std::uint32_t space = 0;  // row of the colour-space table
  std::int32_t axis = -1;   // 0 hue, 1 chroma, 2 lightness, -1 no single axis
};

// Only the descriptor's type id is consulted; every parameter value is read
// through the getter. The getter must be callable.
PipetteAxis resolvePipetteAxis(runtime::NodeDescriptor const& descriptor, std::string const& key,
                               ParamGetter const& params);

// The control entry's "pipette" object, e.g. {"axis":2,"space":"hsp"}; empty
// when the parameter takes no picked colour.
std::string pipetteAxisJson(runtime::NodeDescriptor const& descriptor, std::string const& key,
                            ParamGetter const& params);

// The answer for a picked linear RGB colour: compact JSON with keys in byte
// order, {"supported":false} when the parameter takes no picked colour.
std::string buildPipetteJson(runtime::NodeDescriptor const& descriptor, std::string const& key,
                             ParamGetter const& params, float r, float g, float b);

}  // namespace velto::nodes::detail
