#pragma once

// The text family's register functions that live in files of their own.

#include "core/type_registry.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

bool registerTextTemplateNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

}  // namespace velto::nodes::detail
