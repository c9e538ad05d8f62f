// Port-list texts ("name:type; name:type") through parsePortList: a list or a
// message, and a list prints back to text that parses to the same list.

#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "runtime/port_list.h"

VELTO_FUZZ_TARGET(port_list) {
  using namespace velto;
  const std::string_view text = fuzz::asText(data, size);
  std::string error;
  const std::optional<runtime::PortList> list = runtime::parsePortList(text, &error);
  if (!list) {
    fuzz::check(!error.empty(), "port list refused without a message");
    return 0;
  }
  const std::optional<runtime::PortList> again = runtime::parsePortList(runtime::formatPortList(*list));
  fuzz::check(again.has_value() && *again == *list, "a parsed port list does not print back to itself");
  return 0;
}
