/*
 * Keeps a JSON list of manifest paths that only grows: recording merges a manifest into what
 * readList() returns and rewrites the whole document, and reading returns the same set as a
 * vector.
 */
#include "updater/owned_files.h"

#include <set>

#include "core/json.h"
#include "platform/system.h"

namespace dv::updater {

namespace {
// A manifest is read up to 4 MiB, so its paths alone fit well below this.
constexpr size_t kListReadLimit = 16 << 20;
// Names the layout; a file without it, or with another, is foreign and ignored.
constexpr int kListFormat = 1;

// A missing, unparsable or foreign list gives an empty set and no error, so callers can't tell
// these cases apart.
std::set<std::string> readList(const std::string& installDir) {
  std::set<std::string> paths;
  auto text = platform::readFile(platform::joinPath(installDir, kOwnedFilesList), kListReadLimit);
  auto parsed = text ? parseJson(*text) : Result<Json>(fail(text.error()));
  if (!parsed || !parsed->is_object() || parsed->value("format", Json()) != kListFormat) return paths;
  const Json files = parsed->value("files", Json());
  if (!files.is_array()) return paths;
  for (const Json& path : files)
    if (path.is_string()) paths.insert(path.get<std::string>());
  return paths;
}
}  // namespace

Status recordOwnedFiles(const std::string& installDir, const ReleaseManifest& manifest) {
  std::set<std::string> paths = readList(installDir);
  const size_t before = paths.size();
  for (const auto& entry : manifest.Files) paths.insert(entry.Path);
  // Paths are only inserted, so an equal size means an equal set: with 3 listed and a manifest
  // naming 2 of them, the size stays 3 and nothing is written. The existence check still lets an
  // empty manifest create the first list.
  if (paths.size() == before && platform::pathExists(platform::joinPath(installDir, kOwnedFilesList))) return {};
  Json document = Json::object();
  document["format"] = kListFormat;
  document["files"] = Json(std::vector<std::string>(paths.begin(), paths.end()));
  auto replaced = platform::replaceFile(platform::joinPath(installDir, kOwnedFilesList), writeJson(document), 0644);
  if (!replaced) return fail(replaced.error().error);
  return {};
}

std::vector<std::string> readOwnedFiles(const std::string& installDir) {
  auto paths = readList(installDir);
  return {paths.begin(), paths.end()};
}

}  // namespace dv::updater
