#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "core/value.h"
#include "engine/eval_request.h"

namespace velto::core {
class BufferPool;
class TypeRegistry;
}  // namespace velto::core

namespace velto::runtime {
class GpuBackend;
}

namespace velto::engine {

class GraphSnapshot;
class JobSystem;
class ResultCache;

// The state of one evaluation while it is under way. The read-only group is set
// before any node work starts; the mutable group is touched only through the
// operations below, each of which holds `mutex` for its body and calls nothing
// outside the engine while holding it.
class Run {
 public:
  // Read-only once node work has started.
  GraphSnapshot const* snapshot = nullptr;
  std::uint32_t fullResolution = 1;
  float renderScale = 1.0f;
  std::atomic<bool> const* cancel = nullptr;
  core::TypeRegistry* types = nullptr;
  core::BufferPool* pool = nullptr;
  ResultCache* cache = nullptr;
  JobSystem* jobs = nullptr;
  runtime::GpuBackend* gpu = nullptr;
  std::unordered_map<std::uint64_t, core::Value> const* injectedOutputs = nullptr;
  std::unordered_map<std::uint64_t, core::IntRect> const* regionPlan = nullptr;
  core::TypeId imageType = 0;
  std::shared_ptr<std::string const> patchDocument;
  std::shared_ptr<core::ImageBuffer const> hostMask;
  ProgressCallback progress;

  bool isStopped() const;
  // The first stop wins.
  void fail(std::uint32_t status, std::string message);
  std::uint32_t status() const;
  std::string message() const;

  // Stored vectors never move or change, so the pointers stay valid (and may be
  // read without the lock) until the node's outputs are given back: for a
  // kept node the life of the run, for another one until every node that
  // reads it has its own outputs.
  std::vector<core::Value> const* outputsOf(std::uint64_t node) const;
  // Keeps outputs already stored and drops the argument then.
  std::vector<core::Value> const* storeOutputs(std::uint64_t node, std::vector<core::Value> values);

  // Set up before node work starts. A node's outputs are given back as soon
  // as every node among `needed` that reads it has stored its own, unless the
  // node is in `kept` (the targets): a long chain then holds only the images
  // still to be read, and what outlives the run is what the result cache
  // chose to keep.
  void planReleases(GraphSnapshot const& snapshot, std::vector<std::uint64_t> const& needed,
                    std::vector<std::uint64_t> const& kept);
  // Node n has stored its outputs: each node it read has one reader fewer.
  void readersDone(std::uint64_t n);
  // Node n has gathered its inputs: the outputs of every node it is the last
  // reader of are given back now instead of after n (returned, to be dropped
  // once the caller holds its own copies), so that n may hold the only
  // reference to them and write its result over an input image.
  std::vector<std::vector<core::Value>> handOverLastReads(std::uint64_t n);
  // False only for a node that no node of the planned run reads: its outputs
  // go to the caller and the cache but feed no cache key in this run.
  bool isRead(std::uint64_t n) const;

  // The value injected for node n: copied from the request's map, or, when the
  // request was handed over to the run (injectedOutputs points at
  // ownedInjected), moved out of it, so that the run holds the only reference.
  core::Value takeInjected(std::uint64_t n);
  std::unordered_map<std::uint64_t, core::Value> ownedInjected;

  bool hasError(std::uint64_t node) const;
  std::string errorOf(std::uint64_t node) const;
  // A node's first error stays.
  void setNodeError(std::uint64_t node, std::string text);
  // Nothing for an empty list; otherwise replaces the node's warnings.
  void setWarnings(std::uint64_t node, std::vector<std::string> warnings);
  std::vector<std::string> warningsOf(std::uint64_t node) const;
  void addTiming(NodeTiming const& timing);

  // Only while a region plan exists: records `given`, else the size of the
  // first valid image among the values.
  void recordExtent(std::uint64_t node, std::vector<core::Value> const& values, core::IntRect const* given);
  std::optional<core::IntRect> extentOf(std::uint64_t node) const;

  // Read-backs of GPU images, one per (producing node, image) and run.
  std::optional<core::Value> findCpuCopy(std::uint64_t node, void const* image) const;
  // Keeps an entry already there.
  void storeCpuCopy(std::uint64_t node, void const* image, core::Value value);

  // For result assembly once all node work has returned.
  std::vector<NodeTiming> takeTimings();
  std::unordered_map<std::uint64_t, std::vector<std::string>> takeWarnings();

 private:
  mutable std::mutex mutex_;
  std::uint32_t status_ = 0;
  bool stopped_ = false;
  std::string message_;
  std::unordered_map<std::uint64_t, std::vector<core::Value>> outputs_;
  std::unordered_map<std::uint64_t, std::string> nodeErrors_;
  std::vector<NodeTiming> timings_;
  std::unordered_map<std::uint64_t, std::vector<std::string>> warnings_;
  std::unordered_map<std::uint64_t, core::IntRect> outputExtents_;
  std::map<std::pair<std::uint64_t, void const*>, core::Value> cpuCopies_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sourcesRead_;  // per needed node, distinct
  std::unordered_map<std::uint64_t, std::size_t> readersLeft_;  // per node that is read and not kept
  bool releasesPlanned_ = false;
  std::unordered_set<std::uint64_t> read_;  // every node a needed node reads
};

// The size of an image value as a rectangle at the origin: a valid ImageBuffer
// (size at least 1, 1 to 4 channels, tiles) or a GPU image with a descriptor.
std::optional<core::IntRect> imageExtentOf(core::Value const& value);

}  // namespace velto::engine
