#include "nodes/api/api_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nodes/api/api_transfer.h"
#include "tests/nodes/api/api_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using velto::models::test::scriptedAnswers;
using velto::models::test::TestHttpServer;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::testing::answer;
using velto::testing::ApiTestScope;
using velto::testing::MessageLocaleGuard;
using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;

TEST(ApiJobParts, ValueListsAndJobPlaceholders) {
  EXPECT_EQ(splitValueList("failed, canceled"), (std::vector<std::string>{"failed", "canceled"}));
  EXPECT_EQ(splitValueList(" a ;b,,; c d ,"), (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_TRUE(splitValueList(" , ;").empty());
  EXPECT_EQ(replaceJobPlaceholder("r/{{job}}/{{job}}", "4{{job}}"), "r/4{{job}}/4{{job}}");
  EXPECT_EQ(replaceJobPlaceholder("{{ job }}", "1"), "{{ job }}");
  ApiNodeSettings s;
  s.pollUrl = "http://h/{{ job }}?x={{foo}}&k={{key}}&r={{run}}{{";
  s.run = 5;
  EXPECT_EQ(expandStatusUrl(s, {}, "a/b c"), "http://h/a%2Fb%20c?x={{foo}}&k=&r=5{{");
}

class ApiJobTest : public ::testing::Test {
 protected:
  ApiJobTest() : ctx(env, runtime::NodeDescriptor{}) {
    settings.method = "POST";
    settings.timeout = 5;
    settings.retries = 0;
    settings.jobPath = "id";
    settings.statusPath = "status";
    settings.doneValue = "succeeded";
    settings.failValue = "failed, canceled";
    settings.pollInterval = 0.02;
  }
  ApiResult run(std::string const& url, std::function<bool()> cancelled = {}) {
    HttpRequest submitted;
    submitted.method = "POST";
    submitted.url = url;
    submitted.body = "{}";
    submitted.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    ApiResult out;
    runApiJob(out, ctx, settings, submitted, {}, cancelled, scope.policy);
    return out;
  }

  MessageLocaleGuard english{core::MessageLocale::English};
  ApiTestScope scope;
  NodeTestEnv env;
  TestEvalContext ctx;
  ApiNodeSettings settings;
};

TEST_F(ApiJobTest, DirectMode) {
  TestHttpServer server(scriptedAnswers({answer(201, R"({"x":1})", {{"Content-Type", "application/json"}})}));
  settings.resultRoot = "{{job}}r";
  settings.downloadUrl = "http://h/{{job}}{{value}}";
  ApiResult out = run(server.url("/run"));
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_EQ(std::string(out.body.begin(), out.body.end()), R"({"x":1})");
  EXPECT_EQ(out.contentType, "application/json");
  EXPECT_EQ(out.resultRoot, "r");
  EXPECT_EQ(out.downloadUrl, "http://h/{{value}}");
  EXPECT_EQ(out.scale, 1.0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{}");

  // Inline data is read from the body later, never downloaded.
  TestHttpServer inlined(scriptedAnswers({answer(200, R"({"img":"aGk=","d":"data:image/png;base64,aGk="})")}));
  settings.downloadUrl.clear();
  settings.resultRoot.clear();
  settings.outputs = {{"img", "image"}, {"d", "file"}};
  out = run(inlined.url("/run"));
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.downloads.empty());
  EXPECT_EQ(inlined.requests().size(), 1u);

  TestHttpServer moved(scriptedAnswers({answer(302, "see other", {{"Location", "/elsewhere"}})}));
  out = run(moved.url("/run"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "HTTP 302: see other");
  EXPECT_EQ(moved.requests().size(), 1u);
}

TEST_F(ApiJobTest, PollsUntilDoneAndDownloads) {
  std::string const png = "\x89PNG-ish";
  std::vector<TestResponse> const statuses = {
      answer(200, "still working", {{"Content-Type", "text/plain"}}),
      answer(200, R"({"state":{"42":"running"}})"),
      answer(200, R"({"state":{"42":"Canceled"}})"),
      answer(200, R"({"state":{"42":"succeeded"},"out42":{"img":"/f/a b.png","inline":"aGk="}})"),
  };
  auto statusAnswers = scriptedAnswers(statuses);
  std::string serverUrl;
  TestHttpServer server([&](TestRequest const& request) {
    if (request.target == "/submit") return answer(201, R"({"id":42})");
    if (request.target == "/status/42") return statusAnswers(request);
    if (request.target == "/dl?p=%2Ff%2Fa%20b.png") return answer(200, png, {{"Content-Type", "image/png"}});
    return answer(404);
  });
  settings.mode = 1;
  settings.pollUrl = server.url("/status/{{job}}");
  settings.statusPath = "state.{{job}}";
  settings.resultRoot = "out{{job}}";
  settings.downloadUrl = server.url("/dl?p={{value}}");
  settings.outputs = {{"img", "image"}, {"body", "image"}};
  ApiResult const out = run(server.url("/submit"));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.resultRoot, "out42");
  ASSERT_EQ(out.downloads.size(), 1u);
  EXPECT_EQ(out.downloads.begin()->first, server.url("/dl?p=%2Ff%2Fa%20b.png"));
  EXPECT_EQ(std::string(out.downloads.begin()->second.bytes.begin(), out.downloads.begin()->second.bytes.end()), png);

  std::vector<TestRequest> const seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, "/status/42");
    EXPECT_EQ(seen[i].headers.count("content-type"), 0u);
    EXPECT_FALSE(seen[i].hasContentLength);
    EXPECT_TRUE(seen[i].body.empty());
    EXPECT_EQ(seen[i].headers.at("authorization"), "Bearer k");
    EXPECT_GE(seen[i].arrival - seen[i - 1].arrival, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen[5].headers.at("authorization"), "Bearer k");
}

TEST_F(ApiJobTest, JobFailuresAndLimits) {
  settings.mode = 1;
  TestHttpServer server([](TestRequest const& request) {
    if (request.target == "/submit") return answer(200, R"({"id":"j1"})");
    if (request.target == "/noid") return answer(200, R"({"other":1})");
    if (request.target == "/status/j1") return answer(200, R"({"status":"canceled","why":"quota"})");
    return answer(200, "plain text forever");
  });
  settings.pollUrl = server.url("/status/{{job}}");
  ApiResult out = run(server.url("/submit"));
  EXPECT_EQ(out.error, R"(Job failed: {"status":"canceled","why":"quota"})");

  out = run(server.url("/noid"));
  EXPECT_EQ(out.error, R"(Job ID not found at “id”: {"other":1})");

  settings.pollUrl = server.url("/forever/{{job}}");
  settings.timeout = 0.3;
  auto const start = std::chrono::steady_clock::now();
  out = run(server.url("/submit"));
  EXPECT_EQ(out.error, "Timed out after 0.3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  settings.timeout = 5;
  settings.pollUrl = "ftp://x/{{job}}";
  out = run(server.url("/submit"));
  EXPECT_EQ(out.error, "Status URL missing or not allowed: ftp://x/j1");
  settings.pollUrl = "http://not-approved.test/{{job}}";
  out = run(server.url("/submit"));
  EXPECT_EQ(out.error, "Status URL missing or not allowed: http://not-approved.test/j1");

  // Cancelled while waiting for the next poll.
  settings.pollUrl = server.url("/forever/{{job}}");
  settings.pollInterval = 30;
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto const t0 = std::chrono::steady_clock::now();
  out = run(server.url("/submit"), [&cancel] { return cancel.load(); });
  canceller.join();
  EXPECT_EQ(out.error, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(ApiJobTest, StatusOnAnotherOriginGetsNoCredential) {
  TestHttpServer other(scriptedAnswers({answer(200, R"({"status":"succeeded"})")}), "127.0.0.2");
  TestHttpServer service(scriptedAnswers({answer(200, R"({"id":7})")}));
  settings.mode = 1;
  settings.pollUrl = other.url("/s/{{job}}");
  settings.doneValue = "";
  ApiResult const out = run(service.url("/submit"));
  ASSERT_TRUE(out.ok) << out.error;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/s/7");
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(service.requests()[0].headers.at("authorization"), "Bearer k");
}

TEST_F(ApiJobTest, PendingDownloadApproval) {
  TestHttpServer server(scriptedAnswers({answer(200, R"({"img":"http://elsewhere.test/a.png"})")}));
  scope.policy.approvalCallback = [](HostApprovalRequest const&) { return HostApproval::pending; };
  scope.apply();
  settings.outputs = {{"img", "image"}};
  ApiResult const out = run(server.url("/run"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.pendingApprovalHost, "elsewhere.test");
  EXPECT_TRUE(out.error.empty());
}

}  // namespace
}  // namespace velto::nodes::detail
