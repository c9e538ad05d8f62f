#pragma once

// What a HEIF or AVIF file's derived images are composed of, read from the
// container before any decoder sees it. A grid ("grid") or overlay ("iovl")
// image names the size of the picture it is composed into in its own item
// data, independent of the size its properties report; the decoder allocates
// and fills a picture of that declared size before the result can be checked.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::platform {

struct HeifCanvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the container says of the derived images that decoding the primary
// image composes: the primary itself, the images it is derived from (tiles,
// overlay inputs and identity sources, at any depth) and the auxiliary images
// (alpha) that belong to any of those. Never reads outside `data`.
struct HeifComposition {
  // The canvas of every grid ("grid") and overlay ("iovl") among them. Items
  // whose data cannot be found or is too short are left out; the decoder
  // refuses those itself.
  std::vector<HeifCanvas> canvases;
  // Whether one of them ("grid", "iden" or "iovl") names, as an image it is
  // made from, an item that is no image (an item of another type, or none at
  // all). libheif checks this for grid tiles only; for the others it stops the
  // process on an assertion while decoding.
  bool fromNonImage = false;
  // The size of every picture the coded images among them ("hvc1", "av01")
  // declare in their own streams, which the codec allocates as declared.
  std::vector<HeifCanvas> codedPictures;
  // Whether reading those streams stopped at more units (NAL units, OBUs)
  // than a file of this size holds: each configuration and each item's data
  // is read once, so only items whose data overlap, which no encoder writes,
  // get there. Reading them all would take time growing with the square of
  // the file's size; such a file is not decoded.
  bool streamsTooLong = false;
  // Whether a grid among them is not filled as it declares: a tile without
  // its size ("ispe"), tiles of unequal sizes or too few of them to cover
  // the canvas, a tile whose own data decodes to another size than it
  // declares (or to no one size this reader can tell), or a tile cropped by
  // a clean aperture. libheif places each tile by the sizes the properties
  // declare and pastes what the tile decodes to, leaving the rest of the
  // canvas as its allocation held it.
  bool gridNotFilled = false;
};

HeifComposition readHeifComposition(const std::uint8_t* data, std::size_t size);

}  // namespace velto::platform
