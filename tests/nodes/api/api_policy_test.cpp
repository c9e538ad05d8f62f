#include "nodes/api/api_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/home_folder.h"
#include "tests/support/env_guard.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::EnvGuard;

// Restores the default policy after each test.
class ApiPolicyTest : public ::testing::Test {
 protected:
  ~ApiPolicyTest() override { setApiNetworkPolicy({}); }
};

HostApproval ask(std::string const& host) { return isHostApproved({host, "http://" + host + "/", "velto.io.api"}); }

TEST_F(ApiPolicyTest, DefaultDeniesEveryHost) {
  for (char const* host : {"localhost", "127.0.0.1", "example.com", ""}) EXPECT_EQ(ask(host), HostApproval::denied);
  ApiNetworkPolicy const policy = apiNetworkPolicy();
  EXPECT_FALSE(policy.enabled);
  EXPECT_FALSE(policy.autoRun);
  EXPECT_EQ(policy.retryBaseDelayMs, 1000u);
  EXPECT_FALSE(policy.secretProvider);
}

TEST_F(ApiPolicyTest, ApprovedHostsAndCallback) {
  ApiNetworkPolicy policy;
  policy.enabled = true;
  policy.approvedHosts = {"*"};
  setApiNetworkPolicy(policy);
  EXPECT_EQ(ask("anything.example"), HostApproval::approved);
  EXPECT_EQ(ask(""), HostApproval::denied);

  policy.approvedHosts = {"*.example", "LocalHost"};
  setApiNetworkPolicy(policy);
  EXPECT_EQ(ask("localhost"), HostApproval::approved);
  EXPECT_EQ(ask("a.example"), HostApproval::denied);  // no patterns but "*" itself
  EXPECT_EQ(ask("*.example"), HostApproval::approved);

  std::string asked;
  policy.approvalCallback = [&asked](HostApprovalRequest const& request) {
    asked = request.host + " " + request.url;
    return HostApproval::pending;
  };
  setApiNetworkPolicy(policy);
  EXPECT_EQ(ask("Other.Host"), HostApproval::pending);
  EXPECT_EQ(asked, "Other.Host http://Other.Host/");

  policy.enabled = false;
  setApiNetworkPolicy(policy);
  EXPECT_EQ(ask("localhost"), HostApproval::denied);
}

TEST_F(ApiPolicyTest, HostOfUrl) {
  struct Case {
    char const* url;
    char const* host;
  };
  Case const cases[] = {
      {"HTTP://LocalHost:8188/prompt", "localhost"},
      {"http://u@localhost:8188/a?b", "localhost"},
      {"https://10.0.0.5:8443/a#b", "10.0.0.5"},
      {"http://[::1]:8080/x", "::1"},
      {"http://[::1", ""},
      {"ftp://localhost/", ""},
      {"http://", ""},
      {"http://localhost?x=1", "localhost"},
      {"http://a:b@h@g:1/", "g"},
      {"https:/", ""},
  };
  for (Case const& c : cases) EXPECT_EQ(hostOfUrl(c.url), c.host) << c.url;
}

TEST_F(ApiPolicyTest, StoreFolder) {
  EnvGuard xdg("XDG_DATA_HOME", nullptr);
  {
    EnvGuard store("VELTO_API_STORE_DIR", "/srv/results");
    EXPECT_EQ(apiResultStoreDirectory(), "/srv/results");
    ApiNetworkPolicy policy;
    policy.storeDirectory = "/policy/folder";
    setApiNetworkPolicy(policy);
    EXPECT_EQ(apiResultStoreDirectory(), "/policy/folder");
    setApiNetworkPolicy({});
  }
  EnvGuard store("VELTO_API_STORE_DIR", "");
  {
    EnvGuard home("HOME", "/Users/a");
    EXPECT_EQ(apiResultStoreDirectory(), "/Users/a/.local/share/VELTO/api-results");
  }
  {
    // Without $HOME the home comes from the user database, never /tmp.
    EnvGuard home("HOME", nullptr);
    std::string const user = platform::userHomeFolder();
    EXPECT_EQ(apiResultStoreDirectory(), user.empty() ? "" : user + "/.local/share/VELTO/api-results");
    EXPECT_EQ(apiResultStoreDirectory().rfind("/tmp", 0), std::string::npos);
  }
}

TEST_F(ApiPolicyTest, CredentialLookupHasNoStoreHere) {
  EnvGuard secret("VELTO_API_KEY", "from-environment");
  EXPECT_FALSE(readKeychainSecret(""));
  EXPECT_FALSE(readKeychainSecret("VELTO_API_KEY"));
  EXPECT_FALSE(readKeychainSecret("\xff"));
}

}  // namespace
}  // namespace velto::nodes::detail
