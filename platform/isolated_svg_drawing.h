#pragma once

// SVG drawings parsed and drawn in a helper process (velto_svg_helper), with
// a time limit on each of its answers and a limit on its address space. A
// drawing that keeps the rasteriser busy without end, or makes it take all
// memory, then costs the helper, never the host.
//
// The helper is started with posix_spawn (the host never forks) from the
// folder of the library holding this code; it gets the drawing's bytes over a
// socket, answers with the drawing's size and, when asked, streams the
// picture in bands. Each band's place and size are checked against the
// picture asked for before a byte of it is stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace velto::platform {

struct SvgHelperSettings {
  // The helper program; empty: velto_svg_helper in the folder of the loaded
  // library (or executable) holding this code.
  std::string program;
  // How long the helper may take for one answer: the drawing's size, or its
  // whole picture. Past it the helper is killed.
  std::chrono::milliseconds timeLimit{10'000};
  // The largest address space the helper may use.
  std::uint64_t addressSpaceBytes = std::uint64_t{4} << 30;
};

// The settings drawings start their helper with: those set last, or the defaults.
SvgHelperSettings svgHelperSettings();
void setSvgHelperSettings(const SvgHelperSettings& settings);

// The helper program the settings name.
std::string svgHelperProgram(const SvgHelperSettings& settings);

enum class SvgHelperResult {
  Done,          // parsed, or drawn
  NotDrawable,   // not an SVG drawing, or one without a positive size
  DrawFailed,    // the rasteriser could not draw it
  NotStarted,    // the helper program is missing or could not be started
  Broke,         // the helper ended or answered out of turn (out of memory, a crash)
  TimedOut,      // the helper took longer than the time limit, and was killed
};

class IsolatedSvgDrawing {
 public:
  // Starts a helper, hands it the drawing in `bytes` and waits for its size;
  // result() says how that went.
  IsolatedSvgDrawing(const std::uint8_t* bytes, std::size_t size, const SvgHelperSettings& settings);
  // Ends the helper (when it still runs) and waits for it.
  ~IsolatedSvgDrawing();
  IsolatedSvgDrawing(const IsolatedSvgDrawing&) = delete;
  IsolatedSvgDrawing& operator=(const IsolatedSvgDrawing&) = delete;

  SvgHelperResult result() const noexcept { return result_; }
  // The drawing's size at 96 dpi, when result() is Done.
  double width() const noexcept { return width_; }
  double height() const noexcept { return height_; }

  // The picture SvgDrawing::render draws with the same arguments, into `out`
  // (width × height × 4 bytes). Only once, and only after result() was Done;
  // the helper ends afterwards.
  SvgHelperResult render(double scale, int width, int height, std::uint8_t* out);

  // Rows of the picture as render() stores them: `rows` rows of `columns`
  // pixels whose top left sits at (x0, y0), each row columns × 4 bytes after
  // the one before.
  struct Rows {
    int x0 = 0;
    int y0 = 0;
    int columns = 0;
    int rows = 0;
    const std::uint8_t* pixels = nullptr;
  };
  // The same picture handed to `sink` in runs of rows instead, so nothing
  // holds the whole picture: the runs cover it once each, and none crosses a
  // row that is a multiple of `runRows` (at least 1). While `sink` takes one
  // run (on the calling thread), the next is received on another thread, so
  // the helper's drawing and sending go on meanwhile; the time the helper
  // then waits for the sink does not count against its time limit. Once
  // only, as render().
  SvgHelperResult render(double scale, int width, int height, int runRows,
                         const std::function<void(const Rows&)>& sink);

 private:
  enum class Io { Ok, Closed, TimedOut };
  class RunReceiver;
  Io send(const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline);
  Io receive(void* data, std::size_t n, std::chrono::steady_clock::time_point deadline);
  SvgHelperResult fail(Io io);
  void stop() noexcept;

  SvgHelperSettings settings_;
  int socket_ = -1;
  pid_t pid_ = -1;
  SvgHelperResult result_ = SvgHelperResult::NotStarted;
  double width_ = 0.0;
  double height_ = 0.0;
};

}  // namespace velto::platform
