#pragma once

// What the value node families share between their files.

#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A float parameter with key, label and default and nothing else set.
void makeScalarParam(runtime::ParamSpec& out, const char* key, const char* label, double defaultValue);

inline runtime::ParamSpec scalarParam(const char* key, const char* label, double defaultValue) {
  runtime::ParamSpec p;
  makeScalarParam(p, key, label, defaultValue);
  return p;
}

}  // namespace velto::nodes::detail
