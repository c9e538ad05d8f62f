#include "nodes/api/api_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/nodes/api/api_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

using velto::models::test::scriptedAnswers;
using velto::models::test::TestHttpServer;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::testing::answer;
using velto::testing::ApiTestScope;
using velto::testing::MessageLocaleGuard;

TEST(ApiTransfer, ParseUrl) {
  struct Case {
    char const* url;
    bool valid;
    char const* scheme;
    char const* origin;
    char const* host;
    char const* port;
  };
  Case const cases[] = {
      {"HTTPS://Svc:8443/x?y", true, "https", "HTTPS://Svc:8443", "svc", "8443"},
      {"http://user@h/", true, "http", "http://user@h", "h", "80"},
      {"http://[::1]:9000/", true, "http", "http://[::1]:9000", "::1", "9000"},
      {"https://[::1]/", true, "https", "https://[::1]", "::1", "443"},
      {"http://h:/", true, "http", "http://h:", "h", "80"},
      {"http://h?q", true, "http", "http://h", "h", "80"},
      {"http://h:8a/", false, "", "", "", ""},
      {"ftp://h/", false, "", "", "", ""},
      {"http:/h", false, "", "", "", ""},
      {"http:", false, "", "", "", ""},
      {"http://:80/", false, "http", "http://:80", "", "80"},
  };
  for (Case const& c : cases) {
    ParsedUrl const p = parseHttpUrl(c.url);
    EXPECT_EQ(p.valid, c.valid) << c.url;
    if (!c.valid) continue;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.origin, c.origin) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
  }
}

TEST(ApiTransfer, PrivateAddresses) {
  struct Case {
    char const* address;
    bool isPrivate;
  };
  Case const cases[] = {
      {"10.1.2.3", true},        {"127.0.0.1", true},        {"127.255.0.9", true},     {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.255.255", false},  {"172.32.0.0", false},     {"169.254.1.1", true},
      {"192.168.0.1", true},     {"0.0.0.0", true},          {"0.0.0.1", false},        {"100.64.0.1", false},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"8.8.8.8", false},        {"::1", true},
      {"::", true},              {"fc00::1", true},          {"fdff::1", true},         {"fe80::1", true},
      {"febf::1", true},         {"fec0::1", false},         {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::a00:1", false}, {"2001:db8::1", false},     {"::2", false},
  };
  for (Case const& c : cases) EXPECT_EQ(isPrivateAddressText(c.address), c.isPrivate) << c.address;
}

TEST(ApiTransfer, PinnedResolution) {
  ApiTestScope scope;
  ResolvedHost r = resolvePinned(parseHttpUrl("http://two.test:8080/x"), scope.policy);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.anyPrivate);
  EXPECT_EQ(r.pins, (std::vector<std::string>{"two.test:8080:127.0.0.1,127.0.0.3"}));
  r = resolvePinned(parseHttpUrl("https://public.test/"), scope.policy);
  EXPECT_FALSE(r.anyPrivate);
  EXPECT_EQ(r.pins, (std::vector<std::string>{"public.test:443:93.184.216.34"}));
  r = resolvePinned(parseHttpUrl("http://[::1]:81/"), scope.policy);
  EXPECT_EQ(r.pins, (std::vector<std::string>{"::1:81:[::1]"}));
  scope.policy.localServiceHosts = {"svc.test"};
  r = resolvePinned(parseHttpUrl("http://svc.test/"), scope.policy);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.anyPrivate);
  setApiResolverOverride([](std::string const&) { return std::vector<std::string>{"127.0.0.1", "127.0.0.1"}; });
  EXPECT_EQ(resolvePinned(parseHttpUrl("http://dup.test/"), scope.policy).addresses.size(), 1u);
  setApiResolverOverride([](std::string const&) { return std::vector<std::string>{}; });
  EXPECT_FALSE(resolvePinned(parseHttpUrl("http://none.test/"), scope.policy).ok);
}

TEST(ApiTransfer, RetriesWithBackoff) {
  ApiTestScope scope;
  TestHttpServer server(scriptedAnswers({answer(503), answer(503), answer(200, "ok")}));
  HttpRequest request;
  request.url = server.url("/x");
  HttpResponse const response = performWithRetries(request, {}, 2, 10, 0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  std::vector<TestRequest> const seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[1].arrival - seen[0].arrival, std::chrono::milliseconds(10));
  EXPECT_GE(seen[2].arrival - seen[1].arrival, std::chrono::milliseconds(20));

  for (int status : {404, 408, 302, 200}) {
    TestHttpServer once(scriptedAnswers({answer(status), answer(200)}));
    request.url = once.url("/x");
    EXPECT_EQ(performWithRetries(request, {}, 3, 1, 0).status, status);
    EXPECT_EQ(once.requests().size(), 1u) << status;
  }
  TestHttpServer busy(scriptedAnswers({answer(429)}));
  request.url = busy.url("/x");
  EXPECT_EQ(performWithRetries(request, {}, 0, 1, 0).status, 429);
  EXPECT_EQ(busy.requests().size(), 1u);

  TestResponse dropped;
  dropped.drop = true;
  TestHttpServer flaky(scriptedAnswers({dropped, answer(200, "again")}));
  request.url = flaky.url("/x");
  HttpResponse const second = performWithRetries(request, {}, 1, 1, 0);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(flaky.requests().size(), 2u);
}

TEST(ApiTransfer, RetryAfterCancelAndDeadline) {
  ApiTestScope scope;
  TestHttpServer server(scriptedAnswers({answer(503, "", {{"Retry-After", "120"}})}));
  HttpRequest request;
  request.url = server.url("/x");
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto const start = std::chrono::steady_clock::now();
  HttpResponse const response = performWithRetries(request, [&cancel] { return cancel.load(); }, 3, 10, 0);
  auto const stopped = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(response.cancelled);
  EXPECT_EQ(response.error, "cancelled");
  EXPECT_LT(stopped - start, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests().size(), 1u);

  // A back-off that would end past the deadline is not started.
  TestHttpServer failing(scriptedAnswers({answer(500, "down")}));
  request.url = failing.url("/x");
  auto const t0 = std::chrono::steady_clock::now();
  HttpResponse const last = performWithRetries(request, {}, 3, 1000, steadyNowMs() + 500);
  EXPECT_EQ(last.status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(failing.requests().size(), 1u);
  // A deadline already passed makes no attempt at all.
  HttpResponse const late = performWithRetries(request, {}, 3, 1, steadyNowMs() - 1);
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(failing.requests().size(), 1u);

  EXPECT_TRUE(sleepCancellable(5, {}));
  EXPECT_FALSE(sleepCancellable(1000, [] { return true; }));
}

TEST(ApiTransfer, FailureTexts) {
  MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(bodyExcerpt(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
  EXPECT_EQ(bodyExcerpt(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(bodyExcerpt(std::string("0123\0" "5678", 10)), "(10 Bytes)");
  struct Case {
    HttpResponse response;
    double timeout;
    char const* text;
  };
  HttpResponse cancelled;
  cancelled.cancelled = true;
  HttpResponse timedOut;
  timedOut.timedOut = true;
  HttpResponse noConnection;
  noConnection.error = "Couldn't connect to server";
  HttpResponse notFound;
  notFound.status = 404;
  HttpResponse redirect;
  redirect.status = 302;
  redirect.body = "moved";
  Case const cases[] = {
      {cancelled, 30, "cancelled"},
      {timedOut, 30, "Timed out after 30 s"},
      {timedOut, 2.5, "Timed out after 2.5 s"},
      {noConnection, 30, "No connection: Couldn't connect to server"},
      {notFound, 30, "HTTP 404: "},
      {redirect, 30, "HTTP 302: moved"},
  };
  for (Case const& c : cases) {
    ApiResult out;
    out.ok = true;
    describeTransferFailure(out, c.timeout, c.response);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.text);
  }
  ApiResult out;
  refuseDownload(out, "http://x/", "why");
  EXPECT_EQ(out.error, "Download refused (http://x/): why");
  core::setMessageLocale(core::MessageLocale::German);
  ApiResult german;
  describeTransferFailure(german, 30, timedOut);
  EXPECT_EQ(german.error, "Zeitüberschreitung nach 30 s");
}

// A chain of redirects: /hop/N answers with a redirect to /hop/N+1 until
// `last`, which answers the file.
TestHttpServer::Handler hops(int last) {
  return [last](TestRequest const& request) {
    int const n = std::stoi(request.target.substr(5));
    if (n < last) return answer(302, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
    return answer(200, "file", {{"Content-Type", "image/png"}});
  };
}

class ApiDownloadTest : public ::testing::Test {
 protected:
  ApiResult download(std::string const& url, HttpRequest const& submitted, bool fromTemplate = false) {
    ApiResult out;
    out.ok = true;
    settings.timeout = 5;
    settings.retries = 0;
    downloadApiFiles(out, {{url, fromTemplate}}, submitted, settings, {}, scope.policy, steadyNowMs() + 5000);
    return out;
  }
  HttpRequest submittedTo(std::string const& url) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    return r;
  }

  MessageLocaleGuard english{core::MessageLocale::English};
  ApiTestScope scope;
  ApiNodeSettings settings;
};

TEST_F(ApiDownloadTest, RedirectLimitAndLocations) {
  TestHttpServer five(hops(5));
  ApiResult out = download(five.url("/hop/0"), submittedTo(five.url("/run")));
  EXPECT_TRUE(out.ok) << out.error;
  ASSERT_EQ(out.downloads.size(), 1u);
  EXPECT_EQ(out.downloads.begin()->first, five.url("/hop/0"));
  EXPECT_EQ(out.downloads.begin()->second.mimeType, "image/png");
  EXPECT_EQ(five.requests().size(), 6u);

  TestHttpServer six(hops(6));
  out = download(six.url("/hop/0"), submittedTo(six.url("/run")));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Download refused (" + six.url("/hop/6") + "): only http and https addresses, at most 5 redirects");
  EXPECT_EQ(six.requests().size(), 6u);

  std::string const port = std::to_string(five.port());
  struct Case {
    std::string location;
    bool follows;
  };
  Case const cases[] = {
      {"file.png", false},
      {"Https://h/", false},
      {"ftp://h/", false},
      {"/hop/5", true},
      {"//127.0.0.1:" + port + "/hop/5", true},
      {"HTTP://127.0.0.1:" + port + "/hop/5", true},
  };
  for (Case const& c : cases) {
    TestHttpServer server([&c](TestRequest const& request) {
      if (request.target == "/start") return answer(301, "", {{"Location", c.location}});
      return hops(5)(request);
    });
    out = download(server.url("/start"), submittedTo(server.url("/run")));
    EXPECT_EQ(out.ok, c.follows) << c.location << " " << out.error;
    if (!c.follows && c.location != "ftp://h/") {
      EXPECT_EQ(out.error, "Download refused (" + server.url("/start") + "): redirect to a disallowed address");
    }
  }
}

TEST_F(ApiDownloadTest, CredentialsOnlyToTheServiceOrigin) {
  TestHttpServer service(hops(0));
  TestHttpServer other(hops(0));
  // Same origin: the submitted headers without Content-Type, in order.
  ApiResult out = download(service.url("/hop/0"), submittedTo(service.url("/run")));
  ASSERT_TRUE(out.ok) << out.error;
  std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 1u);
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].method, "GET");
  // The same host on another port is another origin.
  out = download(other.url("/hop/0"), submittedTo(service.url("/run")));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(other.requests().at(0).headers.count("authorization"), 0u);
  // A redirect from the service to another origin drops them.
  TestHttpServer bouncing([&other](TestRequest const& request) {
    if (request.target == "/bounce") return answer(302, "", {{"Location", other.url("/hop/0")}});
    return answer(404);
  });
  out = download(bouncing.url("/bounce"), submittedTo(bouncing.url("/run")));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(bouncing.requests().at(0).headers.count("authorization"), 1u);
  EXPECT_EQ(other.requests().back().headers.count("authorization"), 0u);
  // http versus https on the same host and port differ too.
  EXPECT_TRUE(forwardedHeaders(submittedTo("https://svc.test/run"), "http://svc.test:443/f").empty());
  EXPECT_EQ(forwardedHeaders(submittedTo("https://SVC.test:443/run"), "https://svc.test/f").size(), 1u);
}

TEST_F(ApiDownloadTest, AddressRules) {
  TestHttpServer files(hops(0));
  std::string const port = std::to_string(files.port());
  // A name pinned to two addresses, the second of them dead: both go to the
  // transfer in one entry, so the first is still reached.
  ApiResult out = download("http://two.test:" + port + "/hop/0", submittedTo(files.url("/run")));
  EXPECT_TRUE(out.ok) << out.error;
  out = download("http://svc.test:" + port + "/hop/0", submittedTo(files.url("/run")));
  EXPECT_TRUE(out.ok) << out.error;

  // A public service may not send the node to private addresses.
  out = download("http://ten.test/f.png", submittedTo("https://public.test/run"));
  EXPECT_EQ(out.error, "Download refused (http://ten.test/f.png): local or private address while the service itself is not local");
  out = download("http://svc.test:" + port + "/hop/0", submittedTo("https://public.test/run"));
  EXPECT_FALSE(out.ok);
  scope.policy.localServiceHosts = {"svc.test"};
  out = download("http://svc.test:" + port + "/hop/0", submittedTo("https://public.test/run"));
  EXPECT_TRUE(out.ok) << out.error;

  out = download("http://nowhere.invalid/f", submittedTo(files.url("/run")));
  EXPECT_EQ(out.error, "Download refused (http://nowhere.invalid/f): server “nowhere.invalid” is not allowed");
  scope.policy.approvedHosts.push_back("nowhere.invalid");
  scope.apply();
  setApiResolverOverride([](std::string const&) { return std::vector<std::string>{}; });
  out = download("http://nowhere.invalid/f", submittedTo(files.url("/run")));
  EXPECT_EQ(out.error, "Download refused (http://nowhere.invalid/f): name does not resolve");

  // A pending approval stops without an error text; the template URL is asked.
  std::string askedUrl;
  scope.policy.approvedHosts = {"127.0.0.1"};
  scope.policy.approvalCallback = [&askedUrl](HostApprovalRequest const& r) {
    askedUrl = r.url;
    return HostApproval::pending;
  };
  scope.apply();
  settings.downloadUrl = "http://files.test/{{value}}";
  out = download("http://files.test/a", submittedTo(files.url("/run")), true);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.pendingApprovalHost, "files.test");
  EXPECT_TRUE(out.error.empty());
  EXPECT_EQ(askedUrl, "http://files.test/{{value}}");

  setApiResolverOverride({});
  TestHttpServer missing(scriptedAnswers({answer(404, "gone")}));
  out = download(missing.url("/f"), submittedTo(missing.url("/run")));
  EXPECT_EQ(out.error, "Download failed (" + missing.url("/f") + "): HTTP 404: gone");
}

}  // namespace
}  // namespace velto::nodes::detail
