#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <charconv>
#include <stdexcept>

namespace velto::models::test {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void sendAll(int fd, std::string const& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t const n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler, std::string const& bindAddress)
    : address_(bindAddress), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    ::close(listenFd_);
    throw std::runtime_error("bad bind address");
  }
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string TestHttpServer::url(std::string const& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TestHttpServer::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int const fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    serve(fd);
    ::close(fd);
  }
}

void TestHttpServer::serve(int fd) {
  std::string data;
  std::size_t headerEnd = std::string::npos;
  char buffer[8192];
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  TestRequest request;
  std::size_t lineEnd = data.find("\r\n");
  std::string const requestLine = data.substr(0, lineEnd);
  std::size_t const firstSpace = requestLine.find(' ');
  std::size_t const secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::size_t position = lineEnd + 2;
  while (position < headerEnd) {
    lineEnd = data.find("\r\n", position);
    std::string const line = data.substr(position, lineEnd - position);
    std::size_t const colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
      request.rawHeaders.emplace_back(line.substr(0, colon), line.substr(valueStart));
    }
    position = lineEnd + 2;
  }
  std::size_t contentLength = 0;
  if (auto const it = request.headers.find("content-length"); it != request.headers.end()) {
    request.hasContentLength = true;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), contentLength);
  }
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < contentLength) {
    ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }

  request.arrival = std::chrono::steady_clock::now();
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  TestResponse const response = handler(request);
  for (int waited = 0; waited < response.delayMs && !stop_; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (response.drop) return;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (auto const& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (response.sendLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  sendAll(fd, head);
  if (request.method != "HEAD") sendAll(fd, response.body);
  ::shutdown(fd, SHUT_WR);
  // Wait for the client to close so it sees the whole answer before the reset.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

TestHttpServer::Handler scriptedAnswers(std::vector<TestResponse> answers) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [answers = std::move(answers), state](TestRequest const&) {
    std::lock_guard<std::mutex> lock(state->first);
    std::size_t const index = std::min(state->second, answers.size() - 1);
    ++state->second;
    return answers[index];
  };
}

TestResponse serveBytes(TestRequest const& request, std::string const& bytes) {
  TestResponse response;
  auto const range = request.headers.find("range");
  if (range == request.headers.end()) {
    response.body = bytes;
    return response;
  }
  std::string const& value = range->second;
  std::size_t start = 0;
  if (value.rfind("bytes=", 0) == 0) std::from_chars(value.data() + 6, value.data() + value.size(), start);
  if (start >= bytes.size()) {
    response.status = 416;
    response.reason = "Range Not Satisfiable";
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
    return response;
  }
  response.status = 206;
  response.reason = "Partial Content";
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(bytes.size() - 1) + "/" +
                                                     std::to_string(bytes.size()));
  response.body = bytes.substr(start);
  return response;
}

}  // namespace velto::models::test
