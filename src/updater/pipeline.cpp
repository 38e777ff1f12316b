#include "updater/pipeline.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "core/fs_path.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updater/block_repair.h"
#include "updater/flush_worker.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"
#include "updater/owned_files.h"
#include "updater/patch_apply.h"
#include "updater/release_fetch.h"
#include "updater/verified_cache.h"

namespace dv::updater {

namespace {

constexpr double kReportInterval = 0.18;
// How long a download may wait for the release to be fetched again after a wrong file.
constexpr auto kManifestRecheck = std::chrono::seconds(12);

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

// Beside a whole file's partial file: the SHA-256 of the entry it was started for. The partial
// file keeps its name by path, so without it a partial of one release would resume against
// the next release's file. One without a tag was left by an older launcher and is taken for the
// entry at hand: its digest decides at the end, as it always did.
std::string partialTagPath(const std::string& partial) { return partial + ".sha256"; }

bool partialBelongsTo(const std::string& partial, const std::string& sha256) {
  auto tag = platform::readFile(partialTagPath(partial), 128);
  // A tag cut short (it is not flushed: it only saves a download) counts as none.
  if (!tag || trimSpace(*tag).size() != 64) return true;
  return asciiEqualFold(trimSpace(*tag), sha256);
}

// The size an existing partial file counts for at the start of a run: its bytes, when it could
// be the beginning of a download of `size` bytes (of the content `sha256`, when given).
int64_t resumableBytes(const std::string& path, int64_t size, const std::string& sha256 = {}) {
  auto existing = platform::fileInfo(path);
  if (existing.type != platform::FileType::Regular || existing.size == 0 || existing.size > size) return 0;
  if (!sha256.empty() && !partialBelongsTo(path, sha256)) return 0;
  return existing.size;
}

// A partial file started for another entry goes; the one kept or about to start is tagged
// with this entry. A tag that cannot be written only costs the check it would have allowed.
void tagPartial(const std::string& partial, const std::string& sha256) {
  if (std::FILE* tag = platform::openStream(partialTagPath(partial), "wb")) {
    const std::string text = asciiLowerString(sha256) + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), tag);
    (void)std::fclose(tag);
  }
}

void claimPartial(const std::string& partial, const FileEntry& entry) {
  if (!partialBelongsTo(partial, entry.SHA256)) (void)platform::removePath(partial);
  tagPartial(partial, entry.SHA256);
}

// The patch of `entry` that starts from what the partial file holds: a whole file of another
// release, finished but never moved into place. Reads the partial file once to be sure.
std::optional<FilePatch> patchFromPartial(const std::string& partial, const FileEntry& entry, const Context& context) {
  auto tag = platform::readFile(partialTagPath(partial), 128);
  if (!tag || asciiEqualFold(trimSpace(*tag), entry.SHA256)) return std::nullopt;
  const auto info = platform::fileInfo(partial);
  for (const auto& patch : entry.Patches) {
    if (!asciiEqualFold(patch.FromSHA256, trimSpace(*tag)) || info.size != patch.FromSize ||
        info.type != platform::FileType::Regular)
      continue;
    auto digest = FileSHA256(partial, context);
    if (digest && asciiEqualFold(digest->hex, patch.FromSHA256)) return patch;
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether the game's own program is running from the install folder: only then is a file that
// cannot be replaced likely to be held by it.
bool gameRunsFrom(const std::string& installDir, const std::string& launchExe) {
  auto executable = safeInstallJoin(installDir, launchExe.empty() ? std::string(kDefaultLaunchExe) : launchExe);
  if (!executable) return false;
  for (const auto& process : platform::listProcesses())
    if (!process.executable.empty() && platform::sameFile(process.executable, *executable)) return true;
  return false;
}

// Fetches the patch into its own partial file like any download, applies it to the installed
// file (only read) into a file of its own, and only once that verifies as the entry does it
// become the entry's partial file: a partial file is only ever a download's beginning or a
// whole verified file. A patch found bad is deleted; one that could not be fetched stays for
// the next run to resume.
Status applyPatch(const PipelineParts& parts, const Downloader& downloads, const Context& context,
                  const std::string& origin, const std::string& token, const std::string& staging,
                  const FileEntry& entry, const FilePatch& patch, const std::string& installed,
                  const std::string& partial, const ByteCallback& onBytes) {
  const std::string patchPartial = patchPartialPath(staging, entry.Path, patch);
  const std::string url = parts.server.file(origin, patch.URL);
  auto downloaded = downloads.fetchWithRetries(context, url, patchPartial, patch.Size, onBytes, patch.SHA256,
                                               std::string(sessionFor(origin, url, token)));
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

// One run of the pipeline and what its steps share. Whatever way the run ends, the
// verified-hash cache is saved: what planning hashed spares the next run from reading it again.
class InstallRun {
 public:
  InstallRun(const PipelineParts& parts, const Context& context, const std::string& origin,
             const std::string& installDir, const std::string& token, const ReleaseManifest& manifest,
             const std::function<void(Progress)>& onProgress)
      : parts_(parts),
        context_(context),
        origin_(origin),
        installDir_(installDir),
        token_(token),
        manifest_(manifest),
        onProgress_(onProgress),
        stateFile_(platform::joinPath(installDir, kInstalledStateFile)),
        setAside_(stateFile_ + ".applying"),
        staging_(platform::joinPath(installDir, kStagingFolder)),
        downloads_(parts.downloads) {
    // While a file waits (a silent server, a pause between attempts) the page shows the wait,
    // not the speed and time left of before.
    downloads_.onSilence = [this](Clock::duration silent) {
      showWait(fmt::format("нет данных от сервера {} с", wholeSeconds(silent)));
    };
    downloads_.onRetry = [this](int attempt, Clock::duration wait, const Error&) {
      showWait(fmt::format("повторная попытка {} через {} с", attempt + 1, wholeSeconds(wait)));
    };
    downloads_.stillListed = [this](const Context& context, const std::string& sha256) {
      return releaseStillLists(context, sha256);
    };
  }
  InstallRun(const InstallRun&) = delete;
  InstallRun& operator=(const InstallRun&) = delete;
  ~InstallRun() {
    if (cache_.changed()) (void)cache_.save(installDir_);
  }

  // The steps, in order; each ends the run when it fails.
  Status planAgainstDisk(Hashing hashing);
  const DeltaPlan& plan() const { return plan_; }
  Status confirmInstalled();  // instead of the next three, when nothing is to be fetched
  Status fetchEachFile();
  Status moveIntoPlace();
  Status writeState();

 private:
  struct Staged {
    std::string partial, destination;
    const FileEntry* entry;
  };

  void emit(Progress progress) const {
    if (onProgress_) onProgress_(std::move(progress));
  }
  Progress allDownloadedReport(ProgressState state, const char* phase, double percent) const;
  void countBytes(size_t index, int64_t bytes);
  void showWait(const std::string& what);
  static int64_t wholeSeconds(Clock::duration duration) {
    return std::chrono::ceil<std::chrono::seconds>(duration).count();
  }
  Result<bool> releaseStillLists(const Context& context, const std::string& sha256) const;
  Status findWhatStandsInTheWay(std::set<std::string>& files, std::set<std::string>& folders) const;
  bool oursUnchanged(const std::string& manifestPath, const std::string& diskPath) const;
  Status fetchFile(size_t index);
  Status fetchPatch(const FileEntry& entry, const FilePatch& patch, const std::string& installed,
                    const std::string& partial, const ByteCallback& onBytes);
  enum class ByBlocks { Staged, MendedInPlace };
  Result<ByBlocks> fetchByBlocks(const FileEntry& entry, const BlockMap& map, const std::string& installed,
                                 const std::string& partial, const ByteCallback& onBytes);
  Status placeFile(const Staged& file);
  Status setStateAside();
  void restoreState() {
    if (stateSetAside_ && !platform::pathExists(stateFile_)) (void)platform::renamePath(setAside_, stateFile_);
  }
  // The previous state that a run set aside while moving files; a run that ends well has
  // written a newer one, so a copy left by a run that died then goes.
  void dropSetAside() { (void)platform::removePath(setAside_); }
  Status writeInstalledState() const {
    return WriteInstalledState(installDir_, manifest_.Product, manifest_.Channel, manifest_.Version, manifest_.Build,
                               formatRFC3339UTC(unixNow()), manifest_.LaunchExe);
  }

  const PipelineParts& parts_;
  const Context& context_;
  const std::string& origin_;
  const std::string& installDir_;
  const std::string& token_;
  const ReleaseManifest& manifest_;
  const std::function<void(Progress)>& onProgress_;
  const std::string stateFile_;
  const std::string setAside_;
  const std::string staging_;
  Downloader downloads_;
  size_t current_ = 0;  // the file being fetched
  VerifiedCache cache_;
  DeltaPlan plan_;
  std::vector<Staged> staged_;
  FlushWorker flushes_;  // after staged_: a run that ends early waits for it first
  bool stateSetAside_ = false;
  bool sameRelease_ = false;  // the installed state names this release: its files may be mended in place

  // Progress accounting shared by the byte callbacks of every file of this run.
  std::mutex accountingMutex_;
  int64_t downloadSize_ = 0;  // grows when a failed patch is replaced by the whole file
  int64_t fileCount_ = 0;
  int64_t bytesDone_ = 0;
  int64_t windowBytes_ = 0;
  double speed_ = 0;
  Clock::time_point lastReport_;
};

Status InstallRun::planAgainstDisk(Hashing hashing) {
  const std::string& version = manifest_.Version;
  Progress start;
  start.State = ProgressState::Verifying;
  start.Phase = "Проверка локальных файлов (SHA-256)...";
  start.AvailableVer = version;
  emit(start);
  cache_.load(installDir_);
  const PlanOptions planOptions{.cache = &cache_, .hashing = hashing};
  auto planned = planDelta(
      context_, installDir_, manifest_,
      [&](int index, int total, const std::string& path) {
        Progress report;
        report.State = ProgressState::Verifying;
        report.Phase = fmt::format("Проверка целостности: {} / {}", index, total);
        report.CurrentFile = path;
        report.FilesDone = index;
        report.FilesTotal = total;
        report.Percent = total < 1 ? 0.0 : static_cast<double>(index) / total * 100.0;
        report.AvailableVer = version;
        emit(report);
      },
      planOptions);
  if (!planned) return fail(planned.error());
  plan_ = std::move(*planned);
  return {};
}

Status InstallRun::confirmInstalled() {
  // A set-aside state means an earlier run died while it moved files: their renames may not
  // have reached the disk yet, and the state about to name them must not get there first.
  if (platform::pathExists(setAside_)) {
    std::vector<std::string> destinations;
    for (const auto& entry : manifest_.Files)
      if (auto destination = safeInstallJoin(installDir_, entry.Path)) destinations.push_back(*destination);
    if (auto flushed = flushFoldersOf(destinations, installDir_); !flushed) return flushed;
  }
  if (writeInstalledState()) dropSetAside();
  Progress done;
  done.State = ProgressState::Ready;
  done.Phase = "Все файлы проверены и актуальны";
  done.Percent = 100;
  done.InstalledVer = manifest_.Version;
  done.AvailableVer = manifest_.Version;
  emit(done);
  return {};
}

Status InstallRun::fetchEachFile() {
  if (auto made = platform::makeDirs(staging_); !made) return wrap("не удалось создать каталог загрузки", made.error());
  downloadSize_ = plan_.DownloadSize;
  fileCount_ = static_cast<int64_t>(plan_.ToDownload.size());
  if (auto installed = ReadInstalledState(installDir_)) sameRelease_ = installed->Version == manifest_.Version;
  lastReport_ = Clock::now();
  // What earlier runs left in the staging folder counts as done from the start.
  for (size_t index = 0; index < plan_.ToDownload.size(); ++index) {
    const FileEntry& entry = plan_.ToDownload[index];
    const auto& patch = plan_.Patches[index];
    bytesDone_ += patch ? resumableBytes(patchPartialPath(staging_, entry.Path, *patch), patch->Size)
                        : resumableBytes(partialPath(staging_, entry.Path), entry.Size, entry.SHA256);
  }
  for (size_t index = 0; index < plan_.ToDownload.size(); ++index)
    if (auto fetched = fetchFile(index); !fetched) return fetched;
  return {};
}

// Reports at most every kReportInterval, and at the run's last byte.
void InstallRun::countBytes(size_t index, int64_t bytes) {
  std::lock_guard lock(accountingMutex_);
  bytesDone_ += bytes;
  windowBytes_ += bytes;
  auto now = Clock::now();
  double dt = std::chrono::duration<double>(now - lastReport_).count();
  if (dt < kReportInterval && bytesDone_ < downloadSize_) return;
  if (dt > 0) {
    double rate = static_cast<double>(windowBytes_) / dt;
    speed_ = speed_ <= 0 ? rate : 0.65 * speed_ + 0.35 * rate;
  }
  windowBytes_ = 0;
  lastReport_ = now;
  const FileEntry& entry = plan_.ToDownload[index];
  Progress report;
  report.State = ProgressState::Downloading;
  report.Phase = fmt::format("Загрузка ({} / {}): {}", index + 1, fileCount_, lastPathElement(entry.Path));
  report.CurrentFile = entry.Path;
  report.BytesDone = bytesDone_;
  report.BytesTotal = downloadSize_;
  report.FilesDone = static_cast<int64_t>(index);
  report.FilesTotal = fileCount_;
  report.SpeedBps = speed_;
  report.ETASec = (speed_ > 1024 && bytesDone_ < downloadSize_)
                      ? static_cast<int64_t>(static_cast<double>(downloadSize_ - bytesDone_) / speed_)
                      : 0;
  report.Percent = downloadSize_ > 0 ? std::min(100.0, static_cast<double>(bytesDone_) / downloadSize_ * 100.0) : 0.0;
  report.AvailableVer = manifest_.Version;
  emit(report);
}

// A report of the file at hand that shows what it waits for: no speed, no time left. The speed
// starts again from the bytes that come after the wait.
void InstallRun::showWait(const std::string& what) {
  std::lock_guard lock(accountingMutex_);
  speed_ = 0;
  windowBytes_ = 0;
  lastReport_ = Clock::now();
  const FileEntry& entry = plan_.ToDownload[current_];
  Progress report;
  report.State = ProgressState::Downloading;
  report.Phase =
      fmt::format("Загрузка ({} / {}): {} — {}", current_ + 1, fileCount_, lastPathElement(entry.Path), what);
  report.CurrentFile = entry.Path;
  report.BytesDone = bytesDone_;
  report.BytesTotal = downloadSize_;
  report.FilesDone = static_cast<int64_t>(current_);
  report.FilesTotal = fileCount_;
  report.Percent = downloadSize_ > 0 ? std::min(100.0, static_cast<double>(bytesDone_) / downloadSize_ * 100.0) : 0.0;
  report.AvailableVer = manifest_.Version;
  emit(report);
}

// Asks the server for the channel's release again: whether it still lists the content.
Result<bool> InstallRun::releaseStillLists(const Context& context, const std::string& sha256) const {
  if (parts_.publicKey.empty()) return fail("no release key");
  auto [asking, stop] = withTimeout(context, kManifestRecheck);
  CancelOnExit stopAsking(stop);
  auto fresh = fetchSignedManifest(parts_.server, parts_.publicKey, asking, origin_, manifest_.Channel, token_);
  if (!fresh) return fail(fresh.error());
  for (const auto& entry : fresh->Files) {
    if (asciiEqualFold(entry.SHA256, sha256)) return true;
    for (const auto& patch : entry.Patches)
      if (asciiEqualFold(patch.SHA256, sha256)) return true;
  }
  return false;
}

// One file into the staging folder, by its patch when it has one, else whole; flushed and
// verified before it is staged.
Status InstallRun::fetchFile(size_t index) {
  const FileEntry& entry = plan_.ToDownload[index];
  if (auto error = context_.err()) return fail(*error);
  auto destination = safeInstallJoin(installDir_, entry.Path);
  if (!destination) return fail(destination.error());
  std::string partial = partialPath(staging_, entry.Path);
  if (auto made = platform::makeDirs(platform::parentDir(partial)); !made) return fail(made.error());
  ByteCallback onBytes = [this, index](int64_t bytes) { countBytes(index, bytes); };
  current_ = index;
  bool patched = false;
  if (const auto& patch = plan_.Patches[index]) {
    auto applied = fetchPatch(entry, *patch, *destination, partial, onBytes);
    // A pause or cancel ends the run as it would end a download; any other failure of the
    // patch is the whole file's turn, as if no patch had been offered.
    if (!applied && applied.error().isContextError()) return applied;
    patched = applied.has_value();
  } else if (auto fromPartial = patchFromPartial(partial, entry, context_)) {
    // Another release's whole file waits in staging, and a patch starts from it: the patch
    // instead of the whole file. Its bytes count for the file's now.
    const std::string base = stagingPath(staging_, entry.Path, ".dvbase");
    if (platform::renamePath(partial, base)) {
      {
        std::lock_guard lock(accountingMutex_);
        downloadSize_ += fromPartial->Size - entry.Size;
        bytesDone_ += resumableBytes(patchPartialPath(staging_, entry.Path, *fromPartial), fromPartial->Size);
      }
      auto applied = fetchPatch(entry, *fromPartial, base, partial, onBytes);
      // Kept for the next run after a pause, gone otherwise.
      if (!applied && applied.error().isContextError()) {
        (void)platform::renamePath(base, partial);
        return applied;
      }
      (void)platform::removePath(base);
      patched = applied.has_value();
    }
  }
  // The entry's block map, fetched once when first wanted: by the mend of an installed file,
  // or by the download.
  const bool byBlocks = !patched && parts_.blockMaps && usableBlockMap(entry);
  const BlockWork work{parts_.downloads, parts_.server, context_, origin_, token_, installDir_};
  std::optional<Result<BlockMap>> loaded;
  auto blockMap = [&]() -> const BlockMap* {
    if (!loaded) loaded = loadBlockMap(work, entry);
    return *loaded ? &**loaded : nullptr;
  };
  bool mendFailed = false;
  if (byBlocks && resumableBytes(partial, entry.Size) == 0 &&
      platform::fileInfo(*destination).type == platform::FileType::Regular) {
    if (auto error = context_.err()) return fail(*error);
    if (const BlockMap* map = blockMap()) {
      auto mended = fetchByBlocks(entry, *map, *destination, partial, onBytes);
      if (!mended && mended.error().isContextError()) return fail(mended.error());
      if (mended && *mended == ByBlocks::MendedInPlace) {
        if (auto stamp = platform::fileStamp(*destination)) cache_.record(entry.Path, *stamp, entry.SHA256);
        return {};
      }
      patched = mended.has_value();
      mendFailed = !mended;
    } else if (auto error = context_.err()) {
      return fail(*error);
    }
  }
  if (patched) tagPartial(partial, entry.SHA256);
  if (!patched) {
    claimPartial(partial, entry);
    // A map that refused the server's blocks in the mend is not asked again: the whole file's
    // digest decides between the two.
    BlockMapSource blocks;
    if (byBlocks && !mendFailed) {
      blocks.load = blockMap;
      blocks.fromTheStart = resumableBytes(partial, entry.Size) > 0 || checkByBlockAsItArrives(entry);
    }
    const std::string url = parts_.server.file(origin_, entry.URL);
    auto downloaded = downloads_.fetchWithRetries(context_, url, partial, entry.Size, onBytes, entry.SHA256,
                                                  std::string(sessionFor(origin_, url, token_)), blocks);
    if (!downloaded) return downloaded;
  }
  // Flushed on the worker while the next file downloads; nothing is moved into place before
  // every flush is done.
  flushes_.add([partial, path = entry.Path] { return flushStaged(partial, path); });
  staged_.push_back({partial, *destination, &entry});
  return {};
}

Status InstallRun::fetchPatch(const FileEntry& entry, const FilePatch& patch, const std::string& installed,
                              const std::string& partial, const ByteCallback& onBytes) {
  // The patch's bytes as counted so far: from the start of the run, then as they come.
  int64_t patchBytes = resumableBytes(patchPartialPath(staging_, entry.Path, patch), patch.Size);
  auto onPatchBytes = [&](int64_t bytes) {
    patchBytes += bytes;
    onBytes(bytes);
  };
  auto applied = applyPatch(parts_, downloads_, context_, origin_, token_, staging_, entry, patch, installed, partial,
                            onPatchBytes);
  if (applied || applied.error().isContextError()) return applied;
  // The whole file comes next: the total keeps the patch bytes that did arrive and gains the
  // whole file.
  std::lock_guard lock(accountingMutex_);
  downloadSize_ += entry.Size - (patch.Size - patchBytes);
  bytesDone_ += resumableBytes(partial, entry.Size, entry.SHA256);
  return applied;
}

// By the entry's block map: an installed file of this release that failed its check is mended
// in place (it is damaged anyway, and a cut mend stays detectably damaged); an installed file
// of another release lends its matching blocks to the staged copy. A failure but a cancel
// leaves the whole file's download to go on as without a map.
Result<InstallRun::ByBlocks> InstallRun::fetchByBlocks(const FileEntry& entry, const BlockMap& map,
                                                       const std::string& installed, const std::string& partial,
                                                       const ByteCallback& onBytes) {
  const BlockWork work{parts_.downloads, parts_.server, context_, origin_, token_, installDir_};
  const std::string& target = sameRelease_ ? installed : partial;
  // The run's total gains the blocks to fetch instead of the whole file; a failure below
  // puts the whole file back, keeping what did arrive.
  int64_t planned = entry.Size, fetched = 0;
  auto onPlanned = [&](int64_t bytes) {
    std::lock_guard lock(accountingMutex_);
    downloadSize_ += bytes - planned;
    planned = bytes;
  };
  auto mended = mendByBlocks(work, entry, map, installed, target, onPlanned, [&](int64_t bytes) {
    fetched += bytes;
    onBytes(bytes);
  });
  if (!mended) {
    // The staged copy has holes where blocks were not fetched: the whole file starts afresh.
    if (!sameRelease_) (void)platform::removePath(partial);
    std::lock_guard lock(accountingMutex_);
    downloadSize_ += entry.Size - (planned - fetched);
    return fail(mended.error());
  }
  return sameRelease_ ? ByBlocks::MendedInPlace : ByBlocks::Staged;
}

// The reports after the last byte: every file and byte of the run is counted as done.
Progress InstallRun::allDownloadedReport(ProgressState state, const char* phase, double percent) const {
  Progress report;
  report.State = state;
  report.Phase = phase;
  report.Percent = percent;
  report.BytesDone = downloadSize_;
  report.BytesTotal = downloadSize_;
  report.FilesDone = fileCount_;
  report.FilesTotal = fileCount_;
  report.AvailableVer = manifest_.Version;
  return report;
}

Status InstallRun::moveIntoPlace() {
  if (auto flushed = flushes_.finish(); !flushed) return flushed;
  emit(allDownloadedReport(ProgressState::Applying, "Установка обновлённых файлов...", 99));
  std::set<std::string> inTheWayFiles, inTheWayFolders;
  if (auto found = findWhatStandsInTheWay(inTheWayFiles, inTheWayFolders); !found) return found;
  if (auto setAside = setStateAside(); !setAside) return setAside;
  // Only now, with the state set aside: these removals already leave the previous release
  // incomplete.
  for (const auto& path : inTheWayFiles)
    if (auto removed = platform::removePath(path); !removed) {
      restoreState();
      return removed;
    }
  for (const auto& path : inTheWayFolders)
    if (auto removed = platform::removeTree(path); !removed) {
      restoreState();
      return removed;
    }
  size_t moved = 0;
  for (const auto& file : staged_) {
    if (auto placed = placeFile(file); !placed) {
      restoreState();
      return placed;
    }
    if (parts_.afterMove) parts_.afterMove(++moved);
  }
  // Every file is on the disk already; its rename must be too before the state names it.
  std::vector<std::string> destinations;
  for (const auto& file : staged_) destinations.push_back(file.destination);
  if (auto flushed = flushFoldersOf(destinations, installDir_); !flushed) {
    restoreState();
    return flushed;
  }
  (void)platform::removeTree(staging_);
  return {};
}

// Whether the file at `diskPath` is one the launcher itself put there under `manifestPath`, as
// it left it: the verified-hash cache remembers every file it wrote or checked, with its stamp.
bool InstallRun::oursUnchanged(const std::string& manifestPath, const std::string& diskPath) const {
  auto stamp = platform::fileStamp(diskPath);
  if (!stamp) return false;
  std::string backslashed = manifestPath;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  return cache_.digest(manifestPath, *stamp) || cache_.digest(backslashed, *stamp);
}

// A release may turn a file into a folder or a folder into a file. What stands in the way goes
// when the launcher put it there and this release does not name it; anything else (a file the
// player made or changed) stops the run before anything moves or goes, naming the place to
// clear. Fills in what is to be removed.
Status InstallRun::findWhatStandsInTheWay(std::set<std::string>& files, std::set<std::string>& folders) const {
  std::set<std::string> named;
  for (const auto& entry : manifest_.Files)
    if (auto destination = safeInstallJoin(installDir_, entry.Path)) named.insert(*destination);
  for (const auto& file : staged_) {
    std::string manifestPath = file.entry->Path;
    std::replace(manifestPath.begin(), manifestPath.end(), '\\', '/');
    if (manifestPath.starts_with('/')) manifestPath.erase(0, 1);
    // A file of the previous release where this one needs a folder: the outermost one found
    // is all there can be.
    for (size_t slash = manifestPath.find('/'); slash != std::string::npos; slash = manifestPath.find('/', slash + 1)) {
      const std::string folderPath = manifestPath.substr(0, slash);
      auto folder = safeInstallJoin(installDir_, folderPath);
      if (!folder) continue;
      auto info = platform::fileInfo(*folder);
      if (info.type == platform::FileType::Missing) break;
      if (info.type == platform::FileType::Folder) continue;
      if (named.contains(*folder) || !oursUnchanged(folderPath, *folder))
        return fail(
            fmt::format("не удалось обновить {}: на месте папки {} лежит файл, которого нет в игре — "
                        "перенесите его в другое место и повторите",
                        file.entry->Path, *folder));
      files.insert(*folder);
      break;
    }
    // A folder of the previous release where this one needs a file.
    if (platform::fileInfo(file.destination).type != platform::FileType::Folder) continue;
    std::error_code error;
    const auto top = utf8Path(file.destination);
    std::filesystem::recursive_directory_iterator it(top, error), end;
    for (; !error && it != end; it.increment(error)) {
      const std::string path = utf8Text(it->path());
      std::string inner = manifestPath + "/" + utf8Text(it->path().lexically_relative(top));
      std::replace(inner.begin(), inner.end(), '\\', '/');
      auto kind = it->symlink_status(error).type();
      if (kind == std::filesystem::file_type::directory) continue;
      if (kind != std::filesystem::file_type::regular || named.contains(path) || !oursUnchanged(inner, path))
        return fail(
            fmt::format("не удалось обновить {}: в папке {} есть файлы, которых нет в игре ({}) — "
                        "перенесите их в другое место и повторите",
                        file.entry->Path, file.destination, inner));
    }
    if (error)
      return fail(
          fmt::format("не удалось обновить {}: папка {}: {}", file.entry->Path, file.destination, error.message()));
    folders.insert(file.destination);
  }
  return {};
}

// While files move, the previous release's state is set aside: a crash now must not leave a
// state file naming a release whose files are only partly in place. A failed move puts it
// back, so the previous release stays recorded as before.
Status InstallRun::setStateAside() {
  stateSetAside_ = platform::pathExists(stateFile_) && platform::renamePath(stateFile_, setAside_);
  if (!stateSetAside_) return {};
  // The same holds after a power cut: the state is off its name on the disk before any move.
  if (auto flushed = platform::flushFolder(installDir_); !flushed) {
    restoreState();
    return fail(fmt::format("не удалось записать каталог {} на диск: {}", installDir_, flushed.error().message()));
  }
  return {};
}

Status InstallRun::placeFile(const Staged& file) {
  if (auto made = platform::makeDirs(platform::parentDir(file.destination)); !made) return fail(made.error());
  // Removes a file or an empty folder standing where the file goes; a folder with content
  // stays, and the rename below reports it.
  (void)platform::removePath(file.destination);
  // The system's own reason goes to the player: a file held by a running game, a full disk
  // or a missing permission each read as they are. The game is named only when it runs.
  if (auto renamed = platform::renamePath(file.partial, file.destination); !renamed) {
    if (gameRunsFrom(installDir_, manifest_.LaunchExe))
      return fail(fmt::format("не удалось обновить {} (закройте запущенную игру DV Varer): {}", file.entry->Path,
                              renamed.error().message()));
    return fail(fmt::format("не удалось обновить {}: {}", file.entry->Path, renamed.error().message()));
  }
  // The file now in place is the verified one: remember it, so the next check need not read it.
  if (auto stamp = platform::fileStamp(file.destination)) cache_.record(file.entry->Path, *stamp, file.entry->SHA256);
  return {};
}

Status InstallRun::writeState() {
  if (auto written = writeInstalledState(); !written) {
    restoreState();
    return written;
  }
  dropSetAside();
  Progress done = allDownloadedReport(ProgressState::Ready, "Готово к запуску", 100);
  done.InstalledVer = manifest_.Version;
  emit(done);
  return {};
}

}  // namespace

int64_t keptDownloadBytes(const std::string& installDir, const DeltaPlan& plan) {
  const std::string staging = platform::joinPath(installDir, kStagingFolder);
  int64_t kept = 0;
  for (size_t index = 0; index < plan.ToDownload.size(); ++index) {
    const FileEntry& entry = plan.ToDownload[index];
    const auto& patch = index < plan.Patches.size() ? plan.Patches[index] : std::nullopt;
    kept += patch ? resumableBytes(patchPartialPath(staging, entry.Path, *patch), patch->Size)
                  : resumableBytes(partialPath(staging, entry.Path), entry.Size, entry.SHA256);
  }
  return kept;
}

std::pair<std::optional<DeltaPlan>, Status> installOrUpdate(const PipelineParts& parts, const Context& context,
                                                            const std::string& origin, const std::string& installDir,
                                                            const std::string& token, const ReleaseManifest& manifest,
                                                            const std::function<void(Progress)>& onProgress,
                                                            Hashing hashing) {
  InstallRun run(parts, context, origin, installDir, token, manifest, onProgress);
  if (auto planned = run.planAgainstDisk(hashing); !planned) return {std::nullopt, planned};
  // Best effort: without the list, uninstall still removes its fixed names.
  (void)recordOwnedFiles(installDir, manifest);
  if (run.plan().ToDownload.empty()) return {run.plan(), run.confirmInstalled()};
  if (auto fetched = run.fetchEachFile(); !fetched) return {run.plan(), fetched};
  if (auto moved = run.moveIntoPlace(); !moved) return {run.plan(), moved};
  return {run.plan(), run.writeState()};
}

}  // namespace dv::updater
