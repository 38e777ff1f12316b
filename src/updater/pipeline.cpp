#include "updater/pipeline.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/path_rules.h"
#include "core/text.h"
#include "platform/system.h"
#include "updater/engine.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"
#include "updater/patch_apply.h"
#include "updater/verified_cache.h"

namespace dv::updater {

namespace {

constexpr double kReportInterval = 0.18;

// The manifest path below the staging folder, mirrored in subfolders, with `suffix`: ".dvpart"
// for the file's partial file.
std::string stagingPath(const std::string& staging, const std::string& manifestPath, std::string_view suffix) {
  std::string_view path = manifestPath;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::string relative = cleanWindowsPath(path);
  for (auto& c : relative)
    if (c == '\\') c = '/';
  return platform::joinPath(staging, relative + std::string(suffix));
}

std::string partialPath(const std::string& staging, const std::string& manifestPath) {
  return stagingPath(staging, manifestPath, ".dvpart");
}

// A patch's own partial file. It is named after the patch, so that a patch of another release
// for the same file never resumes from it.
std::string patchPartialPath(const std::string& staging, const std::string& manifestPath, const FilePatch& patch) {
  return stagingPath(staging, manifestPath, "." + asciiLowerString(patch.SHA256.substr(0, 16)) + ".dvpatch");
}

// The size an existing partial file counts for at the start of a run: its bytes, when it could
// be the beginning of a download of `size` bytes.
int64_t resumableBytes(const std::string& path, int64_t size) {
  auto existing = platform::fileInfo(path);
  if (existing.type != platform::FileType::Regular || existing.size == 0 || existing.size > size) return 0;
  return existing.size;
}

// Fetches the patch into its own partial file like any download, applies it to the installed
// file (only read) into a file of its own, and only once that verifies as the entry does it
// become the entry's partial file: a partial file is only ever a download's beginning or a
// whole verified file. A patch found bad is deleted; one that could not be fetched stays for
// the next run to resume.
Status applyPatch(const Engine& engine, const Context& context, const std::string& origin, const std::string& token,
                  const std::string& staging, const FileEntry& entry, const FilePatch& patch,
                  const std::string& installed, const std::string& partial, const ByteCallback& onBytes) {
  const std::string patchPartial = patchPartialPath(staging, entry.Path, patch);
  auto downloaded = engine.downloadFileWithRetries(context, engine.resolveDownloadURL(origin, patch.URL), patchPartial,
                                                   patch.Size, onBytes, patch.SHA256, token);
  if (!downloaded) return downloaded;
  const std::string output = stagingPath(staging, entry.Path, ".dvapply");
  auto discard = [&](bool patchToo) {
    (void)platform::removePath(output);
    if (patchToo) (void)platform::removePath(patchPartial);
  };
  auto applied = applyZstdPatch(context, installed, patchPartial, output, entry.Size);
  if (!applied) {
    discard(!applied.error().isContextError());
    return fail(applied.error());
  }
  auto digest = FileSHA256(output, context);
  if (!digest) {
    discard(!digest.error().isContextError());
    return fail(digest.error());
  }
  if (digest->bytesRead != entry.Size || !asciiEqualFold(digest->hex, entry.SHA256)) {
    discard(true);
    return fail(fmt::format("патч для {} дал другой файл", lastPathElement(entry.Path)));
  }
  (void)platform::removePath(partial);  // a whole-file download's beginning, now not needed
  if (auto renamed = platform::renamePath(output, partial); !renamed) {
    discard(false);
    return renamed;
  }
  return {};
}

// The staged file's data on the disk, before anything can name it: after a power cut the file
// system may otherwise keep the renames and lose the bytes.
Status flushStaged(const std::string& partial, const std::string& manifestPath) {
  if (auto flushed = platform::flushFile(partial); !flushed)
    return fail(fmt::format("не удалось записать {} на диск: {}", manifestPath, flushed.error().message()));
  return {};
}

// Flushes every folder from each file's own up to the install folder, each once: the renames
// into them, and the folders that were made for them, last only then.
Status flushFoldersOf(const std::vector<std::string>& files, const std::string& installDir) {
  std::set<std::string> folders;
  for (const auto& file : files)
    for (std::string folder = platform::parentDir(file);
         folder.size() > installDir.size() && folder.starts_with(installDir) && folders.insert(folder).second;
         folder = platform::parentDir(folder)) {
    }
  folders.insert(installDir);
  for (const auto& folder : folders)
    if (auto flushed = platform::flushFolder(folder); !flushed)
      return fail(fmt::format("не удалось записать каталог {} на диск: {}", folder, flushed.error().message()));
  return {};
}

}  // namespace

std::pair<std::optional<DeltaPlan>, Status> Engine::InstallOrUpdate(const Context& context, const std::string& origin,
                                                                    const std::string& installDir,
                                                                    const std::string& token,
                                                                    const ReleaseManifest& manifest,
                                                                    const std::function<void(Progress)>& onProgress,
                                                                    Hashing hashing) const {
  auto emit = [&](Progress progress) {
    if (onProgress) onProgress(std::move(progress));
  };
  const std::string& version = manifest.Version;
  {
    Progress start;
    start.State = ProgressState::Verifying;
    start.Phase = "Проверка локальных файлов (SHA-256)...";
    start.AvailableVer = version;
    emit(start);
  }
  // What planning hashes is kept even when the run ends early: the next run then reads less.
  VerifiedCache cache;
  cache.load(installDir);
  struct SaveOnExit {
    VerifiedCache& cache;
    const std::string& folder;
    ~SaveOnExit() {
      if (cache.changed()) (void)cache.save(folder);
    }
  } saveCache{cache, installDir};
  const PlanOptions planOptions{.cache = &cache, .hashing = hashing};
  auto planned = PlanDelta(context, installDir, manifest, [&](int index, int total, const std::string& path) {
    Progress report;
    report.State = ProgressState::Verifying;
    report.Phase = fmt::format("Проверка целостности: {} / {}", index, total);
    report.CurrentFile = path;
    report.FilesDone = index;
    report.FilesTotal = total;
    report.Percent = total < 1 ? 0.0 : static_cast<double>(index) / total * 100.0;
    report.AvailableVer = version;
    emit(report);
  }, planOptions);
  if (!planned) return {std::nullopt, fail(planned.error())};
  DeltaPlan plan = std::move(*planned);
  auto installedNow = [&] { return formatRFC3339UTC(unixNow()); };

  // The previous state that a run set aside while moving files; a run that ends well has
  // written a newer one, so a copy left by a run that died then goes.
  const std::string stateFile = platform::joinPath(installDir, kInstalledStateFile);
  const std::string setAside = stateFile + ".applying";
  auto dropSetAside = [&] { (void)platform::removePath(setAside); };

  if (plan.ToDownload.empty()) {
    // A set-aside state means an earlier run died while it moved files: their renames may not
    // have reached the disk yet, and the state about to name them must not get there first.
    if (platform::pathExists(setAside)) {
      std::vector<std::string> destinations;
      for (const auto& entry : manifest.Files)
        if (auto destination = safeInstallJoin(installDir, entry.Path)) destinations.push_back(*destination);
      if (auto flushed = flushFoldersOf(destinations, installDir); !flushed) return {plan, flushed};
    }
    if (WriteInstalledState(installDir, manifest.Product, manifest.Channel, version, manifest.Build, installedNow(),
                            manifest.LaunchExe))
      dropSetAside();
    Progress done;
    done.State = ProgressState::Ready;
    done.Phase = "Все файлы проверены и актуальны";
    done.Percent = 100;
    done.InstalledVer = version;
    done.AvailableVer = version;
    emit(done);
    return {plan, {}};
  }

  const std::string staging = platform::joinPath(installDir, kStagingFolder);
  if (auto made = platform::makeDirs(staging); !made)
    return {plan, wrap("не удалось создать каталог загрузки", made.error())};

  // A patch that fails is replaced by the whole file, which then joins the run's total.
  int64_t downloadSize = plan.DownloadSize;
  const int64_t fileCount = static_cast<int64_t>(plan.ToDownload.size());
  // Progress accounting shared by the byte callbacks of every file of this run.
  std::mutex accountingMutex;
  int64_t bytesDone = 0;
  int64_t windowBytes = 0;
  double speed = 0;
  auto lastReport = Clock::now();
  for (size_t j = 0; j < plan.ToDownload.size(); ++j) {
    const FileEntry& entry = plan.ToDownload[j];
    const auto& patch = plan.Patches[j];
    bytesDone += patch ? resumableBytes(patchPartialPath(staging, entry.Path, *patch), patch->Size)
                       : resumableBytes(partialPath(staging, entry.Path), entry.Size);
  }

  struct Staged {
    std::string partial, destination;
    const FileEntry* entry;
  };
  std::vector<Staged> staged;
  for (size_t j = 0; j < plan.ToDownload.size(); ++j) {
    const FileEntry& entry = plan.ToDownload[j];
    if (auto error = context.err()) return {plan, fail(*error)};
    auto destination = safeInstallJoin(installDir, entry.Path);
    if (!destination) return {plan, fail(destination.error())};
    std::string partial = partialPath(staging, entry.Path);
    if (auto made = platform::makeDirs(platform::parentDir(partial)); !made) return {plan, fail(made.error())};
    std::string fileName = lastPathElement(entry.Path);
    auto onBytes = [&, j](int64_t n) {
      std::lock_guard lock(accountingMutex);
      bytesDone += n;
      windowBytes += n;
      auto now = Clock::now();
      double dt = std::chrono::duration<double>(now - lastReport).count();
      if (dt < kReportInterval && bytesDone < downloadSize) return;
      if (dt > 0) {
        double rate = static_cast<double>(windowBytes) / dt;
        speed = speed <= 0 ? rate : 0.65 * speed + 0.35 * rate;
      }
      windowBytes = 0;
      lastReport = now;
      Progress report;
      report.State = ProgressState::Downloading;
      report.Phase = fmt::format("Загрузка ({} / {}): {}", j + 1, fileCount, fileName);
      report.CurrentFile = entry.Path;
      report.BytesDone = bytesDone;
      report.BytesTotal = downloadSize;
      report.FilesDone = static_cast<int64_t>(j);
      report.FilesTotal = fileCount;
      report.SpeedBps = speed;
      report.ETASec = (speed > 1024 && bytesDone < downloadSize)
                          ? static_cast<int64_t>(static_cast<double>(downloadSize - bytesDone) / speed)
                          : 0;
      report.Percent = downloadSize > 0 ? std::min(100.0, static_cast<double>(bytesDone) / downloadSize * 100.0) : 0.0;
      report.AvailableVer = version;
      emit(report);
    };
    if (const auto& patch = plan.Patches[j]) {
      // The patch's bytes as counted so far: from the start of the run, then as they come.
      int64_t patchBytes = resumableBytes(patchPartialPath(staging, entry.Path, *patch), patch->Size);
      auto onPatchBytes = [&](int64_t n) {
        patchBytes += n;
        onBytes(n);
      };
      auto patched = applyPatch(*this, context, origin, token, staging, entry, *patch, *destination, partial, onPatchBytes);
      if (patched) {
        if (auto flushed = flushStaged(partial, entry.Path); !flushed) return {plan, flushed};
        staged.push_back({partial, *destination, &entry});
        continue;
      }
      // A pause or cancel ends the run as it would end a download; any other failure of the
      // patch is the whole file's turn, as if no patch had been offered. The total keeps the
      // patch bytes that did arrive and gains the whole file.
      if (patched.error().isContextError()) return {plan, patched};
      std::lock_guard lock(accountingMutex);
      downloadSize += entry.Size - (patch->Size - patchBytes);
      bytesDone += resumableBytes(partial, entry.Size);
    }
    auto downloaded =
        downloadFileWithRetries(context, resolveDownloadURL(origin, entry.URL), partial, entry.Size, onBytes, entry.SHA256, token);
    if (!downloaded) return {plan, downloaded};
    // Flushed here, one file at a time, so the last flush waits only for the last file's tail.
    if (auto flushed = flushStaged(partial, entry.Path); !flushed) return {plan, flushed};
    staged.push_back({partial, *destination, &entry});
  }

  // The reports after the last byte: every file and byte of the run is counted as done.
  auto allDownloaded = [&](ProgressState state, const char* phase, double percent) {
    Progress report;
    report.State = state;
    report.Phase = phase;
    report.Percent = percent;
    report.BytesDone = downloadSize;
    report.BytesTotal = downloadSize;
    report.FilesDone = fileCount;
    report.FilesTotal = fileCount;
    report.AvailableVer = version;
    return report;
  };
  emit(allDownloaded(ProgressState::Applying, "Установка обновлённых файлов...", 99));
  // While files move, the previous release's state is set aside: a crash now must not leave a
  // state file naming a release whose files are only partly in place. A failed move puts it
  // back, so the previous release stays recorded as before.
  bool stateSetAside = platform::pathExists(stateFile) && platform::renamePath(stateFile, setAside);
  auto restoreState = [&] {
    if (stateSetAside && !platform::pathExists(stateFile)) (void)platform::renamePath(setAside, stateFile);
  };
  // The same holds after a power cut: the state is off its name on the disk before any move.
  if (stateSetAside) {
    if (auto flushed = platform::flushFolder(installDir); !flushed) {
      restoreState();
      return {plan, fail(fmt::format("не удалось записать каталог {} на диск: {}", installDir, flushed.error().message()))};
    }
  }
  size_t moved = 0;
  for (const auto& file : staged) {
    if (auto made = platform::makeDirs(platform::parentDir(file.destination)); !made) {
      restoreState();
      return {plan, fail(made.error())};
    }
    // Removes a file or an empty folder standing where the file goes; a folder with content
    // stays, and the rename below reports it.
    (void)platform::removePath(file.destination);
    // The system's own reason goes to the player: a file held by a running game, a full disk
    // or a missing permission each read as they are.
    if (auto renamed = platform::renamePath(file.partial, file.destination); !renamed) {
      restoreState();
      return {plan, fail(fmt::format("не удалось обновить {} (закройте запущенную игру DV Varer): {}", file.entry->Path,
                                     renamed.error().message()))};
    }
    // The file now in place is the verified one: remember it, so the next check need not read it.
    if (auto stamp = platform::fileStamp(file.destination)) cache.record(file.entry->Path, *stamp, file.entry->SHA256);
    if (afterMove) afterMove(++moved);
  }
  // Every file is on the disk already; its rename must be too before the state names it.
  std::vector<std::string> destinations;
  for (const auto& file : staged) destinations.push_back(file.destination);
  if (auto flushed = flushFoldersOf(destinations, installDir); !flushed) {
    restoreState();
    return {plan, flushed};
  }
  (void)platform::removeTree(staging);
  if (auto written = WriteInstalledState(installDir, manifest.Product, manifest.Channel, version, manifest.Build,
                                         installedNow(), manifest.LaunchExe);
      !written) {
    restoreState();
    return {plan, written};
  }
  dropSetAside();

  Progress done = allDownloaded(ProgressState::Ready, "Готово к запуску", 100);
  done.InstalledVer = version;
  emit(done);
  return {plan, {}};
}

}  // namespace dv::updater
