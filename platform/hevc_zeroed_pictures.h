#pragma once

// libde265, the HEVC decoder under libheif, allocates each picture without
// clearing it and leaves the parts a damaged stream never reaches as they
// were: such a file showed whatever the heap held there (pixels of a picture
// decoded before, among others) and decoded otherwise each time. Its pictures
// are allocated zeroed here instead, so those parts hold zeros every time.

namespace velto::platform {

// Puts the zeroing allocation in place of libde265's default one, which
// every picture it decodes into takes (the pictures a decoder is asked to
// allocate itself and those it keeps for its own filtering alike). Called
// once, before any libde265 decoder is created.
void makeHevcPicturesStartZeroed();

}  // namespace velto::platform
