#pragma once

// The two row sources that read the style node's input image: its colours
// sRGB-encoded for the working copy, and its colours carried through a
// colour transfer in CIELAB back to linear RGB. Both only read and keep no
// state, so any number of threads may call one for different rows.

#include <array>

#include "core/image_buffer.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/style_transfer.h"

namespace velto::nodes::detail::styletransfer {

// Row y as sRGB-encoded R, G, B in [0, 1] (negative and NaN samples give 0).
// Borrows `image`.
RowSource workImageRows(core::ImageBuffer const& image);

// A Lab colour carried through `transfer` (the channels it does not
// transfer keep their value).
std::array<float, 3> transferLab(ColorTransfer const& transfer, std::array<float, 3> const& lab);

// Row y carried through `transfer` in CIELAB (negative samples count as 0)
// and back to linear RGB with no negative component. Width and colour
// channels are taken now; the image and the transfer must outlive the source.
RowSource transferredRows(core::ImageBuffer const& image, ColorTransfer const& transfer);

}  // namespace velto::nodes::detail::styletransfer
