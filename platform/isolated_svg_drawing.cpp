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
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fresh_memory.h"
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

// Reads the helper's bands and hands them on in runs of rows: a band's rows
// up to the next multiple of the run's rows, or to the band's end. Each band
// is checked against the picture asked for before a byte of it is stored, so
// a run never holds more than width × runRows pixels, and never one twice.
class IsolatedSvgDrawing::RunReceiver {
 public:
  enum class Next { Run, Done, DrawFailed, Broke };

  RunReceiver(IsolatedSvgDrawing& drawing, int width, int height, int runRows, Clock::time_point deadline)
      : drawing_(drawing),
        width_(width),
        height_(height),
        runRows_(runRows),
        deadline_(deadline) {}

  // The next run, its pixels received into `slot` (room for width ×
  // min(runRows, height) pixels), or how the picture ended.
  Next next(std::uint8_t* slot, Rows& run) {
    if (rowsLeft_ == 0) {
      protocol::BandRecord band;
      io_ = drawing_.receive(&band, sizeof band, deadline_);
      if (io_ != Io::Ok) return Next::Broke;
      if (band.kind == protocol::BandKind::Done && stripX_ == width_) return Next::Done;
      if (band.kind == protocol::BandKind::Failed) return Next::DrawFailed;
      // A band must lie inside the picture and start where the one before
      // ended: strips of columns from the left, each filled from the top in
      // bands as wide as the strip. So every pixel comes exactly once, and
      // the picture is whole when the last strip reaches the right edge.
      const bool inStrip = nextY_ == 0 || band.columns == band_.columns;
      const bool inside = band.kind == protocol::BandKind::Band && band.columns >= 1 && band.rows >= 1 &&
                          band.x0 == stripX_ && band.y0 == nextY_ && inStrip && band.columns <= width_ - band.x0 &&
                          band.rows <= height_ - band.y0;
      if (!inside) {
        io_ = Io::Closed;
        return Next::Broke;
      }
      nextY_ = band.y0 + band.rows;
      if (nextY_ == height_) {
        stripX_ = band.x0 + band.columns;
        nextY_ = 0;
      }
      band_ = band;
      row_ = band.y0;
      rowsLeft_ = band.rows;
    }
    const long long runEnd = (static_cast<long long>(row_) / runRows_ + 1) * runRows_;
    const int rows = static_cast<int>(std::min<long long>(rowsLeft_, runEnd - row_));
    run = Rows{band_.x0, row_, band_.columns, rows, slot};
    io_ = drawing_.receive(slot, static_cast<std::size_t>(band_.columns) * 4 * static_cast<std::size_t>(rows),
                           deadline_);
    if (io_ != Io::Ok) return Next::Broke;
    row_ += rows;
    rowsLeft_ -= rows;
    return Next::Run;
  }

  Io io() const noexcept { return io_; }
  // The time limit moved on by `wait`: the time the helper stood still
  // because the sink had not yet taken the run before.
  void allow(Clock::duration wait) noexcept { deadline_ += wait; }

 private:
  IsolatedSvgDrawing& drawing_;
  const int width_;
  const int height_;
  const int runRows_;
  Clock::time_point deadline_;
  protocol::BandRecord band_;
  int stripX_ = 0;  // where the strip of columns being filled starts
  int nextY_ = 0;   // the first row of that strip not received yet
  int row_ = 0;
  int rowsLeft_ = 0;
  Io io_ = Io::Ok;
};

SvgHelperResult IsolatedSvgDrawing::render(double scale, int width, int height, std::uint8_t* out) {
  if (out == nullptr && result_ == SvgHelperResult::Done && socket_ >= 0) return SvgHelperResult::DrawFailed;
  // Copied on into `out` run by run: two runs of 256 rows are all the room
  // held beside the picture.
  constexpr int kRunRows = 256;
  return render(scale, width, height, kRunRows, [&](const Rows& run) {
    const std::size_t rowBytes = static_cast<std::size_t>(run.columns) * 4;
    for (int y = 0; y < run.rows; ++y) {
      std::memcpy(out + (static_cast<std::size_t>(run.y0 + y) * static_cast<std::size_t>(width) + run.x0) * 4,
                  run.pixels + static_cast<std::size_t>(y) * rowBytes, rowBytes);
    }
  });
}

SvgHelperResult IsolatedSvgDrawing::render(double scale, int width, int height, int runRows,
                                           const std::function<void(const Rows&)>& sink) {
  if (result_ != SvgHelperResult::Done || socket_ < 0) return SvgHelperResult::Broke;
  if (width < 1 || height < 1 || runRows < 1) return SvgHelperResult::DrawFailed;
  const Clock::time_point deadline = Clock::now() + settings_.timeLimit;
  const protocol::RenderRequest request{scale, width, height};
  const Io io = send(&request, sizeof request, deadline);
  if (io != Io::Ok) return fail(io);

  // Two runs' room, from the picture asked for (never from what the helper
  // says): one run taken by the sink while the next is received.
  const std::uint64_t slotPixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(std::min(runRows, height));
  if (slotPixels > SIZE_MAX / 8) return fail(Io::Closed);
  const std::size_t slotBytes = static_cast<std::size_t>(slotPixels) * 4;
  std::unique_ptr<std::uint8_t[]> slots(new (std::nothrow) std::uint8_t[2 * slotBytes]);
  if (!slots) return fail(Io::Closed);
  prepareLargeBuffer(slots.get(), 2 * slotBytes);
  std::uint8_t* const slot[2] = {slots.get(), slots.get() + slotBytes};

  RunReceiver receiver(*this, width, height, runRows, deadline);
  Rows runs[2];
  int taken = 0;
  RunReceiver::Next next = receiver.next(slot[0], runs[0]);
  while (next == RunReceiver::Next::Run) {
    const int other = 1 - taken;
    RunReceiver::Next following = RunReceiver::Next::Broke;
    Clock::time_point received{};
    std::thread receiving;
    try {
      receiving = std::thread([&] {
        following = receiver.next(slot[other], runs[other]);
        received = Clock::now();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the next run is received after this one.
    }
    {
      // Should the sink throw, the socket is shut so the receiving thread
      // returns at once instead of at the time limit.
      struct Joiner {
        std::thread& thread;
        int socket;
        ~Joiner() {
          if (!thread.joinable()) return;
          ::shutdown(socket, SHUT_RDWR);
          thread.join();
        }
      } joiner{receiving, socket_};
      const Clock::time_point sinkBegan = Clock::now();
      sink(runs[taken]);
      const Clock::time_point sinkEnded = Clock::now();
      // The time limit is the helper's: time it waited for the sink to
      // take a run (its socket full meanwhile) is not counted.
      if (receiving.joinable()) {
        receiving.join();
        if (received < sinkEnded) receiver.allow(sinkEnded - std::max(received, sinkBegan));
      } else {
        receiver.allow(sinkEnded - sinkBegan);
        following = receiver.next(slot[other], runs[other]);
      }
    }
    next = following;
    taken = other;
  }
  switch (next) {
    case RunReceiver::Next::Done:
      stop();
      return SvgHelperResult::Done;
    case RunReceiver::Next::DrawFailed:
      stop();
      return SvgHelperResult::DrawFailed;
    default:
      return fail(receiver.io());
  }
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
