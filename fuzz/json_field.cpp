// JSON documents and field paths as the JSON field nodes read them: the text
// before the first line feed is a path, the rest the document. The text check
// and the bounded parse decide; every found value is written back out, as the
// nodes do, which must not run out of stack however deep the document nests.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/json_path.h"

VELTO_FUZZ_TARGET(json_field) {
  using namespace velto::nodes::detail;
  const std::string_view text = velto::fuzz::asText(data, size);
  const std::size_t newline = text.find('\n');
  const std::string path(newline == std::string_view::npos ? std::string_view() : text.substr(0, newline));
  const std::string_view body = newline == std::string_view::npos ? text : text.substr(newline + 1);
  if (!isUtf8Text(reinterpret_cast<const unsigned char*>(body.data()), body.size())) return 0;
  nlohmann::json document;
  if (!parseJsonDocument(body, document)) return 0;
  for (const nlohmann::json* found : {findJsonField(document, path), findJsonDottedField(document, path)}) {
    if (found == nullptr) continue;
    const std::string written = found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    velto::fuzz::check(!written.empty(), "a found JSON value wrote no text");
  }
  return 0;
}
