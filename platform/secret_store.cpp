#include "platform/secret_store.h"

namespace velto::platform {

std::optional<std::string> readStoredSecret(std::string const& /*service*/, std::string const& /*account*/) {
  return std::nullopt;
}

}  // namespace velto::platform
