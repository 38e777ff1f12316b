/*
 * Logs disk steps under a mutex while registered as the platform's observer, and searches copies
 * of that log by position.
 */
#include "support/disk_steps.h"

namespace dv::testing {

DiskStepRecorder::DiskStepRecorder() { platform::setDiskStepObserver(this); }

DiskStepRecorder::~DiskStepRecorder() { platform::setDiskStepObserver(nullptr); }

bool DiskStepRecorder::onStep(platform::DiskStep step, const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  steps_.push_back({step, path, target});
  return true;
}

// Returns a copy, so searching it needs no lock while other threads record.
std::vector<DiskStepRecord> DiskStepRecorder::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

long findStep(const std::vector<DiskStepRecord>& steps, platform::DiskStep step, const std::string& path,
              const std::string& target, long from) {
  // The step at `from` itself counts: to search on, pass the last hit plus one. An empty target
  // matches any.
  for (long i = from; i < static_cast<long>(steps.size()); ++i)
    if (steps[i].step == step && steps[i].path == path && (target.empty() || steps[i].target == target)) return i;
  return -1;
}

long findRenameOnto(const std::vector<DiskStepRecord>& steps, const std::string& target) {
  // Signed, so an empty list starts at -1 and skips the loop.
  for (long i = static_cast<long>(steps.size()) - 1; i >= 0; --i)
    if (steps[i].step == platform::DiskStep::Rename && steps[i].target == target) return i;
  return -1;
}

}  // namespace dv::testing
