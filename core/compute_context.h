#pragma once

#include <cstddef>
#include <functional>

namespace velto::core {

class BufferPool;

// A parallel loop handed to code below the engine: runs the body over disjoint
// ranges that together cover [0, count) and returns when all have run.
using ParallelForFn =
    std::function<void(std::size_t count, std::function<void(std::size_t begin, std::size_t end)> const& body)>;

// What core's image helpers need of their caller: the pool fresh tiles come
// from and a parallel loop on the caller's workers. The caller owns it and
// passes a reference; a helper calls parallelFor once per loop (the body runs
// once per range, never once per row or pixel), so the indirection costs
// nothing measurable next to the work.
class ComputeContext {
 public:
  virtual ~ComputeContext() = default;

  virtual BufferPool& bufferPool() = 0;
  // Runs `body` over disjoint ranges covering [0, count); the calling thread
  // takes part.
  virtual void parallelFor(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& body) = 0;
};

}  // namespace velto::core
