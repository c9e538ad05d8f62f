#pragma once

// Row-wise access to an image's tiles for code that makes its result row by
// row on many threads.

#include <memory>
#include <vector>

#include "core/image_buffer.h"

namespace velto::nodes::detail {

// Writes finished rows (width x channels samples each) into an image's tiles,
// from many threads at once for distinct rows, and remembers which rows it
// wrote, so that a writer a cancelled run cut short can zero the rest.
class ImageRowWriter {
 public:
  // Takes every tile of the image writable, its content hash reset; the image
  // must have all of its tiles (imageHasTiles) and outlive the writer.
  explicit ImageRowWriter(core::ImageBuffer& image);
  void write(int y, const float* samples);
  // Counts every row as not written again (what was written stays).
  void forgetWrittenRows();
  // Zeroes the samples inside the image of every row not written, as tiles
  // taken zeroed would read (the samples beyond the edge stay as they are).
  void zeroRowsNotWritten();

 private:
  core::ImageBuffer& image_;
  std::vector<float*> tiles_;
  std::unique_ptr<bool[]> written_;
};

}  // namespace velto::nodes::detail
