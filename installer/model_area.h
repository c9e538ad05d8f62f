#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/model_store.h"

// The installer's view of the model store: the list as rows in the installer's
// language with each model's state on disk, the sums still to download and
// installed, and single and batch downloads and removals.
namespace velto::installer {

enum ModelRowState : int {
  kModelMissing = 0,
  kModelPartial = 1,
  kModelInstalled = 2,
  kModelBundled = 3,
};

struct ModelRow {
  std::string id;
  std::string title;     // in the area's language, the other one when that is empty
  std::string sizeText;  // the list size for people
  std::string license;
  std::string licenseUrl;
  std::uint64_t bytes = 0;  // download size from the list
  int state = kModelMissing;
  bool updateAvailable = false;  // installed (state 2) and the list has another package
  bool compatible = true;        // the program is at least the entry's "min_velto"
};

// The word the command line prints for a row state ("missing" … "bundled").
char const* modelStateWord(int state);

// Waiting for a download: missing, partial or with an update.
bool isPending(ModelRow const& row);

struct BatchResult {
  int loaded = 0;
  int failed = 0;  // failures other than cancellation
  bool cancelled = false;
  std::string firstError;
};

// Holds its store by value; neither copied nor moved once built (the window shares
// one through a shared_ptr with its background work). Adds no lock: queries and a
// running fetch may run on two threads because the store allows it.
class ModelArea {
 public:
  ModelArea(bool english, models::ModelStore::Options options);
  ModelArea(ModelArea const&) = delete;
  ModelArea& operator=(ModelArea const&) = delete;

  // Empty on success, else the store's message. Entries the list held but the
  // store refused (one line each) go to skipped when it is given.
  std::string loadCached(std::vector<std::string>* skipped = nullptr);
  std::string refresh(std::function<bool()> const& cancel, std::vector<std::string>* skipped = nullptr);

  std::vector<ModelRow> rows() const;
  std::uint64_t pendingBytes() const;    // list sizes of pending, compatible rows
  std::uint64_t installedBytes() const;  // sizes on disk of installed rows

  models::FetchResult fetch(std::string const& id, std::function<void(std::uint64_t, std::uint64_t)> const& progress,
                            std::function<bool()> const& cancel);
  // Fetches every pending, compatible model in list order; a failure goes on with
  // the next, a cancellation stops. Each function may be empty.
  BatchResult fetchAll(std::function<void(int index, int count, std::string const& id)> const& onModel,
                       std::function<void(std::uint64_t, std::uint64_t)> const& progress,
                       std::function<bool()> const& cancel);
  // Empty on success, else the store's message.
  std::string remove(std::string const& id);

  bool english;
  models::ModelStore store;
};

}  // namespace velto::installer
