#pragma once

// Parameter builders shared by the colour nodes: an enum over some rows of the
// colour-space table and the hidden colour a colour-wheel control writes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// An enum parameter whose options are the colour spaces ids[0] .. ids[count-1]
// (German names; an id above 11 shows row 0). The stored option index is a
// position in `ids`, so each caller keeps its list to map it back. The default
// is the last position holding `defaultId`, 0 when none does; an empty label
// becomes "Farbraum".
runtime::ParamSpec makeColorSpaceParam(std::string key, std::string label, std::uint32_t const* ids,
                                       std::size_t count, std::uint32_t defaultId);

// A colour parameter hidden from the panel, sRGB-encoded, default mid grey with
// alpha 0 ("not set").
runtime::ParamSpec makeHiddenColorParam(char const* key, char const* label);

}  // namespace velto::nodes::detail
