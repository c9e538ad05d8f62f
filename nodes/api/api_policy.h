#pragma once

// The HTTP service node's process-wide network policy (which hosts it may
// reach, automatic runs, retry timing), the folder of its stored answers and
// the lookup of its credential.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::nodes::detail {

enum class HostApproval : std::uint32_t { approved = 0, denied = 1, pending = 2 };

struct HostApprovalRequest {
  std::string host;        // as hostOfUrl gives it
  std::string url;         // the URL, or the URL template as configured
  std::string nodeTypeId;  // "velto.io.api"
};

struct ApiNetworkPolicy {
  bool enabled = false;                    // false denies every host
  std::vector<std::string> approvedHosts;  // "*" approves every host
  std::function<HostApproval(HostApprovalRequest const&)> approvalCallback;
  bool autoRun = false;             // call without "Run" while nothing is stored
  bool fullResolutionOnly = false;  // no run with an image input during a preview
  std::string storeDirectory;       // folder of the stored answers when not empty
  std::function<std::optional<std::string>(std::string const& credentialName)> secretProvider;
  std::uint32_t retryBaseDelayMs = 1000;
  std::vector<std::string> localServiceHosts;  // never counted as private or local
};

// A copy of the process-wide policy; the default one denies every host.
ApiNetworkPolicy apiNetworkPolicy();
// Replaces the process-wide policy as a whole.
void setApiNetworkPolicy(ApiNetworkPolicy policy);

HostApproval isHostApproved(HostApprovalRequest const& request);

// The lower-case host of an http or https URL (user information, port and the
// brackets of an IPv6 literal removed); "" for anything else.
std::string hostOfUrl(std::string const& url);

// The policy's folder, else $VELTO_API_STORE_DIR, else "api-results" in the
// per-user data folder; "" when there is no home folder either, and then
// nothing is stored or loaded.
std::string apiResultStoreDirectory();

// The credential stored under `credentialName`; no value for an empty name,
// a name that is not UTF-8 or a name without a stored secret.
std::optional<std::string> readKeychainSecret(std::string const& credentialName);

}  // namespace velto::nodes::detail
