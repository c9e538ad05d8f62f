#pragma once

// Side-by-side comparisons and goals for the benchmark programs.
//
// A comparison times our implementation and a peer (another library, or a
// floor such as a plain memcpy) in the same process: one untimed warm-up run
// of each, then at least five timed runs of each, alternating, the side that
// goes first swapping every round. It reports both medians and their ratio
// (ours / peer, below 1: ours is faster) against the goal it was declared
// with. A measurement does the same for one quantity with a unit of its own
// (microseconds, seconds, MiB) and an upper bound.
//
// Every comparison and measurement is a Google Benchmark of its own name, so
// --benchmark_filter selects them as usual. runBenchmarks() replaces
// BENCHMARK_MAIN: after the usual table it prints every result with its goal,
// then the misses, each on a line ending in "MISS" (scripts/bench collects
// those).
//
//   velto::bench::comparePair("BoxBlur/r10", "cv::blur 21x21", 0.8, [] {
//     auto out = std::make_shared<cv::Mat>(rows, cols, CV_32FC4);  // preallocated
//     return velto::bench::Pair{{"velto", [] { runBoxBlur(); }},
//                               {"opencv", [out] { cv::blur(src, *out, ...); }}};
//   });
//
// The factory runs when the benchmark starts and what it returns is dropped
// when it ends, so each comparison holds its buffers only while it runs.

#include <functional>
#include <string>
#include <vector>

namespace velto::bench {

inline constexpr int kRuns = 5;
// Goal value for a result that is reported without a goal.
inline constexpr double kNoGoal = 0.0;

// One timed side: body runs once per run.
struct Side {
  std::string label;  // "velto", "opencv", "vips", "memcpy" ...
  std::function<void()> body;
};

struct Pair {
  Side ours;
  Side peer;
  // Untimed, before every run of either side (warm-up runs included).
  std::function<void()> beforeEach = {};
};

// What a measurement's factory returns: sample() gives one value per run;
// a positive goal replaces the one the measurement was registered with (for
// bounds known only once the inputs exist).
struct Measure {
  std::function<double()> sample;
  double goal = kNoGoal;
};

struct Options {
  int runs = kRuns;      // timed runs of each side, at least 5
  bool warmUp = true;    // one untimed run of each side first
};

// Registers the comparison `name` (ours / peer <= goal; kNoGoal: printed only).
// `peerText` names what we are compared with in the results.
void comparePair(const std::string& name, const std::string& peerText, double goal,
                 std::function<Pair()> make, Options options = {});

// Registers the measurement `name` in `unit` (median of the runs <= goal).
void measureGoal(const std::string& name, const std::string& unit, double goal, std::function<Measure()> make,
                 Options options = {});

// Records a line printed with the results, e.g. that a peer library was not
// built in and its comparisons are missing.
void noteResult(const std::string& text);

// Measurements that need a process of their own: a peak of resident memory
// that earlier work in this process must not hide, or a run that may not end
// in reasonable time. The program registers the task by name before
// runBenchmarks(); sampleInChild() starts the program again as
// "<program> --bench-child=<task> <args...>", which runs only the task and
// prints its value. A child still running after `timeoutSeconds` is killed
// and the sample is +infinity (reported as a miss, no more runs are made).
// Throws std::runtime_error when the child fails.
using ChildTask = std::function<double(const std::vector<std::string>& args)>;
void registerChildTask(const std::string& name, ChildTask task);
double sampleInChild(const std::string& task, const std::vector<std::string>& args, double timeoutSeconds);

// Initialises Google Benchmark with the arguments, runs the selected
// benchmarks (registered ones and BENCHMARK macros alike) and prints the
// results and misses; in a child started by sampleInChild it runs the task
// instead. Returns the process exit status: 1 when a benchmark failed to run
// (a missed goal is not a failure).
int runBenchmarks(int argc, char** argv);

}  // namespace velto::bench
