#pragma once

// Small node types for engine tests, built from lambdas.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/node.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"
#include "tests/support/node_test_support.h"

namespace velto::testing {

struct ToyBehaviour {
  std::function<void(runtime::EvalContext&)> evaluate;
  std::optional<int> margin;          // for region planning
  std::function<std::optional<int>(runtime::ParamView const&)> marginOf;  // replaces `margin` when set
  std::uint64_t salt = 0;             // cacheSalt
  std::atomic<int>* calls = nullptr;  // counts evaluate calls when set
};

class ToyNode final : public runtime::INode {
 public:
  ToyNode(runtime::NodeDescriptor d, ToyBehaviour const* behaviour) : INode(std::move(d)), behaviour_(behaviour) {}
  void evaluate(runtime::EvalContext& ctx) override;
  std::uint64_t cacheSalt() const override { return behaviour_->salt; }
  std::optional<int> margin(runtime::ParamView const& view) const override {
    return behaviour_->marginOf ? behaviour_->marginOf(view) : behaviour_->margin;
  }

 private:
  ToyBehaviour const* behaviour_;
};

// Registers a toy node type; the behaviour must outlive the registry's nodes.
void registerToyNode(runtime::NodeRegistry& registry, runtime::NodeDescriptor descriptor,
                     ToyBehaviour const* behaviour);

// A descriptor with scalar ports and the given parameters.
runtime::NodeDescriptor toyDescriptor(NodeTestEnv const& env, std::string typeId,
                                      std::vector<std::string> const& scalarInputs,
                                      std::vector<std::string> const& scalarOutputs,
                                      std::vector<runtime::ParamSpec> params = {});

// A Float parameter with optional bounds.
runtime::ParamSpec floatParam(std::string key, double value, std::optional<double> min = std::nullopt,
                              std::optional<double> max = std::nullopt);

// The scalar held by a value, NaN when none.
double scalarOf(core::Value const& value);

}  // namespace velto::testing
