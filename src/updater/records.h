// Records of the update protocol and the progress record, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "updater/progress_state.h"

namespace dv::updater {

// A binary patch that turns one exact earlier version of a file into the entry's version.
struct FilePatch {
  std::string FromSHA256;  // the installed file it applies to
  int64_t FromSize = 0;
  std::string Format;  // "zstd"; other formats are ignored
  std::string URL;     // resolved like a file's
  int64_t Size = 0;    // the patch file itself
  std::string SHA256;
};

// The block map of a file: the SHA-256 of each of its blocks, stored beside the files. Its own
// digest and size come from the signed manifest, so each block it names is as trusted as the file.
struct BlockMapRef {
  std::string URL;  // resolved like a file's
  int64_t Size = 0;
  std::string SHA256;
  int64_t BlockSize = 0;
};

struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256{};
  std::string URL{};
  bool PreserveIfExists = false;                       // omitempty
  std::vector<FilePatch> Patches{};                    // omitempty; never needed: the whole file always works
  std::optional<BlockMapRef> BlockMap = std::nullopt;  // omitempty; never needed either
};

struct LauncherRelease {
  std::string Version;
  int64_t Size = 0;
  std::string SHA256{};
  std::string URL{};
  std::string Notes{};  // omitempty
};

struct ReleaseManifest {
  std::string Product;
  std::string Studio;
  std::string Channel;
  std::string Version;
  int64_t Build = 0;
  std::string PublishedAt;
  std::string MinLauncherVersion;  // omitempty
  std::string LaunchExe;
  std::vector<std::string> LaunchArgs;  // omitempty
  std::string Notes;                    // omitempty
  std::vector<FileEntry> Files;
  std::optional<LauncherRelease> Launcher;  // omitempty
};

// The envelope: `Manifest` is the member's raw text exactly as received.
struct SignedManifest {
  std::string KeyID;
  std::string Manifest;
  std::string Signature;
};

struct SignedLauncherRelease {
  std::string KeyID;
  std::string Launcher;
  std::string Signature;
};

struct NewsItem {
  std::string ID, Title, Subtitle, Category, Badge, Date, Image, Body;
};

struct NewsFeed {
  std::string UpdatedAt;
  std::vector<NewsItem> Items;
};

// The status of the launcher and of the current job.
struct Progress {
  ProgressState State = ProgressState::Idle;
  std::string Phase;
  std::string CurrentFile;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  double SpeedBps = 0;
  int64_t ETASec = 0;
  double Percent = 0;
  std::string InstalledVer;
  std::string AvailableVer;
  std::string LauncherUpdate;  // omitempty
  std::string Error;           // omitempty

  bool operator==(const Progress&) const = default;
};

Json toJson(const FilePatch& patch);
Json toJson(const BlockMapRef& map);
Json toJson(const FileEntry& entry);
Json toJson(const LauncherRelease& release);
Json toJson(const ReleaseManifest& manifest);
Json toJson(const NewsItem& item);
Json toJson(const NewsFeed& feed);
Json toJson(const Progress& progress);
Json toJson(const SignedManifest& envelope);  // raw member written as parsed JSON
Json toJson(const SignedLauncherRelease& envelope);

Status fromJson(const Json& object, FilePatch& patch);
Status fromJson(const Json& object, BlockMapRef& map);
Status fromJson(const Json& object, FileEntry& entry);
Status fromJson(const Json& object, LauncherRelease& release);
Status fromJson(const Json& object, ReleaseManifest& manifest);
Status fromJson(const Json& object, NewsItem& item);
Status fromJson(const Json& object, NewsFeed& feed);

// Whole documents, read with the protocol's tolerance.
Result<ReleaseManifest> decodeReleaseManifest(std::string_view text);
Result<LauncherRelease> decodeLauncherRelease(std::string_view text);
Result<NewsFeed> decodeNewsFeed(std::string_view text);
Result<SignedManifest> decodeSignedManifest(std::string_view text);
Result<SignedLauncherRelease> decodeSignedLauncherRelease(std::string_view text);

}  // namespace dv::updater
