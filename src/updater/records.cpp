/*
 * Turns the update protocol's records into JSON and back. Writing goes bottom up: a manifest's
 * toJson calls the one for its files, which calls those for patches and block maps, and the
 * fromJson overloads nest the same way. The decode functions at the end start from a document's
 * text and hand the parsed object to the matching fromJson. Signed envelopes take another path,
 * since their signed member is kept as the text received. A member added to a record needs a line
 * in both directions, under the same key.
 */
#include "updater/records.h"

namespace dv::updater {

Json toJson(const FilePatch& patch) {
  Json out = Json::object();
  out["fromSha256"] = patch.FromSHA256;
  out["fromSize"] = patch.FromSize;
  out["format"] = patch.Format;
  out["url"] = patch.URL;
  out["size"] = patch.Size;
  out["sha256"] = patch.SHA256;
  return out;
}

Json toJson(const BlockMapRef& map) {
  Json out = Json::object();
  out["url"] = map.URL;
  out["size"] = map.Size;
  out["sha256"] = map.SHA256;
  out["blockSize"] = map.BlockSize;
  return out;
}

Json toJson(const FileEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.Path;
  out["size"] = entry.Size;
  out["sha256"] = entry.SHA256;
  out["url"] = entry.URL;
  // Written only when true. A record starts with false here, so leaving the member out says the
  // same.
  if (entry.PreserveIfExists) out["preserveIfExists"] = true;
  if (!entry.Patches.empty()) {
    Json patches = Json::array();
    for (const auto& patch : entry.Patches) patches.push_back(toJson(patch));
    out["patches"] = patches;
  }
  // The optional block map decides by its presence: without one, the key is left out instead of
  // being written as null.
  if (entry.BlockMap) out["blockMap"] = toJson(*entry.BlockMap);
  return out;
}

Json toJson(const LauncherRelease& release) {
  Json out = Json::object();
  out["version"] = release.Version;
  out["size"] = release.Size;
  out["sha256"] = release.SHA256;
  out["url"] = release.URL;
  if (!release.Notes.empty()) out["notes"] = release.Notes;
  return out;
}

// Optional members are left out when empty, while the others are written even as "" or 0. The
// "files" key is written in every case, since an empty list becomes null and does not drop out.
Json toJson(const ReleaseManifest& manifest) {
  Json out = Json::object();
  out["product"] = manifest.Product;
  out["studio"] = manifest.Studio;
  out["channel"] = manifest.Channel;
  out["version"] = manifest.Version;
  out["build"] = manifest.Build;
  out["publishedAt"] = manifest.PublishedAt;
  if (!manifest.MinLauncherVersion.empty()) out["minLauncherVersion"] = manifest.MinLauncherVersion;
  out["launchExe"] = manifest.LaunchExe;
  if (!manifest.LaunchArgs.empty()) out["launchArgs"] = manifest.LaunchArgs;
  if (!manifest.Notes.empty()) out["notes"] = manifest.Notes;
  Json files = Json::array();
  for (const auto& file : manifest.Files) files.push_back(toJson(file));
  out["files"] = files.empty() ? Json(nullptr) : files;  // a nil list is written as null
  if (manifest.Launcher) out["launcher"] = toJson(*manifest.Launcher);
  return out;
}

Json toJson(const NewsItem& item) {
  Json out = Json::object();
  out["id"] = item.ID;
  out["title"] = item.Title;
  out["subtitle"] = item.Subtitle;
  out["category"] = item.Category;
  out["badge"] = item.Badge;
  out["date"] = item.Date;
  out["image"] = item.Image;
  out["body"] = item.Body;
  return out;
}

Json toJson(const NewsFeed& feed) {
  Json out = Json::object();
  out["updatedAt"] = feed.UpdatedAt;
  Json items = Json::array();
  for (const auto& item : feed.Items) items.push_back(toJson(item));
  // An empty feed gives "items": null, not [], the same form as the manifest's empty file list.
  out["items"] = feed.Items.empty() ? Json(nullptr) : items;
  return out;
}

// Numbers are written even when zero and the phase, file and version texts even when empty; only
// "launcherUpdate" and "error" drop out when there is nothing to say.
Json toJson(const Progress& progress) {
  Json out = Json::object();
  // The enum's value is the index into the text table, so Paused, value 8, becomes "paused". The
  // copy turns the view into a string that the JSON value can hold.
  out["state"] = std::string(stateText(progress.State));
  out["phase"] = progress.Phase;
  out["currentFile"] = progress.CurrentFile;
  out["bytesDone"] = progress.BytesDone;
  out["bytesTotal"] = progress.BytesTotal;
  out["filesDone"] = progress.FilesDone;
  out["filesTotal"] = progress.FilesTotal;
  out["speedBps"] = progress.SpeedBps;
  out["etaSec"] = progress.ETASec;
  out["percent"] = progress.Percent;
  out["installedVersion"] = progress.InstalledVer;
  out["availableVersion"] = progress.AvailableVer;
  if (!progress.LauncherUpdate.empty()) out["launcherUpdate"] = progress.LauncherUpdate;
  if (!progress.Error.empty()) out["error"] = progress.Error;
  return out;
}

namespace {
// Gives null both for an empty text and for one that does not parse, so writing an envelope has no
// failure path. The parsed form drops the spacing of the raw text, so what is written here need
// not match the signed bytes and must not be used to check the signature.
Json rawAsJson(const std::string& raw) {
  if (raw.empty()) return nullptr;
  auto parsed = parseJson(raw);
  return parsed ? *parsed : Json(nullptr);
}
}  // namespace

Json toJson(const SignedManifest& envelope) {
  Json out = Json::object();
  out["keyId"] = envelope.KeyID;
  out["manifest"] = rawAsJson(envelope.Manifest);
  out["signature"] = envelope.Signature;
  return out;
}

Json toJson(const SignedLauncherRelease& envelope) {
  Json out = Json::object();
  out["keyId"] = envelope.KeyID;
  out["launcher"] = rawAsJson(envelope.Launcher);
  out["signature"] = envelope.Signature;
  return out;
}

// Fills the caller's record member by member and reports through one status at the end. After a
// failure the record may be partly filled, so the caller has to look at the status before using
// it.
Status fromJson(const Json& object, FilePatch& patch) {
  JsonFields fields(object, "FilePatch");
  fields.str("fromSha256", patch.FromSHA256);
  fields.integer("fromSize", patch.FromSize);
  fields.str("format", patch.Format);
  fields.str("url", patch.URL);
  fields.integer("size", patch.Size);
  fields.str("sha256", patch.SHA256);
  return fields.status();
}

Status fromJson(const Json& object, BlockMapRef& map) {
  JsonFields fields(object, "BlockMapRef");
  fields.str("url", map.URL);
  fields.integer("size", map.Size);
  fields.str("sha256", map.SHA256);
  fields.integer("blockSize", map.BlockSize);
  return fields.status();
}

// Three readers go over the same object so that their errors stay apart: one for the members an
// entry needs, one for the patches and one for the block map.
Status fromJson(const Json& object, FileEntry& entry) {
  JsonFields fields(object, "FileEntry");
  fields.str("path", entry.Path);
  fields.integer("size", entry.Size);
  fields.str("sha256", entry.SHA256);
  fields.str("url", entry.URL);
  fields.boolean("preserveIfExists", entry.PreserveIfExists);
  // Patches only save bytes: a list this launcher cannot read is dropped, and the file is
  // fetched whole as a launcher without patches would.
  JsonFields patchFields(object, "FileEntry");
  patchFields.list("patches", entry.Patches,
                   [](const Json& value, FilePatch& patch) { return fromJson(value, patch); });
  // The list goes as a whole, not patch by patch, and clearing it also removes anything read
  // before the failure.
  if (!patchFields.status()) entry.Patches.clear();
  // The same for a block map: one this launcher cannot read means the whole file.
  JsonFields mapFields(object, "FileEntry");
  mapFields.record("blockMap", entry.BlockMap,
                   [](const Json& value, BlockMapRef& map) { return fromJson(value, map); });
  if (!mapFields.status()) entry.BlockMap.reset();
  // Only the first reader's status counts; trouble in the patches or the block map has been
  // settled above and does not fail the entry.
  return fields.status();
}

Status fromJson(const Json& object, LauncherRelease& release) {
  JsonFields fields(object, "LauncherRelease");
  fields.str("version", release.Version);
  fields.integer("size", release.Size);
  fields.str("sha256", release.SHA256);
  fields.str("url", release.URL);
  fields.str("notes", release.Notes);
  return fields.status();
}

// The file list and the launcher are read through the same reader as the plain members, so their
// errors land in the manifest's own status. That is stricter than an entry's patches, because a
// release cannot do without its files.
Status fromJson(const Json& object, ReleaseManifest& manifest) {
  JsonFields fields(object, "ReleaseManifest");
  fields.str("product", manifest.Product);
  fields.str("studio", manifest.Studio);
  fields.str("channel", manifest.Channel);
  fields.str("version", manifest.Version);
  fields.integer("build", manifest.Build);
  fields.str("publishedAt", manifest.PublishedAt);
  fields.str("minLauncherVersion", manifest.MinLauncherVersion);
  fields.str("launchExe", manifest.LaunchExe);
  fields.strings("launchArgs", manifest.LaunchArgs);
  fields.str("notes", manifest.Notes);
  // fromJson is overloaded; the parameter types of the lambda choose the overload that reads one
  // element.
  fields.list("files", manifest.Files, [](const Json& value, FileEntry& entry) { return fromJson(value, entry); });
  fields.record("launcher", manifest.Launcher,
                [](const Json& value, LauncherRelease& release) { return fromJson(value, release); });
  return fields.status();
}

Status fromJson(const Json& object, NewsItem& item) {
  JsonFields fields(object, "NewsItem");
  fields.str("id", item.ID);
  fields.str("title", item.Title);
  fields.str("subtitle", item.Subtitle);
  fields.str("category", item.Category);
  fields.str("badge", item.Badge);
  fields.str("date", item.Date);
  fields.str("image", item.Image);
  fields.str("body", item.Body);
  return fields.status();
}

Status fromJson(const Json& object, NewsFeed& feed) {
  JsonFields fields(object, "NewsFeed");
  fields.str("updatedAt", feed.UpdatedAt);
  fields.list("items", feed.Items, [](const Json& value, NewsItem& item) { return fromJson(value, item); });
  return fields.status();
}

namespace {
// Starts from a value-initialised record and returns it only on success, so a caller gets either a
// whole record or the error. T selects the fromJson overload, and typeName is the name passed on
// to the JSON reader.
template <class T>
Result<T> decodeRecord(std::string_view text, std::string_view typeName) {
  T record{};
  auto status =
      decodeJsonDocument(text, record, typeName, [](const Json& object, T& out) { return fromJson(object, out); });
  if (!status) return fail(status.error());
  return record;
}

// Reads an envelope whose signed member must stay byte for byte as received. rawKey names that
// member in the text and rawField the string that takes it; the two have to belong together.
template <class T>
Result<T> decodeEnvelope(std::string_view text, std::string_view typeName, std::string_view rawKey,
                         std::string T::*rawField) {
  T envelope{};
  auto status = decodeJsonDocument(text, envelope, typeName, [&](const Json& object, T& out) -> Status {
    // Cuts the prefix off the name: in "updater.SignedManifest" the dot is at 7, so the part from
    // 8 on, "SignedManifest", remains. Without a dot, npos + 1 wraps to 0 and the whole name is
    // used.
    JsonFields fields(object, typeName.substr(typeName.find('.') + 1));
    fields.str("keyId", out.KeyID);
    fields.str("signature", out.Signature);
    // Searches the original text, not the parsed object, which no longer has the exact bytes. If
    // the search fails or finds no such member, the field stays empty and this line reports no
    // error.
    if (auto raw = rawMember(text, rawKey); raw && *raw) out.*rawField = **raw;
    return fields.status();
  });
  if (!status) return fail(status.error());
  return envelope;
}
}  // namespace

Result<ReleaseManifest> decodeReleaseManifest(std::string_view text) {
  return decodeRecord<ReleaseManifest>(text, "updater.ReleaseManifest");
}
Result<LauncherRelease> decodeLauncherRelease(std::string_view text) {
  return decodeRecord<LauncherRelease>(text, "updater.LauncherRelease");
}
Result<NewsFeed> decodeNewsFeed(std::string_view text) { return decodeRecord<NewsFeed>(text, "updater.NewsFeed"); }

// The manifest inside comes back still as text. Making a record of it is a separate step, which
// leaves room to check the signature first.
Result<SignedManifest> decodeSignedManifest(std::string_view text) {
  return decodeEnvelope<SignedManifest>(text, "updater.SignedManifest", "manifest", &SignedManifest::Manifest);
}
Result<SignedLauncherRelease> decodeSignedLauncherRelease(std::string_view text) {
  return decodeEnvelope<SignedLauncherRelease>(text, "updater.SignedLauncherRelease", "launcher",
                                               &SignedLauncherRelease::Launcher);
}

}  // namespace dv::updater
