/*
 * Converts the record of the installed release to JSON and back, and keeps it in a file in the
 * install folder. Writing goes through toJson(), while reading has its own decoder with the same
 * keys, so a key must be changed in both places together.
 */
#include "updater/installed_state.h"

#include "platform/system.h"

namespace dv::updater {

namespace {
// The state file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kStateReadLimit = 1 << 20;
}  // namespace

Json toJson(const InstalledState& state) {
  Json out = Json::object();
  out["product"] = state.Product;
  out["channel"] = state.Channel;
  out["version"] = state.Version;
  out["build"] = state.Build;
  out["installedAt"] = state.InstalledAt;
  out["launchExe"] = state.LaunchExe;
  return out;
}

Result<InstalledState> ReadInstalledState(const std::string& installDir) {
  auto text = platform::readFile(platform::joinPath(installDir, kInstalledStateFile), kStateReadLimit);
  if (!text) return fail(text.error());
  InstalledState state;
  auto status = decodeJsonDocument(*text, state, "updater.InstalledState", [](const Json& object, InstalledState& out) {
    JsonFields fields(object, "InstalledState");
    fields.str("product", out.Product);
    fields.str("channel", out.Channel);
    fields.str("version", out.Version);
    fields.integer("build", out.Build);
    fields.str("installedAt", out.InstalledAt);
    fields.str("launchExe", out.LaunchExe);
    return fields.status();
  });
  // A decoding error ends the call here, so a partly filled state never reaches the caller.
  if (!status) return fail(status.error());
  return state;
}

Status WriteInstalledState(const std::string& installDir, const std::string& product, const std::string& channel,
                           const std::string& version, int64_t build, const std::string& installedAt,
                           const std::string& launchExe) {
  if (auto made = platform::makeDirs(installDir); !made) return made;
  // Filled by position, so the order must match the declaration of InstalledState: two strings
  // swapped here would still compile and end up under each other's keys.
  InstalledState state{product, channel, version, build, installedAt, launchExe};
  std::string text = writeJson(toJson(state), {.indent = 2});
  auto replaced = platform::replaceFile(platform::joinPath(installDir, kInstalledStateFile), text, 0644);
  // The error of replaceFile wraps the plain error that a Status carries, hence the second member
  // access.
  if (!replaced) return fail(replaced.error().error);
  return {};
}

}  // namespace dv::updater
