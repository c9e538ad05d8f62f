// An HTTP service's answer as the HTTP service node reads it: the text up to
// the first line feed is a field path (also used as a value list), the rest
// the body. The bounded parse decides; found values are written back out,
// classified as file references and decoded, none of which may throw or run
// out of stack.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/api/api_job.h"
#include "nodes/api/api_outputs.h"
#include "nodes/file/json_path.h"

VELTO_FUZZ_TARGET(api_response) {
  using namespace velto::nodes::detail;
  const std::string_view text = velto::fuzz::asText(data, size);
  const std::size_t newline = text.find('\n');
  const std::string path(newline == std::string_view::npos ? std::string_view() : text.substr(0, newline));
  const std::string body(newline == std::string_view::npos ? text : text.substr(newline + 1));

  ApiResult result;
  result.ok = true;
  result.body.assign(body.begin(), body.end());
  const std::string shown = apiResponseText(result);
  velto::fuzz::check(shown.size() <= kApiResponseTextLimit || shown.front() == '(', "the response text is too long");
  (void)leadingNumberOf(body);
  (void)decodeBase64(body.data(), body.size());
  for (const std::string& item : splitValueList(path)) velto::fuzz::check(!item.empty(), "an empty value list item");

  nlohmann::json document;
  if (!parseJsonDocument(body, document)) return 0;
  for (const nlohmann::json* found : {findJsonField(document, path), findJsonDottedField(document, path)}) {
    if (found == nullptr) continue;
    (void)apiJsonText(*found);
    for (const char* urlTemplate : {"", "https://files.example/{{value}}?v={{value}}"}) {
      const ApiFileRef ref = substituteValuePlaceholder(*found, urlTemplate);
      velto::fuzz::check(ref.kind != ApiFileRefKind::url || !ref.url.empty(), "a file reference without URL");
    }
  }
  return 0;
}
