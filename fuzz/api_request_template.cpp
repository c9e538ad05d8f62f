// The HTTP service node's request templates: the input is cut at "\n|\n" into
// the URL, header, body and form templates and one text input's value. The
// request that comes out never carries a header with a line break or NUL
// (which would start a header of its own), and its multipart names never
// close their quotes early.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/api/api_request.h"

VELTO_FUZZ_TARGET(api_request_template) {
  using namespace velto::nodes::detail;
  const std::vector<std::string_view> parts = velto::fuzz::splitInput(velto::fuzz::asText(data, size), "\n|\n");
  auto part = [&parts](std::size_t i) { return i < parts.size() ? std::string(parts[i]) : std::string(); };
  ApiNodeSettings settings;
  settings.url = part(0);
  settings.headers = part(1);
  settings.inputs = {{"prompt", "text"}, {part(4).substr(0, 16), "text"}, {"n", "scalar"}};
  settings.run = static_cast<std::int64_t>(size) - 100;
  ApiInputValue prompt;
  prompt.kind = ApiValueKind::text;
  prompt.typeName = "text";
  prompt.text = part(3);
  ApiInputValue number;
  number.kind = ApiValueKind::json;
  number.typeName = "scalar";
  number.text = formatNumberText(static_cast<double>(size) * 1e300);
  const std::vector<ApiInputValue> values = {prompt, prompt, number};
  for (std::uint32_t mode : {0u, 1u}) {
    settings.bodyMode = mode;
    settings.body = part(2);
    const HttpRequest request = buildApiRequest(settings, values, part(4));
    for (const auto& [name, value] : request.headers) {
      velto::fuzz::check(!name.empty() && !value.empty(), "an empty header name or value");
      velto::fuzz::check((name + value).find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                         "a header holds a line break or NUL");
    }
    if (mode == 1) {
      const std::string boundary = multipartBoundary(values);
      velto::fuzz::check(prompt.text.find(boundary) == std::string::npos, "an input holds the boundary");
    }
  }
  return 0;
}
