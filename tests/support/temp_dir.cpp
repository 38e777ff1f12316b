/*
 * Ties a temporary folder to an object's lifetime: the constructor has it made, write fills it,
 * and the destructor deletes the tree.
 */
#include "support/temp_dir.h"

namespace dv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dv-test-XXXXXX").string();
  path_ = makeTempDir(pattern);
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path target = file(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  return target.string();
}

}  // namespace dv::testing
