#pragma once

// The picture sizes a coded image's own stream declares. libheif hands the
// stream to the codec library, which allocates each picture at the size the
// stream declares, whatever size the container reports for the image; so a
// file reporting 7 x 7 could make the decoder build gigabytes before the
// decoded size can be checked. These readers find the sizes first.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/heif_canvases.h"

namespace velto::platform {

// Bytes that lie in pieces (an item's extents, a configuration before them),
// read as one run.
class PiecedBytes {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  void append(const PiecedBytes& more);
  std::uint64_t size() const { return total_; }
  // Up to `count` bytes from `offset` on into `out`; fewer at the end. Returns
  // how many.
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;
  // The same, as a copy of their own.
  std::vector<std::uint8_t> copy(std::uint64_t offset, std::size_t count) const;

 private:
  struct Piece {
    const std::uint8_t* data;
    std::uint64_t start;  // within the run
    std::size_t size;
  };
  std::vector<Piece> pieces_;
  std::uint64_t total_ = 0;
};

// A picture a coded stream declares: at the size the codec allocates it, and
// at the size the codec hands it out (HEVC crops the allocated picture to the
// stream's conformance window; AV1 hands out what it allocates).
struct CodedPicture {
  HeifCanvas allocated;
  HeifCanvas decoded;  // 0 x 0 where the window leaves nothing
};

// How many units (NAL units, OBUs) the readers may still step through. Each
// unit takes one; a reader that finds none left stops and marks it spent.
struct UnitBudget {
  std::uint64_t left = 0;
  bool spent = false;

  bool take() {
    if (left == 0) {
      spent = true;
      return false;
    }
    --left;
    return true;
  }
};

// The picture size of every HEVC sequence parameter set libheif passes to the
// decoder: those in the configuration box (`config`: the body of "hvcC") and
// those among the item's NAL units (each after a 4-byte length, as libheif
// splits them): the coded picture, which the decoder allocates, and what its
// conformance window leaves, which the decoder hands out. Each unit stepped
// through takes one from `budget`; reading stops where it runs out.
void addHevcPictureSizes(const std::uint8_t* config, std::size_t configSize, const PiecedBytes& data,
                         std::vector<CodedPicture>& pictures, UnitBudget& budget);

// The size of every AV1 frame whose header sets one, in the stream libheif
// passes to the decoder (the configuration's OBUs, then the item's data),
// each read with the sequence header before it: the frame's width before
// super-resolution scales it down, which is what the decoder allocates.
// Frames that take their size from a reference frame add none. Each OBU
// takes one from `budget`; reading stops where it runs out.
void addAv1FrameSizes(const PiecedBytes& stream, std::vector<CodedPicture>& pictures, UnitBudget& budget);

}  // namespace velto::platform
