#include "updater/install_folder.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/fs_path.h"
#include "core/path_rules.h"

namespace dv::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFullPath = "укажите полный путь к папке установки: «{}» — относительный путь";
constexpr const char* kNotFolder = "укажите папку установки: «{}» — это файл, а не папка";
constexpr const char* kCannotCreate = "не удалось создать папку установки «{}»: {}";
constexpr const char* kCannotWrite = "нет доступа на запись в папку установки «{}»: {}";

// Created and removed again to learn whether the folder takes new entries: a folder, so that no
// stream or file mode is involved and the system's own reason comes back.
constexpr const char* kWriteProbe = ".dv_write_check";

}  // namespace

Status CheckInstallFolderChoice(const std::string& installDir) {
  if (!isAbsoluteLocalPath(installDir)) return fail(fmt::format(kNotFullPath, installDir));
  std::error_code error;
  auto status = fs::status(utf8Path(installDir), error);
  if (fs::exists(status) && !fs::is_directory(status)) return fail(fmt::format(kNotFolder, installDir));
  return {};
}

Status PrepareInstallFolder(const std::string& installDir) {
  if (auto choice = CheckInstallFolderChoice(installDir); !choice) return choice;
  const fs::path folder = utf8Path(installDir);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format(kCannotCreate, installDir, error.message()));
  const fs::path probe = folder / kWriteProbe;
  fs::remove(probe, error);  // one left by a job that died here
  fs::create_directory(probe, error);
  if (error) return fail(fmt::format(kCannotWrite, installDir, error.message()));
  fs::remove(probe, error);
  return {};
}

}  // namespace dv::updater
