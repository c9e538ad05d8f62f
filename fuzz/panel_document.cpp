// Panel layout documents ("ui" blocks with base64 assets) read and written
// as the panel model reads and writes them: any JSON gives a version 3 block
// within its clamps whose elements all read back, and writes as text even
// when its strings hold invalid UTF-8.

#include <string>

#include <nlohmann/json.hpp>

#include "capi/param_values.h"
#include "capi/ui_document.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(panel_document) {
  using namespace velto;
  using nlohmann::json;
  json const ui = json::parse(fuzz::asText(data, size), nullptr, false);
  capi::UiPanel const panel = capi::parseUiBlock(ui);
  fuzz::check(panel.minWidth >= 160 && panel.minWidth <= 1200, "minWidth outside its clamps");
  json const written = capi::writeUiBlock(panel);
  fuzz::check(written.at("version") == 3, "a block not written as version 3");
  // Not byte for byte: a tab whose parent is cleared as part of a cycle is
  // written as a tab and reads back as a container.
  capi::UiPanel const again = capi::parseUiBlock(written);
  fuzz::check(again.elements.size() == panel.elements.size() && again.minWidth == panel.minWidth &&
                  again.assets.size() == panel.assets.size(),
              "a written block does not read back");
  (void)capi::compactJson(written);
  for (auto const& [name, asset] : panel.assets) {
    fuzz::check(capi::base64Decode(capi::base64Encode(asset.data)) == asset.data, "base64 loses asset bytes");
  }
  return 0;
}
