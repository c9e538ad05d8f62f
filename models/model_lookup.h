#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velto::vision {

struct ModelSearchResult {
  std::string path;    // the package folder found; empty when none
  std::string source;  // tag of the place it was found in
};

// Finds an installed model package by its file name ("X.mlpackage" or
// "X.mlmodelc"), searching the configured folder, the store, the program's own
// resources and the fixed install places in that order. A compiled ".mlmodelc"
// beats a ".mlpackage" in the same folder. Reads the environment and the disk
// afresh on every call.
ModelSearchResult findModelPackage(std::string const& name);

// Advanced by every successful model download and removal so that other parts of
// the process can tell that the set of installed models changed.
extern std::atomic<std::uint64_t> modelAvailabilityGeneration;

}  // namespace velto::vision

namespace velto::core {

// The folder the model store installs into: VELTO_MODEL_STORE when set, else
// "models" in the user data folder "VELTO" (~/.local/share/VELTO/models), else
// empty.
std::string userModelDirectory();

}  // namespace velto::core
