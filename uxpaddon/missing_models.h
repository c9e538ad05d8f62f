#pragma once

// Which AI models a patch's declared node types need and which of them are not
// installed, for the panel's missingModelsJson.

#include <string>
#include <string_view>
#include <vector>

#include "models/model_list.h"

namespace velto::models {
class ModelStore;
}

namespace velto::uxpaddon {

// The models node type `typeId` needs: the fixed table's row, then the ids of
// the list entries (in list order) whose "nodes" name the type exactly. No
// repeats, no empty ids. `list` may be null.
std::vector<std::string> requiredModelsFor(std::string_view typeId, models::ModelList const* list);

// The required models of `typeIds`, in order and without repeats, that are not
// present: a ".mlmodelc" package as a folder in `storeFolder` or found by the
// model search as ".mlpackage"; any other package name as a regular file in
// `storeFolder`. The package name is the list entry's, else the id with
// ".mlmodelc".
std::vector<std::string> missingModelsIn(models::ModelList const& list, std::string const& storeFolder,
                                         std::vector<std::string> const& typeIds);

// The same against a store: its list (none: no entries) and its folder.
std::vector<std::string> missingModelsFor(models::ModelStore const& store, std::vector<std::string> const& typeIds);

// The title the panel shows for model `id`: the list entry's title in the
// language (English when `english`), the other language's when that one is
// empty, and the id itself without an entry.
std::string modelTitle(models::ModelList const& list, std::string const& id, bool english);

}  // namespace velto::uxpaddon
