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
// grain of its own; each further picture is moved a tenth more. The AI upscale
// runs at 2x, the factor whose result alone is four input images, against its
// goal, and at its default 4x for information: there its RGBA float result
// alone is sixteen input images (5859 MiB), and velto-run's 16-bit copy of it
// (2197 MiB) comes on top, so that no saving inside the node brings that run
// under the goal. The PSD output has all six layers connected, and once more
// with every image input (layers, masks and alpha channels) fed, from one
// generated RGB noise picture. The focus stack runs on two shots and on all
// seven, of the two pictures in turn and of seven different ones; with seven
// pictures the goal is those pictures' RGBA floats beyond the usual goal.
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
constexpr double kPictureMiB = kWidth * kHeight * 4.0 * sizeof(float) / (1024.0 * 1024.0);

struct Row {
  const char* name;  // the benchmark's name
  const char* typeId;
  // What each of the node's inputs gets, in port order: 'A' the first
  // picture, 'B' the second, up to 'G' the seventh, 'N' the noise, '-'
  // nothing.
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
      // Ports 0 to 5 the layers, 6 the path, 7 to 12 the masks, 13 to 16 the
      // alpha channels.
      {"PsdOutputNoiseEveryInput", "velto.io.psdoutput", "NNNNNN-NNNNNNNNNN",
       R"("file": {"t": "string", "v": "{folder}/out.psd"})", kGoalMiB},
      {"Stitch", "velto.stack.stitch", "AB", "", kGoalMiB},
      {"AiFaceParts", "velto.ai.faceparts", "A", "", kGoalMiB},
      {"FocusStack", "velto.stack.focus", "AB", "", kGoalMiB},
      {"FocusStack7Shots", "velto.stack.focus", "ABABABA", "", kGoalMiB},
      {"FocusStack7Pictures", "velto.stack.focus", "ABCDEFG", "", 7 * kPictureMiB + kGoalMiB},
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

// The pictures, each made once when a row first needs it, in a folder of
// their own, and a patch per row.
struct Inputs {
  fs::path folder;
  std::map<char, fs::path> pictures;

  Inputs() {
    folder = fs::temp_directory_path() / ("velto-photo-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Picture 'A' + k: the scene moved k tenths of its width, grain of its own.
  const fs::path& picture(char letter) {
    auto [at, made] = pictures.try_emplace(letter);
    if (made) {
      const int k = letter - 'A';
      at->second = folder / (std::string(1, static_cast<char>('a' + k)) + ".tif");
      bench::writeTiffPicture(at->second, kWidth, kHeight,
                              {.shiftX = k * kWidth / 10, .shapes = true, .seed = 7u + 4u * static_cast<unsigned>(k)});
    }
    return at->second;
  }

  // Node 1 is the file input velto-run feeds with the first picture, node 3
  // the node under test; the second picture comes from node 2, the third to
  // seventh from nodes 4 to 8, and the noise from node 9.
  static int sourceNode(char what) {
    if (what == 'A') return 1;
    if (what == 'B') return 2;
    if (what == 'N') return 9;
    return 4 + (what - 'C');
  }

  fs::path patch(const Row& row) {
    const fs::path file = folder / (std::string(row.name) + ".velto");
    std::string nodes = R"({"id": 1, "type": "velto.io.fileinput"},)";
    // Only what the node takes: an image output nothing reads would be the
    // patch's result.
    for (char what = 'B'; what <= 'G'; ++what) {
      if (row.pictures.find(what) == std::string::npos) continue;
      nodes += R"({"id": )" + std::to_string(sourceNode(what)) +
               R"(, "type": "velto.io.fileinput", "params": {"file": {"t": "string", "v": ")" +
               picture(what).string() + R"("}}},)";
    }
    if (row.pictures.find('N') != std::string::npos) {
      nodes += R"({"id": 9, "type": "velto.gen.noise", "params": {"width": {"t": "int", "v": )" +
               std::to_string(kWidth) + R"(}, "height": {"t": "int", "v": )" + std::to_string(kHeight) +
               R"(}, "mode": {"t": "int", "v": 1}}},)";
    }
    nodes += R"({"id": 3, "type": ")" + std::string(row.typeId) + R"(", "params": {)" +
             replaced(row.params, "{folder}", folder.string()) + "}}";
    std::string connections;
    for (std::size_t port = 0; port < row.pictures.size(); ++port) {
      if (row.pictures[port] == '-') continue;
      if (!connections.empty()) connections += ",";
      connections += R"({"src": [)" + std::to_string(sourceNode(row.pictures[port])) + R"(, 0], "dst": [3, )" +
                     std::to_string(port) + "]}";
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
  const double peak = bench::runProgram({VELTO_RUN_PROGRAM, patch.string(), in.picture('A').string(),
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
