// The comparison of a verified manifest with the install folder: which files must be fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/records.h"

namespace dv::updater {

// Every manifest entry is in exactly one of the two lists, in manifest order;
// Missing + Corrupted == ToDownload.size().
struct DeltaPlan {
  std::vector<FileEntry> ToDownload;
  std::vector<FileEntry> Skipped;
  int64_t DownloadSize = 0;
  int64_t TotalSize = 0;
  int Missing = 0;
  int Corrupted = 0;
};

// Called on the planning thread before each entry (index from 0, entry count, manifest path)
// and once at the end with (count, count, "").
using PlanFileCallback = std::function<void(int index, int total, const std::string& path)>;

}  // namespace dv::updater
