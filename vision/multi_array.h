#pragma once

// Reading the multi-arrays a model backend hands back. A backend may give any
// strides and element count, so every reader first checks that each offset it
// will compute (in 64 bits) stays inside the array's elements.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/model_backend.h"

namespace velto::vision {

// The elements the array really holds: its reported count, capped by its
// bytes; 0 for an element type the readers do not know.
std::int64_t readableElementCount(const platform::MultiArray& array) noexcept;

// Whether sum(index[i] * strides[i]) lies in [0, elementCount) for every
// index with 0 <= index[i] < dims[i], computed without overflow. Dimensions
// below 1 hold no index, so they fit.
bool stridedSpanFits(std::span<const std::int64_t> dims, std::span<const std::int64_t> strides,
                     std::int64_t elementCount) noexcept;

// The element at `offset` read by the array's own type: half widened exactly,
// float copied, double narrowed, int32 converted. The caller checked offset.
float readOutputElement(const platform::MultiArray& array, std::int64_t offset) noexcept;

// Calls visit(offset) for every index of `dims` in row-major order (last
// index fastest), offset = sum(index[i] * strides[i]). Dimensions checked by
// stridedSpanFits; none below 1.
template <class Visit>
void forEachStridedOffset(std::span<const std::int64_t> dims, std::span<const std::int64_t> strides, Visit&& visit) {
  const std::size_t rank = dims.size();
  if (rank == 0) {
    visit(std::int64_t{0});
    return;
  }
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t base = 0;  // offset of index with its last entry 0
  const std::int64_t last = dims[rank - 1];
  const std::int64_t lastStride = strides[rank - 1];
  for (;;) {
    for (std::int64_t i = 0; i < last; ++i) visit(base + i * lastStride);
    std::size_t d = rank - 1;
    for (;;) {
      if (d == 0) return;
      --d;
      ++index[d];
      base += strides[d];
      if (index[d] < dims[d]) break;
      base -= index[d] * strides[d];
      index[d] = 0;
    }
  }
}

}  // namespace velto::vision
