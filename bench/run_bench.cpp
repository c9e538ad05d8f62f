// The main road at photo size, as a user runs it: velto-run on a 6000 x 4000
// 8-bit sRGB TIFF writing a 16-bit TIFF, against the libvips command line doing
// the nearest job (libvips-tools, for benchmarks only). Each side is its own
// process, started alternately; the rows report the medians of wall time and
// of peak resident memory (from wait4).
//
//   identity: velto-run with a patch of only the file input  vs  vips colourspace in.tif out.tif rgb16
//   invert:   velto-run with an invert node                  vs  vips invert on the 16-bit TIFF
//
// Every run starts on an idle disk. Beside the rows, for information: each
// side until its file is on the disk (vips followed by a sync, which velto-run's
// own fsync makes all but free for it), and the floor of velto-run's file
// alone: bytes of the size velto-run writes (the 16-bit RGBA TIFF), ready in
// memory, replacing the previous file through the same durable write (a
// temporary file in bands, fsync, rename over the old one), against the whole
// vips run.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/program_runs.h"
#include "bench/ratio_reporter.h"
#include "core/replacing_file.h"

namespace {

namespace fs = std::filesystem;
using velto::bench::comparePair;
using velto::bench::measureGoal;
using velto::bench::onPath;
using velto::bench::Pair;
using velto::bench::runProgram;
using velto::bench::writeTiffPicture;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr double kMemoryGoalMiB = 1000.0;
// velto-run's 16-bit RGBA TIFF of the picture: its samples and a header of
// about this size, written in bands of the writer's size.
constexpr std::size_t kOutputBytes = std::size_t{kWidth} * kHeight * 4 * 2 + 162;
constexpr std::size_t kBandBytes = std::size_t{16} << 20;

// The inputs, made once in a folder of their own.
struct Inputs {
  fs::path folder;
  fs::path picture;
  fs::path picture16;  // the vips rows' 16-bit input, made by vips
  fs::path identity;
  fs::path invert;

  Inputs() {
    folder = fs::temp_directory_path() / ("velto-run-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    picture = folder / "in.tif";
    picture16 = folder / "in16.tif";
    identity = folder / "identity.velto";
    invert = folder / "invert.velto";
    writeTiffPicture(picture, kWidth, kHeight);
    char const* head = R"({"format": "velto-patch", "formatVersion": 1, "dependencies": [], "graph": {"nodes": [)";
    velto::bench::writeText(identity, std::string(head) + R"({"id": 1, "type": "velto.io.fileinput"}], "connections": []}})");
    velto::bench::writeText(invert, std::string(head) + R"({"id": 1, "type": "velto.io.fileinput"},)" +
                          R"({"id": 2, "type": "velto.filter.invert"}], "connections": [{"src": [1, 0], "dst": [2, 0]}]}})");
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Inputs& inputs() {
  static Inputs made;
  return made;
}

// Replaces `target` with `bytes` as velto-run replaces its output.
void replaceDurably(fs::path const& target, std::vector<std::uint8_t> const& bytes) {
  velto::core::ReplacingFile file(target.string());
  for (std::size_t at = 0; at < bytes.size(); at += kBandBytes) {
    if (!file.write(bytes.data() + at, std::min(kBandBytes, bytes.size() - at))) {
      throw std::runtime_error("cannot write " + target.string());
    }
  }
  if (!file.commit()) throw std::runtime_error("cannot replace " + target.string());
}

void registerRows() {
  std::string const vips = onPath("vips");
  struct Row {
    char const* name;
    fs::path Inputs::*patch;
    std::vector<std::string> peerArgs;  // after the vips program; {in} and {out} filled in
    char const* peerText;
    bool peerReadsSixteenBits;
  };
  std::vector<Row> const rows = {
      {"Identity", &Inputs::identity, {"colourspace", "{in}", "{out}", "rgb16"},
       "vips colourspace in.tif out.tif rgb16", false},
      {"Invert", &Inputs::invert, {"invert", "{in}", "{out}"}, "vips invert on the 16-bit TIFF", true},
  };
  for (Row const& row : rows) {
    std::string const name = std::string("VeltoRun/") + row.name + "/Tiff8ToTiff16";
    auto ours = [row] {
      Inputs& in = inputs();
      return runProgram({VELTO_RUN_PROGRAM, (in.*row.patch).string(), in.picture.string(),
                         (in.folder / "velto-out.tif").string()});
    };
    measureGoal(name + "/PeakMemory", "MiB", kMemoryGoalMiB, [ours] { return velto::bench::Measure{ours}; });
    if (vips.empty()) {
      velto::bench::noteResult("vips command line not installed: the " + std::string(row.name) +
                               " comparison is missing (scripts/bench installs libvips-tools)");
      continue;
    }
    auto peer = [row, vips] {
      Inputs& in = inputs();
      if (row.peerReadsSixteenBits && !fs::exists(in.picture16)) {
        runProgram({vips, "colourspace", in.picture.string(), in.picture16.string(), "rgb16"});
      }
      std::vector<std::string> args{vips};
      for (std::string const& a : row.peerArgs) {
        if (a == "{in}") {
          args.push_back((row.peerReadsSixteenBits ? in.picture16 : in.picture).string());
        } else if (a == "{out}") {
          args.push_back((in.folder / "vips-out.tif").string());
        } else {
          args.push_back(a);
        }
      }
      return runProgram(args);
    };
    // Before every run, untimed: what the previous run left for the system to
    // write goes to the disk. vips returns with its file still to be written,
    // and that write-back otherwise lands in the run that follows, velto-run's
    // fsync waiting behind it (medians 0.93 against 0.72 s after a sync).
    comparePair(name + "/vsVips", row.peerText, 1.0, [ours, peer] {
      return Pair{{"velto-run", [ours] { ours(); }}, {"vips", [peer] { peer(); }}, [] { ::sync(); }};
    });
    // For information: each side until its file is on the disk. velto-run's
    // durable write has it there when the program ends; vips's is there once
    // the sync after it returns.
    auto thenSync = [](auto program) {
      return [program] {
        program();
        ::sync();
      };
    };
    comparePair(name + "/vsVipsThenSync", row.peerText + std::string(", then sync"), velto::bench::kNoGoal,
                [ours, peer, thenSync] {
                  return Pair{{"velto-run, then sync", thenSync(ours)},
                              {"vips, then sync", thenSync(peer)},
                              [] { ::sync(); }};
                });
    measureGoal(name + "/VipsPeakMemory", "MiB", velto::bench::kNoGoal, [peer] { return velto::bench::Measure{peer}; });
    if (row.peerReadsSixteenBits) continue;
    // The file's write alone, without start-up, decoding or processing: what
    // velto-run cannot go below with its durable replace on this disk.
    comparePair("VeltoRun/Tiff16File/DurableReplace/vsVips", row.peerText, velto::bench::kNoGoal, [peer] {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(kOutputBytes);
      for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
      fs::path const target = inputs().folder / "floor-out.tif";
      return Pair{{"durable replace", [bytes, target] { replaceDurably(target, *bytes); }},
                  {"vips", [peer] { peer(); }},
                  [] { ::sync(); }};
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
