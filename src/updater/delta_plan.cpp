#include "updater/delta_plan.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "updater/engine.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"

namespace dv::updater {

namespace {

enum class LocalFile { Missing, Present, Unusable };

struct LocalQuery {
  LocalFile kind = LocalFile::Missing;
  int64_t size = 0;
};

// A failed query and a folder both mean nothing usable stands at the path. Anything else that
// is not a regular file (a pipe, a device) is decided on its type alone and never opened: a
// named pipe would block the reader until someone writes to it.
LocalQuery queryLocal(const std::string& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
  if (!std::filesystem::is_regular_file(status)) return {LocalFile::Unusable, 0};
  auto size = std::filesystem::file_size(path, error);
  if (error) return {LocalFile::Unusable, 0};
  return {LocalFile::Present, static_cast<int64_t>(size)};
}

bool contentMatches(const std::string& path, const FileEntry& entry) {
  auto digest = FileSHA256(path);
  return digest && asciiEqualFold(digest->hex, entry.SHA256);
}

}  // namespace

Result<DeltaPlan> Engine::PlanDelta(const Context& context, const std::string& installDir,
                                    const ReleaseManifest& manifest, const PlanFileCallback& onFile) const {
  DeltaPlan plan;
  const int total = static_cast<int>(manifest.Files.size());
  auto download = [&plan](const FileEntry& entry, int& counter) {
    plan.ToDownload.push_back(entry);
    plan.DownloadSize += entry.Size;
    ++counter;
  };

  for (int index = 0; index < total; ++index) {
    const FileEntry& entry = manifest.Files[static_cast<size_t>(index)];
    if (auto done = context.check(); !done) return fail(done.error());
    plan.TotalSize += entry.Size;
    if (onFile) onFile(index, total, entry.Path);
    auto local = safeInstallJoin(installDir, entry.Path);
    if (!local) return fail(local.error());

    LocalQuery query = queryLocal(*local);
    if (query.kind == LocalFile::Missing)
      download(entry, plan.Missing);
    else if (entry.PreserveIfExists)
      plan.Skipped.push_back(entry);
    else if (query.kind == LocalFile::Unusable || query.size != entry.Size ||
             !contentMatches(*local, entry))  // size first: no read when it differs
      download(entry, plan.Corrupted);
    else
      plan.Skipped.push_back(entry);
  }
  if (onFile) onFile(total, total, "");
  return plan;
}

}  // namespace dv::updater
