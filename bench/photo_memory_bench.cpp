// The node types that hold the most at photo size, run as a user's first try
// runs them: velto-run on a 6000 x 4000 8-bit TIFF into a 16-bit TIFF, the
// node with its default parameters, every image input it needs fed from a
// file input, the retouch nodes' masks as well (without its mask the lip
// retouch finds no lips here, where no model runs). Each run is a process of
// its own; a row reports the median of its peak resident memory (from wait4)
// against the goal, and beside it the median wall time of the same runs.
//
// The second picture of the nodes that take two is the same scene moved a
// tenth of its width to the left (the overlap of two panorama frames), with
// grain of its own. The AI upscale runs at 2x, the factor whose result alone
// is four input images, against its goal, and at its default 4x for
// information: there its RGBA float result alone is sixteen input images
// (5859 MiB), and velto-run's 16-bit copy of it (2197 MiB) comes on top, so
// that no saving inside the node brings that run under the goal. The PSD
// output has all six layers connected.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/program_runs.h"
#include "bench/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace bench = velto::bench;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr double kGoalMiB = 3072.0;
constexpr double kUpscaleGoalMiB = 4608.0;

struct Row {
  const char* name;  // the benchmark's name
  const char* typeId;
  // The node's image inputs that get a picture, in port order: 'A' the
  // first picture, 'B' the second.
  std::string pictures;
  std::string params;  // the node's "params" object, without braces
  double goalMiB;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"AiUpscale2x", "velto.ai.upscale", "A", R"("factor": {"t": "int", "v": 0})", kUpscaleGoalMiB},
      {"AiUpscale4x", "velto.ai.upscale", "A", "", bench::kNoGoal},
      {"PsdOutput6Layers", "velto.io.psdoutput", "ABABAB", R"("file": {"t": "string", "v": "{folder}/out.psd"})",
       kGoalMiB},
      {"Stitch", "velto.stack.stitch", "AB", "", kGoalMiB},
      {"AiFaceParts", "velto.ai.faceparts", "A", "", kGoalMiB},
      {"FocusStack", "velto.stack.focus", "AB", "", kGoalMiB},
      {"HdrMerge", "velto.stack.hdrmerge", "AB", "", kGoalMiB},
      {"ExposureFusion", "velto.blend.exposurefusion", "AB", "", kGoalMiB},
      {"ContactSheet", "velto.stack.contactsheet", "ABAB", "", kGoalMiB},
      {"LipRetouch", "velto.filter.lipretouch", "AB", "", kGoalMiB},
      {"SkinRetouch", "velto.filter.skinretouch", "ABB", "", kGoalMiB},
  };
  return all;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The pictures, made once in a folder of their own, and a patch per row.
struct Inputs {
  fs::path folder;
  fs::path first;
  fs::path second;

  Inputs() {
    folder = fs::temp_directory_path() / ("velto-photo-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    first = folder / "a.tif";
    second = folder / "b.tif";
    bench::writeTiffPicture(first, kWidth, kHeight, {.shiftX = 0, .shapes = true, .seed = 7});
    bench::writeTiffPicture(second, kWidth, kHeight, {.shiftX = kWidth / 10, .shapes = true, .seed = 11});
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Node 1 is the file input velto-run feeds with the first picture, node 2
  // a file input of the second, node 3 the node under test.
  fs::path patch(const Row& row) const {
    const fs::path file = folder / (std::string(row.name) + ".velto");
    std::string nodes = R"({"id": 1, "type": "velto.io.fileinput"},)";
    // Only where the node takes it: an image output nothing reads would be
    // the patch's result.
    if (row.pictures.find('B') != std::string::npos) {
      nodes += R"({"id": 2, "type": "velto.io.fileinput", "params": {"file": {"t": "string", "v": ")" +
               second.string() + R"("}}},)";
    }
    nodes += R"({"id": 3, "type": ")" + std::string(row.typeId) + R"(", "params": {)" +
             replaced(row.params, "{folder}", folder.string()) + "}}";
    std::string connections;
    for (std::size_t port = 0; port < row.pictures.size(); ++port) {
      if (!connections.empty()) connections += ",";
      const char* source = row.pictures[port] == 'A' ? "1" : "2";
      connections += std::string(R"({"src": [)") + source + R"(, 0], "dst": [3, )" + std::to_string(port) + "]}";
    }
    bench::writeText(file, R"({"format": "velto-patch", "formatVersion": 1, "dependencies": [], "graph": {"nodes": [)" +
                        nodes + R"(], "connections": [)" + connections + "]}}");
    return file;
  }
};

Inputs& inputs() {
  static Inputs made;
  return made;
}

// The wall times of a row's memory runs, taken by its time row.
std::map<std::string, std::vector<double>>& wallTimes() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}

// One run of the row's patch; its peak resident memory in MiB, its wall time
// kept for the time row.
double runRow(const Row& row) {
  Inputs& in = inputs();
  const fs::path patch = in.patch(row);
  const auto start = std::chrono::steady_clock::now();
  const double peak = bench::runProgram({VELTO_RUN_PROGRAM, patch.string(), in.first.string(),
                                         (in.folder / (std::string(row.name) + "-out.tif")).string()});
  wallTimes()[row.name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return peak;
}

void registerRows() {
  // Both rows of a node take the same five runs: the time row reads the wall
  // times of the memory row's runs, and runs the program itself only when the
  // memory row was not selected.
  const bench::Options options{.runs = bench::kRuns, .warmUp = false};
  for (const Row& row : rows()) {
    const std::string name = std::string("PhotoMemory/") + row.name + "/24MP";
    bench::measureGoal(
        name + "/PeakMemory", "MiB", row.goalMiB, [&row] { return bench::Measure{[&row] { return runRow(row); }}; },
        options);
    bench::measureGoal(
        name + "/Seconds", "s", bench::kNoGoal,
        [&row] {
          return bench::Measure{[&row] {
            std::vector<double>& times = wallTimes()[row.name];
            if (times.empty()) runRow(row);
            const double seconds = times.front();
            times.erase(times.begin());
            return seconds;
          }};
        },
        options);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return bench::runBenchmarks(argc, argv);
}
