#pragma once

// A context with the C API test nodes and one node type, "test.capi.params",
// that has a parameter of every kind, for the parameter and panel tests.
//
// Parameters of "test.capi.params", in this order:
//   unit   float, 0..1, default 0.5, unit "%"
//   free   float, no bounds
//   count  int, -5..5, hint "range"      big  int, no bounds
//   mode   enum "Aus", "Weich", "Hart"  flag  bool
//   tint   colour stored linear         paint colour stored sRGB
//   tone   curve                         name  string   path file

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "capi/patch.h"
#include "capi/velto.h"

namespace velto::testing {

struct ErrorDeleter {
  void operator()(velto_error* e) const { velto_error_free(e); }
};
using ErrorPtr = std::unique_ptr<velto_error, ErrorDeleter>;

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};
using ContextPtr = std::unique_ptr<velto_context, ContextDeleter>;

// The context every panel test shares (made once, never destroyed before exit).
velto_context* panelTestContext();

// Loads a document into a patch; fails the test (null) when it does not load.
std::unique_ptr<velto_patch> loadPanelPatch(std::string const& json);

// A malloc'd text handed out by the C API, as a string; "<null>" for null.
std::string takeText(char* text);

}  // namespace velto::testing
