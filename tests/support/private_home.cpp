// Points HOME, LOCALAPPDATA and the XDG folders of the whole test process at a temporary
// folder, so no test reads or writes the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/portable.h"

namespace {
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    using dv::testing::setEnv;
    root_ = std::filesystem::temp_directory_path() / ("dvhome-" + std::to_string(dv::testing::processId()));
    std::filesystem::create_directories(root_);
    setEnv("HOME", root_.string());
    setEnv("USERPROFILE", root_.string());
    dv::testing::unsetEnv("LOCALAPPDATA");
    setEnv("XDG_DATA_HOME", (root_ / ".local/share").string());
    setEnv("XDG_CONFIG_HOME", (root_ / ".config").string());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
};
const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);
}  // namespace
