/*
 * Writes an install to disk and fills in its manifest side by side, each entry following the file
 * it describes, and measures the CPU time of the process.
 */
#include "support/sparse_install.h"

namespace dv::testing {

updater::ReleaseManifest makeSparseInstall(const std::string& installDir) {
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
  // Binary mode keeps the newlines as they are, so the size and digest taken from the same string
  // match the file.
  std::ofstream(installDir + "/DV Varer.exe", std::ios::binary) << program;
  manifest.Files.push_back({"DV Varer.exe",
                            static_cast<int64_t>(program.size()),
                            platform::sha256Hex(program),
                            "/files/program",
                            false,
                            {}});
  for (int i = 0; i < kSparseParts; ++i) {
    // The inner block closes the empty file before resize_file extends it; the extension reads as
    // zeros, which is why one constant digest serves all the parts.
    const std::string path = "data/part" + std::to_string(i) + ".pak";
    { std::ofstream(installDir + "/" + path, std::ios::binary); }
    fs::resize_file(installDir + "/" + path, kSparsePartSize);
    manifest.Files.push_back({path, kSparsePartSize, kZeroPartDigest, "/files/part", false, {}});
  }
  std::ofstream(installDir + "/.dv_installed.json")
      << R"({"product":"dvvarer","version":"1.0.0","launchExe":"DV Varer.exe"})";
  return manifest;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace dv::testing
