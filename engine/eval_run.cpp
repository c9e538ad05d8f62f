#include "engine/eval_run.h"

#include <set>
#include <unordered_set>

#include "core/gpu_image.h"
#include "engine/graph_snapshot.h"
#include "engine/regions.h"

namespace velto::engine {

bool Run::isStopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void Run::fail(std::uint32_t status, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  status_ = status;
  stopped_ = true;
  message_ = std::move(message);
}

std::uint32_t Run::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string Run::message() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return message_;
}

std::vector<core::Value> const* Run::outputsOf(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = outputs_.find(node);
  return it == outputs_.end() ? nullptr : &it->second;
}

std::vector<core::Value> const* Run::storeOutputs(std::uint64_t node, std::vector<core::Value> values) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, inserted] = outputs_.try_emplace(node);
  if (inserted) it->second = std::move(values);
  return &it->second;
}

void Run::planReleases(GraphSnapshot const& snapshot, std::vector<std::uint64_t> const& needed,
                       std::vector<std::uint64_t> const& kept) {
  std::unordered_set<std::uint64_t> const neededSet(needed.begin(), needed.end());
  std::unordered_set<std::uint64_t> const keptSet(kept.begin(), kept.end());
  // Only the first connection into a slot feeds it.
  std::set<std::pair<std::uint64_t, std::uint64_t>> fedSlots;
  std::set<std::pair<std::uint64_t, std::uint64_t>> readPairs;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection const& c : snapshot.connections()) {
    if (neededSet.count(c.dstNode) == 0 || !fedSlots.emplace(c.dstNode, c.dstPort).second) continue;
    if (!readPairs.emplace(c.dstNode, c.srcNode).second) continue;
    sourcesRead_[c.dstNode].push_back(c.srcNode);
    read_.insert(c.srcNode);
    if (keptSet.count(c.srcNode) == 0) ++readersLeft_[c.srcNode];
  }
  releasesPlanned_ = true;
}

bool Run::isRead(std::uint64_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !releasesPlanned_ || read_.count(n) != 0;
}

std::vector<std::vector<core::Value>> Run::handOverLastReads(std::uint64_t n) {
  std::vector<std::vector<core::Value>> released;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto sources = sourcesRead_.find(n);
  if (sources == sourcesRead_.end()) return released;
  std::erase_if(sources->second, [&](std::uint64_t s) {
    const auto left = readersLeft_.find(s);
    if (left == readersLeft_.end() || left->second != 1) return false;
    readersLeft_.erase(left);
    if (const auto out = outputs_.find(s); out != outputs_.end()) {
      released.push_back(std::move(out->second));
      outputs_.erase(out);
    }
    return true;
  });
  return released;
}

void Run::readersDone(std::uint64_t n) {
  std::vector<std::vector<core::Value>> released;  // freed after the lock is dropped
  std::lock_guard<std::mutex> lock(mutex_);
  const auto sources = sourcesRead_.find(n);
  if (sources == sourcesRead_.end()) return;
  for (std::uint64_t s : sources->second) {
    const auto left = readersLeft_.find(s);
    if (left == readersLeft_.end() || --left->second != 0) continue;
    readersLeft_.erase(left);
    if (const auto out = outputs_.find(s); out != outputs_.end()) {
      released.push_back(std::move(out->second));
      outputs_.erase(out);
    }
  }
  sourcesRead_.erase(sources);
}

core::Value Run::takeInjected(std::uint64_t n) {
  if (injectedOutputs == &ownedInjected) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ownedInjected.find(n);
    return it == ownedInjected.end() ? core::Value() : std::move(it->second);
  }
  return injectedOutputs->at(n);
}

bool Run::hasError(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodeErrors_.count(node) != 0;
}

std::string Run::errorOf(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodeErrors_.find(node);
  return it == nodeErrors_.end() ? std::string() : it->second;
}

void Run::setNodeError(std::uint64_t node, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodeErrors_.try_emplace(node, std::move(text));
}

void Run::setWarnings(std::uint64_t node, std::vector<std::string> warnings) {
  if (warnings.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  warnings_[node] = std::move(warnings);
}

std::vector<std::string> Run::warningsOf(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = warnings_.find(node);
  return it == warnings_.end() ? std::vector<std::string>() : it->second;
}

void Run::addTiming(NodeTiming const& timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  timings_.push_back(timing);
}

std::optional<core::IntRect> imageExtentOf(core::Value const& value) {
  if (auto const* image = value.getIf<core::ImageBuffer>(); image != nullptr && isValidImageBuffer(*image)) {
    return core::IntRect{0, 0, image->desc.width, image->desc.height};
  }
  if (auto const* gpu = value.getIf<core::GpuImage>(); gpu != nullptr && gpu->state) {
    return core::IntRect{0, 0, gpu->state->width, gpu->state->height};
  }
  return std::nullopt;
}

void Run::recordExtent(std::uint64_t node, std::vector<core::Value> const& values, core::IntRect const* given) {
  if (regionPlan == nullptr) return;
  std::optional<core::IntRect> extent;
  if (given != nullptr) {
    extent = *given;
  } else {
    for (core::Value const& v : values) {
      extent = imageExtentOf(v);
      if (extent) break;
    }
  }
  if (!extent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  outputExtents_[node] = *extent;
}

std::optional<core::IntRect> Run::extentOf(std::uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = outputExtents_.find(node);
  if (it == outputExtents_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::Value> Run::findCpuCopy(std::uint64_t node, void const* image) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = cpuCopies_.find({node, image});
  if (it == cpuCopies_.end()) return std::nullopt;
  return it->second;
}

void Run::storeCpuCopy(std::uint64_t node, void const* image, core::Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  cpuCopies_.try_emplace({node, image}, std::move(value));
}

std::vector<NodeTiming> Run::takeTimings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(timings_);
}

std::unordered_map<std::uint64_t, std::vector<std::string>> Run::takeWarnings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(warnings_);
}

}  // namespace velto::engine
