/*
 * Turns the model store's list and its state on disk into rows, and builds totals, batch downloads
 * and status texts on top of them. Rows are not cached: each total and each batch calls rows()
 * again, which asks the store anew. isPending and the compatible flag together decide what the
 * pending sum and the batch include, so both cover the same models. While the store has no list,
 * rows() is empty, the sums are 0 and a batch does nothing.
 */
#include "installer/model_area.h"

#include "models/model_text.h"

namespace velto::installer {

char const* modelStateWord(int state) {
  switch (state) {
    case kModelPartial:
      return "partial";
    case kModelInstalled:
      return "installed";
    case kModelBundled:
      return "bundled";
    default:
      return "missing";
  }
}

bool isPending(ModelRow const& row) {
  return row.state == kModelMissing || row.state == kModelPartial || row.updateAvailable;
}

ModelArea::ModelArea(bool englishTexts, models::ModelStore::Options options)
    : english(englishTexts), store(std::move(options)) {}

namespace {

// On failure skipped keeps what the caller had in it; on success the store's refused lines replace
// it.
std::string listOutcome(models::ListResult const& result, std::vector<std::string>* skipped) {
  if (!result.ok) return result.message;
  if (skipped) *skipped = result.skipped;
  return {};
}

}  // namespace

std::string ModelArea::loadCached(std::vector<std::string>* skipped) {
  return listOutcome(store.loadCachedList(), skipped);
}

std::string ModelArea::refresh(std::function<bool()> const& cancel, std::vector<std::string>* skipped) {
  return listOutcome(store.refreshList(cancel), skipped);
}

std::vector<ModelRow> ModelArea::rows() const {
  std::vector<ModelRow> rows;
  if (!store.hasList()) return rows;
  // The loop runs over a local list, whose order becomes the order of the rows and so of a batch.
  models::ModelList const list = store.list();
  std::string const& appVersion = store.options().appVersion;
  for (models::ModelEntry const& entry : list.models) {
    ModelRow row;
    row.id = entry.id;
    std::string const& preferred = english ? entry.titleEn : entry.titleDe;
    row.title = preferred.empty() ? (english ? entry.titleDe : entry.titleEn) : preferred;
    row.sizeText = models::formatBytes(entry.size, english);
    row.license = entry.license;
    row.licenseUrl = entry.licenseUrl;
    row.bytes = entry.size;
    switch (store.state(entry.id)) {
      case models::ModelState::Installed:
        row.state = kModelInstalled;
        // Asked for installed models alone; in the other states the flag stays false and isPending
        // depends on the state.
        row.updateAvailable = store.updateAvailable(entry.id);
        break;
      case models::ModelState::Elsewhere:
        row.state = kModelBundled;
        break;
      default:
        row.state = store.partialBytes(entry.id) > 0 ? kModelPartial : kModelMissing;
        break;
    }
    // An empty minimum fits every version, and an equal version passes too, because the comparison
    // then gives 0.
    row.compatible = entry.minVelto.empty() || core::compareVersions(appVersion, entry.minVelto) >= 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::uint64_t ModelArea::pendingBytes() const {
  std::uint64_t total = 0;
  for (ModelRow const& row : rows()) {
    // A partial download counts with its full list size: with 40 of 100 MB on disk it still adds
    // 100 MB.
    if (isPending(row) && row.compatible) total += row.bytes;
  }
  return total;
}

std::uint64_t ModelArea::installedBytes() const {
  std::uint64_t total = 0;
  for (ModelRow const& row : rows()) {
    if (row.state == kModelInstalled) total += store.installedBytes(row.id);
  }
  return total;
}

models::FetchResult ModelArea::fetch(std::string const& id,
                                     std::function<void(std::uint64_t, std::uint64_t)> const& progress,
                                     std::function<bool()> const& cancel) {
  return store.fetch(id, progress, cancel);
}

BatchResult ModelArea::fetchAll(std::function<void(int, int, std::string const&)> const& onModel,
                                std::function<void(std::uint64_t, std::uint64_t)> const& progress,
                                std::function<bool()> const& cancel) {
  BatchResult result;
  std::vector<std::string> ids;
  // The ids are fixed before the first download, so a model that fails is not tried again in this
  // batch.
  for (ModelRow const& row : rows()) {
    if (isPending(row) && row.compatible) ids.push_back(row.id);
  }
  if (ids.empty()) return result;
  if (cancel && cancel()) {
    result.cancelled = true;
    return result;
  }
  int const count = static_cast<int>(ids.size());
  for (int index = 0; index < count; ++index) {
    if (onModel) onModel(index, count, ids[static_cast<std::size_t>(index)]);
    models::FetchResult const fetched = store.fetch(ids[static_cast<std::size_t>(index)], progress, cancel);
    if (fetched.ok) {
      ++result.loaded;
    } else if (fetched.error == models::FetchError::Cancelled) {
      result.cancelled = true;
      break;
    } else {
      // If the second of three models fails, the batch ends with loaded 2, failed 1 and the
      // second's message.
      ++result.failed;
      if (result.firstError.empty()) result.firstError = fetched.message;
    }
    // Not asked after the last model, where a late cancel would mark a finished batch as
    // cancelled.
    if (index + 1 < count && cancel && cancel()) {
      result.cancelled = true;
      break;
    }
  }
  return result;
}

std::string ModelArea::remove(std::string const& id) {
  std::string error;
  return store.remove(id, error) ? std::string() : error;
}

}  // namespace velto::installer
