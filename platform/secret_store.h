#pragma once

#include <optional>
#include <string>

namespace velto::platform {

// The secret stored for `account` under `service` in the user's secret store.
// This system has no secret store the program may read: every lookup gives no
// value. Secrets are never taken from the environment, parameters or files.
std::optional<std::string> readStoredSecret(std::string const& service, std::string const& account);

}  // namespace velto::platform
