#include "models/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "models/transport.h"
#include "tests/support/http_test_server.h"

namespace {

using velto::models::test::TestHttpServer;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::nodes::detail::HttpRequest;
using velto::nodes::detail::HttpResponse;
using velto::nodes::detail::httpPerform;

TestResponse echo(TestRequest const& request) {
  TestResponse response;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = request.method + " " + request.target + " [" + request.body + "]";
  return response;
}

TEST(HttpClient, MethodsAndBodies) {
  TestHttpServer server(echo);
  struct Case {
    char const* method;
    char const* body;
    char const* sentMethod;
    bool bodySent;  // a Content-Length header arrived
  };
  Case const cases[] = {
      {"", "", "GET", false},
      {"GET", "", "GET", false},
      {"get", "x=1", "get", true},  // lower case is a custom method with the body as POST fields
      {"DELETE", "gone", "DELETE", true},
      {"DELETE", "", "DELETE", false},
      {"POST", "", "POST", true},
      {"PUT", "abc", "PUT", true},
  };
  for (Case const& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.body = c.body;
    request.url = server.url("/echo");
    HttpResponse const response = httpPerform(request, {});
    EXPECT_EQ(response.status, 200) << c.method;
    EXPECT_TRUE(response.error.empty()) << response.error;
    EXPECT_EQ(response.contentType, "text/plain");
    TestRequest const seen = server.requests().back();
    EXPECT_EQ(seen.method, c.sentMethod);
    EXPECT_EQ(seen.hasContentLength, c.bodySent) << c.method << " '" << c.body << "'";
    if (c.bodySent) {
      EXPECT_EQ(seen.headers.at("content-length"), std::to_string(std::string(c.body).size()));
    }
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.at("user-agent"), "VELTO API-Aufruf");
    EXPECT_EQ(seen.headers.count("expect"), 0u);
  }
}

TEST(HttpClient, HeadersSentInOrderAndUnsafeHeadersRefused) {
  TestHttpServer server(echo);
  HttpRequest request;
  request.url = server.url("/h");
  request.headers = {{"X-One", "1"}, {"X-Two", "two words"}};
  request.userAgent = "Tester/1";
  EXPECT_EQ(httpPerform(request, {}).status, 200);
  TestRequest const seen = server.requests().back();
  EXPECT_EQ(seen.headers.at("x-one"), "1");
  EXPECT_EQ(seen.headers.at("x-two"), "two words");
  EXPECT_EQ(seen.headers.at("user-agent"), "Tester/1");

  std::size_t const before = server.requests().size();
  for (auto const& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nInjected: 1"}, {"X-Bad\n", "a"}, {"X-Bad", std::string("a\0b", 3)}}) {
    HttpRequest bad;
    bad.url = server.url("/bad");
    bad.headers = {header};
    HttpResponse const response = httpPerform(bad, {});
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "invalid request header");
  }
  HttpRequest badMethod;
  badMethod.url = server.url("/bad");
  badMethod.method = "GET /x HTTP/1.1\r\nHost: y\r\n\r\nGET";
  EXPECT_EQ(httpPerform(badMethod, {}).status, 0);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(HttpClient, RedirectsAndFinalHeaders) {
  TestHttpServer server([&](TestRequest const& request) {
    TestResponse response;
    std::string const& target = request.target;
    if (target.rfind("/hop/", 0) == 0) {
      int const n = std::stoi(target.substr(5));
      response.status = 302;
      response.reason = "Found";
      response.headers.emplace_back("Location", n > 1 ? "/hop/" + std::to_string(n - 1) : "/final");
      response.headers.emplace_back("Content-Type", "a");
      response.headers.emplace_back("Retry-After", "5");
      return response;
    }
    response.body = "done";
    if (target == "/final") response.headers.emplace_back("Content-Type", "b");
    return response;
  });
  HttpRequest request;
  request.followRedirects = true;
  request.url = server.url("/hop/3");
  HttpResponse response = httpPerform(request, {});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.contentType, "b");  // only the final response's headers remain
  EXPECT_TRUE(response.location.empty());
  EXPECT_FALSE(response.retryAfter.has_value());

  request.url = server.url("/hop/6");  // six redirects: one too many
  response = httpPerform(request, {});
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
  EXPECT_TRUE(response.body.empty());

  request.followRedirects = false;
  request.url = server.url("/hop/1");
  response = httpPerform(request, {});
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.location, "/final");
  EXPECT_EQ(response.contentType, "a");
  EXPECT_EQ(response.retryAfter, 5);
}

// A reason phrase may hold a colon: the status line still starts a new
// response, whose status reaches onStatus and whose headers replace the
// redirect's.
TEST(HttpClient, StatusLinesWithAColonInTheReason) {
  TestHttpServer server([&](TestRequest const& request) {
    TestResponse response;
    if (request.target == "/moved") {
      response.status = 302;
      response.reason = "Found: elsewhere";
      response.headers.emplace_back("Location", "/final");
      response.headers.emplace_back("Content-Type", "a");
      return response;
    }
    response.reason = "OK: here";
    response.body = "done";
    return response;
  });
  HttpRequest request;
  request.followRedirects = true;
  request.url = server.url("/moved");
  int seen = -1;
  std::string body;
  request.onStatus = [&](int status) {
    seen = status;
    return true;
  };
  request.onData = [&](char const* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  HttpResponse const response = httpPerform(request, {});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(body, "done");
  EXPECT_TRUE(response.contentType.empty()) << response.contentType;
  EXPECT_TRUE(response.location.empty()) << response.location;
}

TEST(HttpClient, RetryAfterValues) {
  std::string value;
  TestHttpServer server([&](TestRequest const&) {
    TestResponse response;
    response.status = 503;
    response.reason = "Busy";
    response.headers.emplace_back("Retry-After", value);
    response.body = "later";
    return response;
  });
  struct Case {
    char const* header;
    std::optional<int> expected;
  };
  Case const cases[] = {{"7200", 3600},   {"120", 120}, {"0", 0}, {"-5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"99999999999999999999999", 3600}};
  for (Case const& c : cases) {
    value = c.header;
    HttpRequest request;
    request.url = server.url("/r");
    HttpResponse const response = httpPerform(request, {});
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "later");  // an error status is no failure
    EXPECT_EQ(response.retryAfter, c.expected) << c.header;
  }
}

TEST(HttpClient, CancelAndRefusingCallbacks) {
  TestHttpServer server([](TestRequest const&) {
    TestResponse response;
    response.body = std::string(100000, 'x');
    return response;
  });
  HttpRequest request;
  request.url = server.url("/big");
  HttpResponse response = httpPerform(request, [] { return true; });
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.cancelled);
  EXPECT_EQ(response.error, "cancelled");

  bool dataSeen = false;
  int statusSeen = 0;
  request.onData = [&](char const*, std::size_t) {
    dataSeen = true;
    return true;
  };
  request.onStatus = [&](int status) {
    statusSeen = status;
    return false;
  };
  response = httpPerform(request, {});
  EXPECT_EQ(statusSeen, 200);
  EXPECT_FALSE(dataSeen);
  EXPECT_TRUE(response.cancelled);
  EXPECT_EQ(response.error, "cancelled");

  std::size_t streamed = 0;
  request.onStatus = {};
  request.onData = [&](char const*, std::size_t n) {
    streamed += n;
    return true;
  };
  response = httpPerform(request, {});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(streamed, 100000u);
  EXPECT_TRUE(response.body.empty());  // streamed bodies are not kept
}

TEST(HttpClient, ConnectionFailureAndNoTimeLimits) {
  int port = 0;
  {
    TestHttpServer closed(echo);
    port = closed.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpResponse response = httpPerform(request, {});
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
  EXPECT_FALSE(response.cancelled);

  // A request with neither limit gets the default limit instead of failing at once.
  TestHttpServer server(echo);
  request.url = server.url("/x");
  request.timeoutMs = 0;
  request.stallTimeoutMs = 0;
  response = httpPerform(request, {});
  EXPECT_EQ(response.status, 200);

  request.url = "ftp://127.0.0.1/";  // only http and https are spoken
  EXPECT_EQ(httpPerform(request, {}).status, 0);
}

TEST(Transport, RangeAndUserAgent) {
  TestHttpServer server([](TestRequest const& request) {
    return velto::models::test::serveBytes(request, std::string(2000000, 'z'));
  });
  auto const transport = velto::models::makeHttpTransport();
  std::size_t received = 0;
  int status = 0;
  std::uint64_t lastDone = 0;
  auto const result = transport->get(
      server.url("/f"), 1048576,
      [&](int s) {
        status = s;
        return true;
      },
      [&](char const*, std::size_t n) {
        received += n;
        return true;
      },
      [&](std::uint64_t done, std::uint64_t) { lastDone = done; }, {});
  EXPECT_EQ(result.httpStatus, 206);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(status, 206);
  EXPECT_EQ(received, 2000000u - 1048576u);
  EXPECT_EQ(lastDone, received);
  TestRequest const ranged = server.requests().back();
  EXPECT_EQ(ranged.headers.at("range"), "bytes=1048576-");
  EXPECT_EQ(ranged.headers.at("user-agent"), "Orbisal Velto/velto-core 1.0.0 (models)");

  transport->get(server.url("/f"), 0, {}, [](char const*, std::size_t) { return true; }, {}, {});
  EXPECT_EQ(server.requests().back().headers.count("range"), 0u);

  bool statusCalled = false;
  auto const cancelled = transport->get(
      server.url("/f"), 0,
      [&](int) {
        statusCalled = true;
        return true;
      },
      [](char const*, std::size_t) { return true; }, {}, [] { return true; });
  EXPECT_EQ(cancelled.httpStatus, 0);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(statusCalled);
}

}  // namespace
