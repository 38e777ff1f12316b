// The install and update pipeline: plan, download into ".dv_staging", move everything into
// place only when all files are verified, then record the installed release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "updater/delta_plan.h"
#include "updater/download.h"
#include "updater/records.h"
#include "updater/server_link.h"

namespace dv::updater {

inline constexpr const char* kStagingFolder = ".dv_staging";

// What a run borrows from the engine for its length.
struct PipelineParts {
  ServerLink server;
  Downloader downloads;
  // Called after each staged file has been moved into place; may be empty.
  std::function<void(size_t movedFiles)> afterMove;
  // Repair, resume and update by block where an entry names a block map; off, the member is
  // ignored as a launcher without block maps ignores it.
  bool blockMaps = true;
  // The release key, to ask whether the release changed when a file arrives wrong; empty: no
  // such question.
  std::string publicKey;
};

// The bytes that earlier runs left in the staging folder for the plan's downloads and that a
// run would resume: what a paused download keeps across a restart. Reads the disk.
int64_t keptDownloadBytes(const std::string& installDir, const DeltaPlan& plan);

// Brings the install folder to the manifest's release: plans against the disk, fetches each
// file (whole or by patch), moves them into place and writes the installed state. Reports
// through `onProgress` on the calling thread. Cancellation only through the context, which is
// no longer consulted once files are being moved into place. A file with a chosen patch is
// rebuilt from the installed file and the patch; any failure of that but a cancel falls back to
// the whole file. The folder's verified-hash cache is read as `hashing` says and keeps every
// file hashed or written. The plan comes back whenever planning succeeded. Blocks.
std::pair<std::optional<DeltaPlan>, Status> installOrUpdate(const PipelineParts& parts, const Context& context,
                                                            const std::string& origin, const std::string& installDir,
                                                            const std::string& token, const ReleaseManifest& manifest,
                                                            const std::function<void(Progress)>& onProgress,
                                                            Hashing hashing);

}  // namespace dv::updater
