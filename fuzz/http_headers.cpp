// HTTP response headers as a server sends them, one line at a time (as
// libcurl hands them over) through readResponseHeaderLine.

#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "models/http_client.h"

VELTO_FUZZ_TARGET(http_headers) {
  using namespace velto::nodes::detail;
  std::string_view rest = velto::fuzz::asText(data, size);
  HttpResponse response;
  int status = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    readResponseHeaderLine(rest.substr(0, length), response, status);
    rest.remove_prefix(length);
    velto::fuzz::check(!response.retryAfter || (*response.retryAfter >= 0 && *response.retryAfter <= 3600),
                       "Retry-After outside 0 to 3600 seconds");
  }
  return 0;
}
