#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::models::test {

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> rawHeaders;  // as sent, in order
  std::string body;  // raw bytes
  bool hasContentLength = false;
  std::chrono::steady_clock::time_point arrival;  // when the request was complete
};

struct TestResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendLength = true;  // false: the body ends when the connection closes
  int delayMs = 0;         // waited before answering
  bool drop = false;       // close the connection without any answer
};

// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told
// otherwise; ephemeral port) for tests: one connection at a time, one request
// per connection, every request recorded.
class TestHttpServer {
 public:
  using Handler = std::function<TestResponse(TestRequest const&)>;

  explicit TestHttpServer(Handler handler, std::string const& bindAddress = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(TestHttpServer const&) = delete;
  TestHttpServer& operator=(TestHttpServer const&) = delete;

  int port() const { return port_; }
  // "http://<bind address>:<port>" + path.
  std::string url(std::string const& path) const;
  std::vector<TestRequest> requests() const;
  void setHandler(Handler handler);

 private:
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

// A handler that gives the answers in order, repeating the last one.
TestHttpServer::Handler scriptedAnswers(std::vector<TestResponse> answers);

// Serves `bytes` as a file, answering "Range: bytes=N-" with 206 (or 416 when N is
// past the end).
TestResponse serveBytes(TestRequest const& request, std::string const& bytes);

}  // namespace velto::models::test
