#pragma once
// The release the stress programs start from: a new signing key in `temp`'s keys/, and the files
// already written to its source/ published as 1.0.0 of the release channel into its repo/.

#include <optional>
#include <string>

#include "release_tool.h"
#include "support/temp_dir.h"

namespace dv::testing {

// The release key's public half, or nothing when the key or the release could not be made.
inline std::optional<std::string> publishFirstRelease(const TempDir& temp) {
  release::KeygenOptions keys;
  keys.outDir = temp.file("keys");
  auto key = release::keygen(keys);
  if (!key) return std::nullopt;
  release::PublishOptions publish;
  publish.keyFile = temp.file("keys/ed25519.key");
  publish.repo = temp.file("repo");
  publish.folder = temp.file("source");
  publish.manifest.Product = "dvvarer";
  publish.manifest.Studio = "Drevanta Games";
  publish.manifest.Channel = "release";
  publish.manifest.Version = "1.0.0";
  publish.manifest.Build = 1;
  publish.manifest.PublishedAt = "2026-12-01";
  publish.manifest.LaunchExe = "DV Varer.exe";
  if (!release::publish(publish)) return std::nullopt;
  return *key;
}

}  // namespace dv::testing
