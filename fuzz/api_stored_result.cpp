// A stored answer's description as the HTTP service node reads it back from
// its result folder, and a link file's text. Whatever the text holds, the
// loader gives a usable record or nothing, never throws, and never reads a
// file outside the folder; a loaded record stores and loads back unchanged.

#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/api/api_store.h"

VELTO_FUZZ_TARGET(api_stored_result) {
  using namespace velto::nodes::detail;
  static const std::string key = "00112233445566778899aabbccddeeff";
  const std::filesystem::path folder = velto::fuzz::scratchFolder() / "api_store";
  static const bool prepared = [&folder] {
    std::filesystem::create_directories(folder);
    return writeFileAtomically(folder / (key + ".body"), "{\"a\":1}") &&
           writeFileAtomically(folder / (key + "-d0.bin"), "d0");
  }();
  velto::fuzz::check(prepared, "the scratch store could not be prepared");
  const std::string text(velto::fuzz::asText(data, size));
  velto::fuzz::check(writeFileAtomically(folder / (key + ".json"), text), "the description could not be written");

  if (const auto linked = linkedContentKey(text)) velto::fuzz::check(isStoreKey(*linked), "a link named no store key");

  std::optional<ApiResult> loaded = loadApiResult(folder.string(), key);
  if (!loaded) return 0;
  velto::fuzz::check(loaded->ok && loaded->contentKey == key, "a loaded record is not ok or has another key");
  for (const auto& [url, download] : loaded->downloads) {
    velto::fuzz::check(std::filesystem::path(download.path).parent_path() == folder, "a download was read outside the store");
  }
  const std::filesystem::path copy = velto::fuzz::scratchFolder() / "api_store_copy";
  velto::fuzz::check(storeApiResult(copy.string(), *loaded, ""), "a loaded record could not be stored again");
  const std::optional<ApiResult> again = loadApiResult(copy.string(), key);
  velto::fuzz::check(again && again->body == loaded->body && again->downloads.size() == loaded->downloads.size(),
                     "a stored record did not load back");
  return 0;
}
