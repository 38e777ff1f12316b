// An intact install of a real game's size for the tests and the benchmark: ten 4 GiB files and
// the program, made as sparse files so that it costs no disk, with the installed state naming its
// release and the manifest that matches it (made without reading 40 GiB).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "updater/records.h"

namespace dv::testing {

inline constexpr int kSparseParts = 10;
inline constexpr int64_t kSparsePartSize = int64_t{4} << 30;
// The SHA-256 of 4 GiB of zero bytes, what each sparse part holds (`truncate -s 4G f && sha256sum f`).
inline constexpr const char* kZeroPartDigest = "8479e43911dc45e89f934fe48d01297e16f51d17aa561d4d1c216b1ae0fcddca";

// Makes the install in `installDir` and returns its release 1.0.0, files and all.
inline updater::ReleaseManifest makeSparseInstall(const std::string& installDir) {
  namespace fs = std::filesystem;
  updater::ReleaseManifest manifest;
  manifest.Product = "dvvarer";
  manifest.Studio = "Drevanta Games";
  manifest.Channel = "release";
  manifest.Version = "1.0.0";
  manifest.Build = 1;
  manifest.PublishedAt = "2026-12-01";
  manifest.LaunchExe = "DV Varer.exe";
  fs::create_directories(installDir + "/data");
  const std::string program = "#!/bin/sh\nexit 0\n";
  std::ofstream(installDir + "/DV Varer.exe", std::ios::binary) << program;
  manifest.Files.push_back({"DV Varer.exe",
                            static_cast<int64_t>(program.size()),
                            platform::sha256Hex(program),
                            "/files/program",
                            false,
                            {}});
  for (int i = 0; i < kSparseParts; ++i) {
    const std::string path = "data/part" + std::to_string(i) + ".pak";
    { std::ofstream(installDir + "/" + path, std::ios::binary); }
    fs::resize_file(installDir + "/" + path, kSparsePartSize);
    manifest.Files.push_back({path, kSparsePartSize, kZeroPartDigest, "/files/part", false, {}});
  }
  std::ofstream(installDir + "/.dv_installed.json")
      << R"({"product":"dvvarer","version":"1.0.0","launchExe":"DV Varer.exe"})";
  return manifest;
}

// The CPU time this process has used so far, all threads.
inline double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace dv::testing
