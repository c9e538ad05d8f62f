#pragma once

// The panel model of a loaded patch and the control entries the panel draws.
// Internal to the C API: only its sources and their tests include this.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/patch.h"
#include "capi/ui_document.h"
#include "catalog/label_catalog.h"
#include "nodes/grading/param_getter.h"
#include "runtime/node_descriptor.h"

namespace velto::capi {

// The patch's own layout when its stored block is version 2 or later (controls
// translated to graph ids, missing ones marked orphaned), else the automatic
// layout of its older control list. Built anew on every call.
UiPanel buildPanelModel(velto_patch const& patch);

// One control entry: kind, names and labels in `locale`, range, default,
// current value, companions, pipette and connection state.
nlohmann::json controlEntryJson(velto_patch const& patch, UiElement const& element, catalog::Locale locale);

// The keys a control on `key` carries along (range partners, quads, axes).
std::vector<std::string> companionParams(std::vector<runtime::ParamSpec> const& params, std::string const& key);

// The key at `index`, empty past the end.
std::string paramKeyAt(std::vector<runtime::ParamSpec> const& params, std::size_t index);

// The kind name of a parameter kind ("float", "color", …, "unknown").
std::string kindName(runtime::ParamKind kind);

// Current values of node `nodeId`'s own parameters; nothing for other keys.
// Holds references: it lives only during one call.
nodes::detail::ParamGetter nodeParamGetter(engine::Graph const& graph, std::uint64_t nodeId,
                                           runtime::NodeDescriptor const& descriptor);

}  // namespace velto::capi
