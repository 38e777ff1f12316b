#include "updater/install_folder.h"

#include <fmt/format.h>

#include "core/path_rules.h"
#include "platform/system.h"

namespace dv::updater {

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
  auto type = platform::fileInfo(installDir).type;
  if (type != platform::FileType::Missing && type != platform::FileType::Folder)
    return fail(fmt::format(kNotFolder, installDir));
  return {};
}

Status PrepareInstallFolder(const std::string& installDir) {
  if (auto choice = CheckInstallFolderChoice(installDir); !choice) return choice;
  // Through the platform layer, which takes the long and non-ASCII paths of Windows players.
  if (auto made = platform::makeDirs(installDir); !made)
    return fail(fmt::format(kCannotCreate, installDir, made.error().message()));
  const std::string probe = platform::joinPath(installDir, kWriteProbe);
  (void)platform::removePath(probe);  // one left by a job that died here
  if (auto made = platform::makeDirs(probe); !made)
    return fail(fmt::format(kCannotWrite, installDir, made.error().message()));
  (void)platform::removeEmptyFolder(probe);
  return {};
}

}  // namespace dv::updater
