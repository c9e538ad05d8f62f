#pragma once

// Small pieces the tiled model runners share: the mirrored index that brings
// tile coordinates outside the image back in, the RGB row the models see of a
// 1- to 4-channel image, the clamps to [0, 1], and the reading of a
// planar RGB model output into an interleaved tile.

#include <cstdint>

#include "core/fft.h"
#include "core/image_buffer.h"
#include "platform/model_backend.h"

namespace velto::vision {

// Mirrors i into [0, n) without repeating the border sample (-1 gives 1, n
// gives n - 2), periodically for far coordinates; 0 for n below 2.
inline int reflectIndex(int i, int n) noexcept { return static_cast<int>(core::fftMirrorIndex(i, n)); }

// Row y of a usable image as width RGB triples: channel 0, channel 1 (or 0
// for one channel), channel 2 (or 0 for fewer than three), values unchanged.
void readRgbRow(const core::ImageBuffer& image, int y, float* rgb) noexcept;

// v clamped to [0, 1]; a NaN gives 0.
inline float clampUnit(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// v clamped to [0, 1] with a NaN passed on, as a model is given it.
inline float clampUnitKeepingNaN(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// size x size interleaved RGB into the three planes of a [1, 3, size, size]
// input array (element c * size * size + y * size + x).
void interleavedToPlanar(const float* rgb, int size, float* planar) noexcept;

// An output of shape [any, 3, size, size], batch 0, read through its strides
// into size x size interleaved RGB (element (y * size + x) * 3 + c). The
// caller checked shape and strides (checkedFamilyOutput).
void readInterleavedRgb(const platform::MultiArray& array, int size, float* out) noexcept;

}  // namespace velto::vision
