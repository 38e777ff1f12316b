#pragma once
// The release the stress programs start from: a new signing key in `temp`'s keys/, and the files
// already written to its source/ published as 1.0.0 of the release channel into its repo/.

#include <optional>
#include <string>

#include "release_tool.h"
#include "support/temp_dir.h"

namespace dv::testing {

// The release key's public half, or nothing when the key or the release could not be made.
std::optional<std::string> publishFirstRelease(const TempDir& temp);

}  // namespace dv::testing
