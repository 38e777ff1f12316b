// The verified-hash cache ".dv_verified.json" beside the installed state: for each file the
// launcher last hashed or wrote, the SHA-256 it had and the file's stamp at that moment. An entry
// counts only while the file's stamp is unchanged, so a check of an intact install reads metadata,
// not gigabytes of content.
//
// The trade: a file changed in place with its size and both of its times restored is not seen
// until a repair, which ignores the cache. That takes a deliberate act, or a disk fault, which is
// what repair is for. A wrong entry can only cause a needless download or a skip that a repair
// corrects; the file holds no secret.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/system.h"

namespace dv::updater {

inline constexpr const char* kVerifiedCacheFile = ".dv_verified.json";

// Safe to use from several threads at once.
class VerifiedCache {
 public:
  VerifiedCache() = default;
  VerifiedCache(const VerifiedCache&) = delete;
  VerifiedCache& operator=(const VerifiedCache&) = delete;

  // Reads the folder's cache. A missing, unreadable or foreign file leaves the cache empty: the
  // files are then hashed, which is never an error.
  void load(const std::string& installDir);
  // The digest recorded for the manifest path, while the file still has exactly `stamp`.
  std::optional<std::string> digest(const std::string& path, const platform::FileStamp& stamp) const;
  void record(const std::string& path, const platform::FileStamp& stamp, const std::string& sha256);
  // Whether anything was recorded since the load or the last save.
  bool changed() const;
  // Replaces the folder's cache through ".tmp" and a rename, so a reader sees a whole file.
  Status save(const std::string& installDir);

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::string sha256;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace dv::updater
