#pragma once

// The node types both registration lists register, built once per test program:
// what every label row is checked against.

#include <string_view>

#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"
#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::catalog::testing {

struct RegisteredTypes {
  velto::testing::NodeTestEnv env;
  // False when a register function of either list failed: a refused type (a
  // doubled id or a malformed descriptor) is simply absent from `env.nodes`.
  bool complete = false;

  RegisteredTypes() {
    const bool builtin = nodes::registerBuiltinNodes(env.nodes, env.builtin);
    const bool io = nodes::registerIoNodes(env.nodes, env.builtin);
    complete = builtin && io;
  }
};

inline const RegisteredTypes& registeredTypes() {
  static const RegisteredTypes types;
  return types;
}

// The parameter `key` of a registered type, or null when the type or the key
// does not exist.
inline const runtime::ParamSpec* registeredParam(std::string_view typeId, std::string_view key) {
  const runtime::NodeDescriptor* descriptor = registeredTypes().env.nodes.find(typeId);
  if (descriptor == nullptr) return nullptr;
  for (const runtime::ParamSpec& param : descriptor->params) {
    if (param.key == key) return &param;
  }
  return nullptr;
}

}  // namespace velto::catalog::testing
