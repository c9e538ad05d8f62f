#pragma once

// What the HTTP service node tests share: a network policy for the test's
// life (loopback hosts approved, 10 ms retry base, a fresh result folder), no
// proxy from the environment, and the test names svc.test and two.test; and
// the test server's answers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/api/api_policy.h"
#include "nodes/api/api_transfer.h"
#include "tests/support/env_guard.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_folder.h"

namespace velto::testing {

class ApiTestScope {
 public:
  ApiTestScope() : folder_("api") {
    for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      proxies_.push_back(std::make_unique<EnvGuard>(name, nullptr));
    }
    policy.enabled = true;
    policy.approvedHosts = {"127.0.0.1", "127.0.0.2", "svc.test", "two.test", "public.test", "ten.test"};
    policy.retryBaseDelayMs = 10;
    policy.storeDirectory = folder_.path().string();
    apply();
    // two.test names a second address nothing listens on: pinned one entry
    // per address, the later entry would replace the earlier one and the
    // download would fail.
    nodes::detail::setApiResolverOverride([](std::string const& host) -> std::optional<std::vector<std::string>> {
      if (host == "svc.test") return std::vector<std::string>{"127.0.0.1"};
      if (host == "two.test") return std::vector<std::string>{"127.0.0.1", "127.0.0.3"};
      if (host == "public.test") return std::vector<std::string>{"93.184.216.34"};
      if (host == "ten.test") return std::vector<std::string>{"10.0.0.5"};
      return std::nullopt;
    });
  }
  ~ApiTestScope() {
    nodes::detail::setApiNetworkPolicy({});
    nodes::detail::setApiResolverOverride({});
  }
  ApiTestScope(ApiTestScope const&) = delete;
  ApiTestScope& operator=(ApiTestScope const&) = delete;

  // Installs `policy` as it stands now.
  void apply() { nodes::detail::setApiNetworkPolicy(policy); }
  std::string store() const { return folder_.path().string(); }

  nodes::detail::ApiNetworkPolicy policy;

 private:
  std::vector<std::unique_ptr<EnvGuard>> proxies_;
  TempFolder folder_;
};

// A scripted answer of the test server.
inline models::test::TestResponse answer(int status, std::string body = {},
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  models::test::TestResponse r;
  r.status = status;
  r.reason = "X";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace velto::testing
