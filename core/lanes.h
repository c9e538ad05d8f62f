#pragma once

// Vectors of lanes (the compilers' vector extensions) and their loads and
// stores at any address. A vector read or written through a pointer cast to
// its type promises the compiler the vector's own alignment, whatever the
// type's declaration says: gcc lowers it to the alignment an aligned(4)
// typedef asks for, clang keeps it and emits aligned moves, which fault on
// rows that start at any float. The unaligned load and store instructions
// (for vectors of floats and doubles) and a copy of the bytes (for any other
// vector) promise nothing; the instructions where they exist, since gcc
// moves a copied float vector through an integer register and back. Either
// store may change any object as far as the compiler knows, so a loop that
// stores lanes reads the pointers and fields it needs before it starts.

#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace velto::core {

// Eight floats, one AVX register: the lanes of most row loops.
using FloatLanes = float __attribute__((vector_size(32)));

// The type of one lane of a vector of lanes.
template <class Lanes>
using LaneType = std::remove_cvref_t<decltype(std::declval<Lanes&>()[0])>;

// The lanes at p, which need not be aligned beyond their lane type:
// loadLanes(p) for eight floats, loadLanes<V>(p) for a vector of another type.
template <class Lanes = FloatLanes>
inline Lanes loadLanes(const LaneType<Lanes>* p) noexcept {
  using Lane = LaneType<Lanes>;
#if defined(__AVX__)
  if constexpr (sizeof(Lanes) == 32 && std::is_same_v<Lane, float>) {
    return reinterpret_cast<Lanes>(_mm256_loadu_ps(p));
  } else if constexpr (sizeof(Lanes) == 32 && std::is_same_v<Lane, double>) {
    return reinterpret_cast<Lanes>(_mm256_loadu_pd(p));
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(Lanes) == 16 && std::is_same_v<Lane, float>) {
    return reinterpret_cast<Lanes>(_mm_loadu_ps(p));
  } else if constexpr (sizeof(Lanes) == 16 && std::is_same_v<Lane, double>) {
    return reinterpret_cast<Lanes>(_mm_loadu_pd(p));
  }
#endif
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// v stored at p, which need not be aligned beyond its lane type.
template <class Lanes>
inline void storeLanes(LaneType<Lanes>* p, Lanes v) noexcept {
  using Lane = LaneType<Lanes>;
#if defined(__AVX__)
  if constexpr (sizeof(Lanes) == 32 && std::is_same_v<Lane, float>) {
    _mm256_storeu_ps(p, reinterpret_cast<__m256>(v));
    return;
  } else if constexpr (sizeof(Lanes) == 32 && std::is_same_v<Lane, double>) {
    _mm256_storeu_pd(p, reinterpret_cast<__m256d>(v));
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(Lanes) == 16 && std::is_same_v<Lane, float>) {
    _mm_storeu_ps(p, reinterpret_cast<__m128>(v));
    return;
  } else if constexpr (sizeof(Lanes) == 16 && std::is_same_v<Lane, double>) {
    _mm_storeu_pd(p, reinterpret_cast<__m128d>(v));
    return;
  }
#endif
  std::memcpy(p, &v, sizeof v);
}

}  // namespace velto::core
