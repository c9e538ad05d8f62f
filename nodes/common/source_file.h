#pragma once

// Which file a node that reads one names, and the stamp of that file that
// enters the node's result-cache key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "runtime/node.h"
#include "runtime/param_value.h"

namespace velto::nodes::detail {

// The file a node's "file" parameter names, replaced by a text at its path
// input (an empty text too), replaced by the origin of an image at its image
// input; a null parameter or input is one the node lacks, an input without a
// value one that is not connected.
// `imageWithoutOrigin` is set when such an image carries no origin; `path`
// is then the path chosen before it, and the node reads no file.
struct SourceFile {
  std::string path;
  bool imageWithoutOrigin = false;
};
SourceFile chooseSourceFile(const runtime::ParamValue* file, const core::Value* pathInput,
                            const core::Value* imageInput);

// The error of a node whose connected image carries no origin.
std::string noSourceOriginMessage();

// For INode::cacheSaltFor: the stamp (fileStamp) of the file chosen as above
// from the values the evaluation about to run reads, inputs `pathInput` and
// `imageInput` (-1 for one the node lacks); 0 when it reads no file.
std::uint64_t sourceFileStamp(const runtime::ParamView& params, const std::vector<core::Value>& inputs, int pathInput,
                              int imageInput);

// For INode::cacheSaltFor: the stamp of the file that text parameter `key`
// names; 0 for an empty or missing one.
std::uint64_t paramFileStamp(const runtime::ParamView& params, std::string_view key);

}  // namespace velto::nodes::detail
