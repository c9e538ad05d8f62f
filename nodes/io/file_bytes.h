#pragma once

#include "core/replacing_file.h"

namespace velto::nodes::detail {

// Writers replace their targets through core's temporary-file-and-rename path.
// Readers open their files through core/input_file.h.
using core::writeFileReplacing;

}  // namespace velto::nodes::detail
