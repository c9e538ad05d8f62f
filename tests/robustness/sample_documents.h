#pragma once

// Documents the robustness tests mutate and the fuzz targets' seed corpora
// start from, so both begin where the readers have the most to do.

#include <cstdint>
#include <string>
#include <vector>

namespace velto::testing {

// A patch for a sub-patch: input, blur, output, with the blur radius exposed.
std::string sampleChildPatch();

// A patch that touches every part of the loader: metadata, both opaque
// blocks, dependencies, every parameter kind, embedded and referenced
// sub-patches ("child.velto", and "self.velto", which the tests let refer to
// the patch itself) and connections. Node 10 takes two inputs: with
// `withTestPorts` it is the port-list stub "velto.test.ports" a test
// registers itself (dynamic ports, a curve), otherwise a mix node.
std::string sampleParentPatch(bool withTestPorts);

// A little-endian EXIF block: IFD0 with make ("Canon"), model ("ZX" inline),
// orientation 6 and the pointer to a sub-IFD with ISO 400, f/2.8, 1/250 s
// and the date 2024:05:06 07:08:09.
std::vector<std::uint8_t> sampleExifBlock();

// Stores v at `at` in the block's byte order (little-endian).
void putLittleEndian16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v);
void putLittleEndian32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v);

// A compact 9 x 7 PSD with one layer partly outside the canvas.
std::vector<std::uint8_t> sampleLayeredPsd();

}  // namespace velto::testing
