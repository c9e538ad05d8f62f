// Host bundles' Info.plist bytes, XML or binary, through the property-list
// reader that host discovery asks for the version: a text, or nothing; the
// same bytes give the same answer.

#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "platform/property_list.h"

VELTO_FUZZ_TARGET(property_list) {
  std::string_view const bytes = velto::fuzz::asText(data, size);
  std::optional<std::string> const version = velto::platform::propertyListString(bytes, "CFBundleShortVersionString");
  velto::fuzz::check(velto::platform::propertyListString(bytes, "CFBundleShortVersionString") == version,
                     "the same property list read twice gives two answers");
  (void)velto::platform::propertyListString(bytes, "CFBundleName");
  return 0;
}
