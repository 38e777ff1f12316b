/*
 * Keeps file digests in a map behind one mutex and carries them between runs as a JSON document.
 * Loading replaces the whole map, so it belongs before any recording whose result must be kept.
 * Recording raises a flag when it alters something, and a successful save lowers it, which lets a
 * caller skip needless writes.
 */
#include "updater/verified_cache.h"

#include "core/json.h"

namespace dv::updater {

namespace {
// A few hundred bytes per file; a file far larger than any manifest's cache is not ours.
constexpr size_t kCacheReadLimit = 16 << 20;
// Names the layout; a file without it, or with another, is foreign and ignored.
constexpr int kCacheFormat = 1;
}  // namespace

void VerifiedCache::load(const std::string& installDir) {
  std::map<std::string, Entry> loaded;
  auto text = platform::readFile(platform::joinPath(installDir, kVerifiedCacheFile), kCacheReadLimit);
  // A failed read is turned into a failed parse, so the one condition below covers both.
  auto parsed = text ? parseJson(*text) : Result<Json>(fail(text.error()));
  // The null default makes a missing format, or one of another type, compare unequal; reading it
  // as an int could throw on a string.
  if (parsed && parsed->is_object() && parsed->value("format", Json()) == kCacheFormat && parsed->contains("files") &&
      (*parsed)["files"].is_array()) {
    for (const Json& file : (*parsed)["files"]) {
      // A damaged entry is dropped alone; its file is hashed again.
      auto field = [&](const char* name) { return file.is_object() ? file.value(name, Json()) : Json(); };
      Json path = field("path"), size = field("size"), modified = field("modifiedNs"), volume = field("volume"),
           fileId = field("fileId"), changed = field("changedNs"), sha256 = field("sha256");
      // A missing field arrives as null and fails its test here. The types are checked before the
      // conversions below because those throw on a mismatch.
      if (!path.is_string() || !sha256.is_string() || !size.is_number_integer() || !modified.is_number_integer() ||
          !volume.is_number_unsigned() || !fileId.is_number_unsigned() || !changed.is_number_integer())
        continue;
      // When a path occurs twice, the later entry wins.
      loaded[path.get<std::string>()] = {{size.get<int64_t>(), modified.get<int64_t>(), volume.get<uint64_t>(),
                                          fileId.get<uint64_t>(), changed.get<int64_t>()},
                                         sha256.get<std::string>()};
    }
  }
  // The lock is taken only after reading and parsing, so other threads are not held up by the disk
  // and see either the old map or the new one whole.
  std::lock_guard lock(mutex_);
  entries_ = std::move(loaded);
  changed_ = false;
}

std::optional<std::string> VerifiedCache::digest(const std::string& path, const platform::FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path);
  // An outdated entry is not erased here; it stays unused until record overwrites it.
  if (found == entries_.end() || !(found->second.stamp == stamp)) return std::nullopt;
  return found->second.sha256;
}

void VerifiedCache::record(const std::string& path, const platform::FileStamp& stamp, const std::string& sha256) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[path];
  // Recording the same stamp and digest again leaves the flag alone, so a check that finds nothing
  // new causes no write.
  if (entry.stamp == stamp && entry.sha256 == sha256) return;
  entry = {stamp, sha256};
  changed_ = true;
}

bool VerifiedCache::changed() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

Status VerifiedCache::save(const std::string& installDir) {
  // Held through the write as well, so no record can slip in between the copy and the reset of the
  // flag and then be taken for saved.
  std::lock_guard lock(mutex_);
  Json files = Json::array();
  for (const auto& [path, entry] : entries_) {
    Json file = Json::object();
    file["path"] = path;
    file["size"] = entry.stamp.size;
    file["modifiedNs"] = entry.stamp.modifiedNs;
    file["volume"] = entry.stamp.volume;
    file["fileId"] = entry.stamp.fileId;
    file["changedNs"] = entry.stamp.changedNs;
    file["sha256"] = entry.sha256;
    files.push_back(std::move(file));
  }
  Json document = Json::object();
  document["format"] = kCacheFormat;
  document["files"] = std::move(files);
  auto replaced = platform::replaceFile(platform::joinPath(installDir, kVerifiedCacheFile), writeJson(document), 0644);
  // On failure the flag keeps its value, so unsaved entries still show as changed and a later save
  // can write them.
  if (!replaced) return fail(replaced.error().error);
  changed_ = false;
  return {};
}

}  // namespace dv::updater
