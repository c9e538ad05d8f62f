// The container JSON of an image file as the C API reports it: any file gives
// a JSON text with the seven members, also when the embedded version or patch
// holds bytes that are not UTF-8.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "capi/velto.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(container_json) {
  using nlohmann::json;
  const std::string path = velto::fuzz::writeScratchFile("container.img", data, size);
  size_t length = 0;
  velto_error* err = nullptr;
  char* text = velto_container_read(path.c_str(), &length, &err);
  velto::fuzz::check(text != nullptr && err == nullptr, "no container JSON for a file");
  velto_error_free(err);
  if (text == nullptr) return 0;
  const json parsed = json::parse(std::string(text, length), nullptr, false);
  std::free(text);
  velto::fuzz::check(parsed.is_object() && parsed.size() == 7 && parsed.at("isContainer").is_boolean() &&
                         parsed.at("version").is_string(),
                     "container JSON without its members");
  return 0;
}
