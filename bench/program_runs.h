#pragma once

// Whole programs as a user runs them, for the benchmarks that measure a run
// from start to end in a process of its own: starting a program and taking its
// peak resident memory, finding a peer program on PATH, and the photo-like
// pictures the runs read.

#include <filesystem>
#include <string>
#include <vector>

namespace velto::bench {

// Runs the program to its end (standard output to /dev/null); its peak
// resident memory in MiB. Throws std::runtime_error when it cannot start or
// does not exit with 0. Its wall time is the caller's to take.
double runProgram(const std::vector<std::string>& args);

// The first program of that name on PATH, or empty.
std::string onPath(const std::string& name);

// Writes `text` to `file`; throws std::runtime_error when it cannot.
void writeText(const std::filesystem::path& file, const std::string& text);

// What a picture shows. The plain one is smooth gradients with grain; `shapes`
// adds squares of many sizes and colours, the corners and edges that feature
// matching and focus measures need. `shiftX` moves the scene that many pixels to the left,
// so that two pictures of one size overlap the way two frames of a panorama
// do; `seed` chooses the grain.
struct Scene {
  int shiftX = 0;
  bool shapes = false;
  unsigned seed = 7;
};

// The scene as an uncompressed 8-bit RGB TIFF in strips.
void writeTiffPicture(const std::filesystem::path& file, int width, int height, Scene scene = {});

}  // namespace velto::bench
