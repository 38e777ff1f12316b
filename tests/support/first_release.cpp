/*
 * Makes the key pair first, because publishing signs with the key file, then publishes build 1 and
 * returns what `keygen` gave; a failure in either step returns nothing.
 */
#include "support/first_release.h"

namespace dv::testing {

std::optional<std::string> publishFirstRelease(const TempDir& temp) {
  release::KeygenOptions keys;
  keys.outDir = temp.file("keys");
  auto key = release::keygen(keys);
  if (!key) return std::nullopt;
  release::PublishOptions publish;
  // Must lie in the folder given to `keygen` above.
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
