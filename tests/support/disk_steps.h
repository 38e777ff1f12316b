// Records the platform's durable-write steps (writes, flushes, renames) in the order they are
// taken, from any thread, while it lives; the steps themselves are taken as usual.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/disk_steps.h"

namespace dv::testing {

struct DiskStepRecord {
  platform::DiskStep step;
  std::string path, target;
};

class DiskStepRecorder : public platform::DiskStepObserver {
 public:
  DiskStepRecorder() { platform::setDiskStepObserver(this); }
  ~DiskStepRecorder() override { platform::setDiskStepObserver(nullptr); }
  DiskStepRecorder(const DiskStepRecorder&) = delete;
  DiskStepRecorder& operator=(const DiskStepRecorder&) = delete;

  bool onStep(platform::DiskStep step, const std::string& path, const std::string& target) override {
    std::lock_guard lock(mutex_);
    steps_.push_back({step, path, target});
    return true;
  }

  std::vector<DiskStepRecord> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiskStepRecord> steps_;
};

// The position of the first step after `from` that matches; -1 when none does.
inline long findStep(const std::vector<DiskStepRecord>& steps, platform::DiskStep step, const std::string& path,
                     const std::string& target = {}, long from = 0) {
  for (long i = from; i < static_cast<long>(steps.size()); ++i)
    if (steps[i].step == step && steps[i].path == path && (target.empty() || steps[i].target == target)) return i;
  return -1;
}

// The position of the last rename onto `target`; -1 when none.
inline long findRenameOnto(const std::vector<DiskStepRecord>& steps, const std::string& target) {
  for (long i = static_cast<long>(steps.size()) - 1; i >= 0; --i)
    if (steps[i].step == platform::DiskStep::Rename && steps[i].target == target) return i;
  return -1;
}

}  // namespace dv::testing
