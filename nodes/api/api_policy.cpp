#include "nodes/api/api_policy.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/paths.h"
#include "nodes/file/file_nodes.h"
#include "platform/home_folder.h"
#include "platform/secret_store.h"

namespace velto::nodes::detail {
namespace {

struct PolicyHolder {
  std::mutex mutex;
  ApiNetworkPolicy policy;
};

PolicyHolder& holder() {
  static PolicyHolder instance;
  return instance;
}

}  // namespace

ApiNetworkPolicy apiNetworkPolicy() {
  PolicyHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.policy;
}

void setApiNetworkPolicy(ApiNetworkPolicy policy) {
  PolicyHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  // The old record (and its callables) is destroyed after the lock is released.
  std::swap(h.policy, policy);
}

HostApproval isHostApproved(HostApprovalRequest const& request) {
  ApiNetworkPolicy const policy = apiNetworkPolicy();
  if (!policy.enabled || request.host.empty()) return HostApproval::denied;
  std::string const host = core::lowerAscii(request.host);
  for (std::string const& entry : policy.approvedHosts) {
    if (entry == "*" || core::lowerAscii(entry) == host) return HostApproval::approved;
  }
  if (policy.approvalCallback) return policy.approvalCallback(request);
  return HostApproval::denied;
}

std::string hostOfUrl(std::string const& url) {
  std::string const lower = core::lowerAscii(url);
  if (lower.size() < 7) return {};
  std::size_t start = 0;
  if (lower.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (lower.compare(0, 8, "https://") == 0) {
    start = 8;
  } else {
    return {};
  }
  std::size_t end = lower.find_first_of("/?#", start);
  if (end == std::string::npos) end = lower.size();
  std::string authority = lower.substr(start, end - start);
  if (std::size_t const at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t const close = authority.find(']');
    if (close == std::string::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string apiResultStoreDirectory() {
  ApiNetworkPolicy const policy = apiNetworkPolicy();
  if (!policy.storeDirectory.empty()) return policy.storeDirectory;
  if (char const* dir = std::getenv("VELTO_API_STORE_DIR"); dir != nullptr && dir[0] != '\0') return dir;
  std::string const data = platform::userDataFolder("VELTO");
  if (data.empty()) return {};
  return data + "/api-results";
}

std::optional<std::string> readKeychainSecret(std::string const& credentialName) {
  if (credentialName.empty()) return std::nullopt;
  auto const* bytes = reinterpret_cast<unsigned char const*>(credentialName.data());
  if (!isUtf8Text(bytes, credentialName.size())) return std::nullopt;
  return platform::readStoredSecret("Orbisal Velto API", credentialName);
}

}  // namespace velto::nodes::detail
