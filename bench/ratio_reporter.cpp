#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace velto::bench {

namespace {

struct Result {
  std::string name;
  std::string detail;  // "velto 52.1 ms / memcpy 30.2 ms", empty for measurements
  std::string unit;    // "x" for ratios
  double value = 0.0;
  double goal = kNoGoal;
  std::string error;  // set when the benchmark could not run
};

std::vector<Result>& results() {
  static std::vector<Result> all;
  return all;
}

std::vector<std::string>& notes() {
  static std::vector<std::string> all;
  return all;
}

void record(Result result) {
  for (Result& r : results()) {
    if (r.name == result.name) {
      r = std::move(result);
      return;
    }
  }
  results().push_back(std::move(result));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string formatSeconds(double seconds) {
  char text[32];
  if (seconds >= 1.0) {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  }
  return text;
}

std::string formatValue(double value, const std::string& unit) {
  char text[48];
  if (std::isinf(value)) return "not finished";
  if (unit == "x") {
    std::snprintf(text, sizeof text, "%.2fx", value);
  } else {
    std::snprintf(text, sizeof text, value >= 100.0 ? "%.0f %s" : "%.2f %s", value, unit.c_str());
  }
  return text;
}

bool missed(const Result& r) { return !r.error.empty() || (r.goal > 0.0 && !(r.value <= r.goal)); }

// Runs `body` once with beforeEach first; the seconds the body took.
double timedRun(const Pair& pair, const Side& side) {
  if (pair.beforeEach) pair.beforeEach();
  const auto start = std::chrono::steady_clock::now();
  side.body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printResults() {
  if (results().empty() && notes().empty()) return;
  std::printf(
      "\nResults: medians of alternating runs after a warm-up; ratios are ours / peer (below 1: ours is faster)\n");
  for (const std::string& note : notes()) std::printf("  %s\n", note.c_str());
  int misses = 0;
  int goals = 0;
  for (const Result& r : results()) {
    const std::string value = r.error.empty() ? formatValue(r.value, r.unit) : "error";
    const std::string goal = r.goal > 0.0 ? "goal <= " + formatValue(r.goal, r.unit) : "";
    if (r.goal > 0.0 || !r.error.empty()) ++goals;
    const bool miss = missed(r);
    if (miss) ++misses;
    std::printf("  %-34s %12s  %-18s %-4s  %s\n", r.name.c_str(), value.c_str(), goal.c_str(),
                miss ? "MISS" : (r.goal > 0.0 ? "ok" : ""), r.error.empty() ? r.detail.c_str() : r.error.c_str());
  }
  if (goals > 0) std::printf("%d of %d goals missed\n", misses, goals);
}

}  // namespace

void comparePair(const std::string& name, const std::string& peerText, double goal, std::function<Pair()> make,
                 Options options) {
  const int runs = std::max(options.runs, kRuns);
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    Result result{name, "", "x", 0.0, goal, ""};
    std::vector<double> ours;
    std::vector<double> peer;
    try {
      const Pair pair = make();
      if (options.warmUp) {
        timedRun(pair, pair.ours);
        timedRun(pair, pair.peer);
      }
      bool oursFirst = true;
      for (auto _ : state) {
        double a = 0.0;
        double b = 0.0;
        if (oursFirst) {
          a = timedRun(pair, pair.ours);
          b = timedRun(pair, pair.peer);
        } else {
          b = timedRun(pair, pair.peer);
          a = timedRun(pair, pair.ours);
        }
        oursFirst = !oursFirst;
        ours.push_back(a);
        peer.push_back(b);
        state.SetIterationTime(a);
      }
      const double mo = median(ours);
      const double mp = median(peer);
      result.value = mp > 0.0 ? mo / mp : 0.0;
      result.detail = pair.ours.label + " " + formatSeconds(mo) + " / " + pair.peer.label + " " + formatSeconds(mp);
      state.counters["ours_ms"] = mo * 1e3;
      state.counters["peer_ms"] = mp * 1e3;
      state.counters["ratio"] = result.value;
      if (goal > 0.0) state.counters["goal"] = goal;
      state.SetLabel("vs " + peerText);
    } catch (const std::exception& e) {
      result.error = e.what();
      state.SkipWithError(result.error.c_str());
    }
    if (result.error.empty()) result.detail += " (" + peerText + ")";
    record(std::move(result));
  })
      ->Iterations(runs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void measureGoal(const std::string& name, const std::string& unit, double goal, std::function<Measure()> make,
                 Options options) {
  const int runs = std::max(options.runs, kRuns);
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    Result result{name, "", unit, 0.0, goal, ""};
    std::vector<double> values;
    try {
      const Measure measure = make();
      if (measure.goal > 0.0) result.goal = measure.goal;
      bool finished = !options.warmUp || !std::isinf(measure.sample());
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // After a sample that did not finish the others would not either.
        values.push_back(finished ? measure.sample() : std::numeric_limits<double>::infinity());
        finished = !std::isinf(values.back());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      result.value = median(values);
      if (std::isinf(result.value)) result.detail = "stopped at the time limit";
      state.counters["value"] = result.value;
      if (result.goal > 0.0) state.counters["goal"] = result.goal;
      state.SetLabel(unit);
    } catch (const std::exception& e) {
      result.error = e.what();
      state.SkipWithError(result.error.c_str());
    }
    record(std::move(result));
  })
      ->Iterations(runs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void noteResult(const std::string& text) { notes().push_back(text); }

namespace {

constexpr std::string_view kChildFlag = "--bench-child=";

std::map<std::string, ChildTask>& childTasks() {
  static std::map<std::string, ChildTask> all;
  return all;
}

// The child's side: runs the task named on the command line, prints its value.
int runChild(std::string_view task, int argc, char** argv) {
  const auto it = childTasks().find(std::string(task));
  if (it == childTasks().end()) {
    std::fprintf(stderr, "unknown child task %.*s\n", static_cast<int>(task.size()), task.data());
    return 2;
  }
  try {
    const double value = it->second(std::vector<std::string>(argv + 2, argv + argc));
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::printf("%.*s\n", static_cast<int>(end - text), text);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

void registerChildTask(const std::string& name, ChildTask task) { childTasks()[name] = std::move(task); }

double sampleInChild(const std::string& task, const std::vector<std::string>& args, double timeoutSeconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{"/proc/self/exe", std::string(kChildFlag) + task};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);  // dup2 leaves the copy open across exec
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::runtime_error("could not start the child process");
  }

  std::string out;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its output
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return std::numeric_limits<double>::infinity();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), value);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ec != std::errc()) {
    throw std::runtime_error("child task " + task + " failed");
  }
  return value;
}

int runBenchmarks(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kChildFlag)) {
    return runChild(std::string_view(argv[1]).substr(kChildFlag.size()), argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printResults();
  benchmark::Shutdown();
  const bool anyError = std::any_of(results().begin(), results().end(), [](const Result& r) { return !r.error.empty(); });
  return anyError ? 1 : 0;
}

}  // namespace velto::bench
