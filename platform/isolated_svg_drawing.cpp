#include "platform/isolated_svg_drawing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_paths.h"
#include "platform/svg_helper_protocol.h"

extern char** environ;

namespace velto::platform {

namespace protocol = svg_helper;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex settingsMutex;
SvgHelperSettings currentSettings;

// Waits until `fd` is ready for `events` or the deadline passes; false then.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Whole seconds of the helper's own alarm: past the library's limit, so the
// library normally ends it first.
std::uint64_t alarmSeconds(std::chrono::milliseconds limit) {
  return static_cast<std::uint64_t>(std::max<long long>(limit.count(), 0) / 1000) + 2;
}

}  // namespace

SvgHelperSettings svgHelperSettings() {
  const std::lock_guard lock(settingsMutex);
  return currentSettings;
}

void setSvgHelperSettings(const SvgHelperSettings& settings) {
  const std::lock_guard lock(settingsMutex);
  currentSettings = settings;
}

std::string svgHelperProgram(const SvgHelperSettings& settings) {
  if (!settings.program.empty()) return settings.program;
  const std::string folder = ownModuleFolder();
  if (folder.empty()) return {};
  return (std::filesystem::path(folder) / "velto_svg_helper").string();
}

IsolatedSvgDrawing::IsolatedSvgDrawing(const std::uint8_t* bytes, std::size_t size, const SvgHelperSettings& settings)
    : settings_(settings) {
  if (bytes == nullptr || size == 0) {
    result_ = SvgHelperResult::NotDrawable;
    return;
  }
  const std::string program = svgHelperProgram(settings_);
  int ends[2];
  if (program.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;

  // The helper's standard input is its end of the socket, its output goes
  // nowhere, and it inherits no other descriptor, no blocked signal and no
  // ignored one (its own alarm must end it).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string addressSpace = "--address-space=" + std::to_string(settings_.addressSpaceBytes);
  std::string seconds = "--seconds=" + std::to_string(alarmSeconds(settings_.timeLimit));
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), addressSpace.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return;
  }
  pid_ = pid;
  socket_ = ends[0];
  ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);

  const Clock::time_point deadline = Clock::now() + settings_.timeLimit;
  const protocol::DrawingRequest request{protocol::kMagic, protocol::kVersion, size};
  protocol::SizeAnswer answer;
  Io io = send(&request, sizeof request, deadline);
  if (io == Io::Ok) io = send(bytes, size, deadline);
  if (io == Io::Ok) io = receive(&answer, sizeof answer, deadline);
  if (io != Io::Ok) {
    result_ = fail(io);
    return;
  }
  if (answer.parsed != 1) {
    result_ = SvgHelperResult::NotDrawable;
    stop();
    return;
  }
  if (!(answer.width > 0.0) || !(answer.height > 0.0) || !std::isfinite(answer.width) ||
      !std::isfinite(answer.height)) {
    result_ = fail(Io::Closed);
    return;
  }
  width_ = answer.width;
  height_ = answer.height;
  result_ = SvgHelperResult::Done;
}

IsolatedSvgDrawing::~IsolatedSvgDrawing() { stop(); }

SvgHelperResult IsolatedSvgDrawing::render(double scale, int width, int height, std::uint8_t* out) {
  if (result_ != SvgHelperResult::Done || socket_ < 0) return SvgHelperResult::Broke;
  if (width < 1 || height < 1 || out == nullptr) return SvgHelperResult::DrawFailed;
  const Clock::time_point deadline = Clock::now() + settings_.timeLimit;
  const protocol::RenderRequest request{scale, width, height};
  Io io = send(&request, sizeof request, deadline);
  const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  std::uint64_t received = 0;
  while (io == Io::Ok) {
    protocol::BandRecord band;
    io = receive(&band, sizeof band, deadline);
    if (io != Io::Ok) break;
    if (band.kind == protocol::BandKind::Done && received == area) {
      stop();
      return SvgHelperResult::Done;
    }
    if (band.kind == protocol::BandKind::Failed) {
      stop();
      return SvgHelperResult::DrawFailed;
    }
    // A band must lie inside the picture and must not add up past it.
    const bool inside = band.kind == protocol::BandKind::Band && band.columns >= 1 && band.rows >= 1 &&
                        band.x0 >= 0 && band.y0 >= 0 && band.columns <= width - band.x0 &&
                        band.rows <= height - band.y0;
    const std::uint64_t bandArea = static_cast<std::uint64_t>(band.columns) * static_cast<std::uint64_t>(band.rows);
    if (!inside || bandArea > area - received) {
      io = Io::Closed;
      break;
    }
    received += bandArea;
    const std::size_t rowBytes = static_cast<std::size_t>(band.columns) * 4;
    for (int y = 0; y < band.rows && io == Io::Ok; ++y) {
      std::uint8_t* row =
          out + (static_cast<std::size_t>(band.y0 + y) * static_cast<std::size_t>(width) + band.x0) * 4;
      io = receive(row, rowBytes, deadline);
    }
  }
  return fail(io);
}

IsolatedSvgDrawing::Io IsolatedSvgDrawing::send(const void* data, std::size_t n, Clock::time_point deadline) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL: a helper that died must not bring SIGPIPE to the host.
    const ssize_t sent = ::send(socket_, bytes, n, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(socket_, POLLOUT, deadline)) return Clock::now() >= deadline ? Io::TimedOut : Io::Closed;
      continue;
    }
    return Io::Closed;
  }
  return Io::Ok;
}

IsolatedSvgDrawing::Io IsolatedSvgDrawing::receive(void* data, std::size_t n, Clock::time_point deadline) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(socket_, bytes, n, 0);
    if (got > 0) {
      bytes += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(socket_, POLLIN, deadline)) return Clock::now() >= deadline ? Io::TimedOut : Io::Closed;
      continue;
    }
    return Io::Closed;
  }
  return Io::Ok;
}

SvgHelperResult IsolatedSvgDrawing::fail(Io io) {
  stop();
  result_ = io == Io::TimedOut ? SvgHelperResult::TimedOut : SvgHelperResult::Broke;
  return result_;
}

void IsolatedSvgDrawing::stop() noexcept {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  if (pid_ > 0) {
    // The helper has nothing left to say, or took too long: it ends here,
    // and is waited for so that no zombie stays behind.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace velto::platform
