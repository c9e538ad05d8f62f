/*
 * Builds the shared context for the panel and parameter tests and loads test documents into it.
 * The first call for the context creates it, registers the C API test nodes and then the parameter
 * node, so those types are known before a patch is parsed. Patch loading goes through that
 * context, and error records and returned texts are freed here once their contents have been used.
 */
#include "tests/capi/capi_panel_support.h"

#include <gtest/gtest.h>

#include "capi/context.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"
#include "tests/capi/capi_test_nodes.h"

namespace velto::testing {
namespace {

using runtime::ParamKind;

// Evaluation writes no output, because the tests only store parameters and read them back.
class ParamsNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext&) override {}
};

// The order of the parameters matters: "count" has the hint "range" and takes the one after it,
// "big", as its companion. Tests also link to "tint" and "paint" by position.
void registerParamsNode(velto_context* ctx) {
  runtime::NodeDescriptor d;
  d.typeId = "test.capi.params";
  d.displayName = "Parameter";
  d.outputs = {{"value", ctx->builtins.scalar.id, false}};
  d.params = {
      {.key = "unit", .label = "Anteil", .kind = ParamKind::Float, .defaultValue = 0.5, .min = 0.0, .max = 1.0,
       .unit = "%"},
      {.key = "free", .label = "Frei", .kind = ParamKind::Float, .defaultValue = 0.0},
      {.key = "count", .label = "Anzahl", .kind = ParamKind::Int, .defaultValue = 0LL, .min = -5LL, .max = 5LL,
       .uiHint = "range"},
      {.key = "big", .label = "Groß", .kind = ParamKind::Int, .defaultValue = 0LL},
      {.key = "mode", .label = "Modus", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Aus", "Weich", "Hart"}},
      {.key = "flag", .label = "Schalter", .kind = ParamKind::Bool, .defaultValue = false},
      {.key = "tint", .label = "Tönung", .kind = ParamKind::Color, .defaultValue = core::Color{1, 1, 1, 1}},
      {.key = "paint", .label = "Farbe", .kind = ParamKind::Color, .defaultValue = core::Color{0, 0, 0, 1},
       .srgbColor = true},
      {.key = "tone", .label = "Kurve", .kind = ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "name", .label = "Name", .kind = ParamKind::String, .defaultValue = std::string("a")},
      {.key = "path", .label = "Datei", .kind = ParamKind::File, .defaultValue = std::string()},
  };
  ctx->nodes.registerNode(d, runtime::makeNodeFactory<ParamsNode>(d));
}

}  // namespace

velto_context* panelTestContext() {
  // The static is initialised on the first call only, so later calls don't register the types
  // again.
  static velto_context* const context = [] {
    velto_context_options options{1};
    velto_context* ctx = velto_context_create(&options);
    registerCapiTestNodes(ctx);
    registerParamsNode(ctx);
    return ctx;
  }();
  return context;
}

std::unique_ptr<velto_patch> loadPanelPatch(std::string const& json) {
  velto_error* err = nullptr;
  std::unique_ptr<velto_patch> patch(
      velto_patch_load(panelTestContext(), json.data(), json.size(), nullptr, &err));
  ErrorPtr owned(err);
  // A failed load is reported but doesn't stop the caller, which then gets null.
  EXPECT_NE(patch, nullptr) << (err != nullptr ? err->message : "");
  return patch;
}

std::string takeText(char* text) {
  if (text == nullptr) return "<null>";
  std::string copy(text);
  std::free(text);
  return copy;
}

}  // namespace velto::testing
