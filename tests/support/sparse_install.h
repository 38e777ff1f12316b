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
updater::ReleaseManifest makeSparseInstall(const std::string& installDir);

// The CPU time this process has used so far, all threads.
double processCpuSeconds();

}  // namespace dv::testing
