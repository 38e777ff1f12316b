// Points HOME, LOCALAPPDATA and the XDG folders of the whole test process at a temporary
// folder, so no test reads or writes the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("dvhome-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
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
