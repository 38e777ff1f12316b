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
  DiskStepRecorder();
  ~DiskStepRecorder() override;
  DiskStepRecorder(const DiskStepRecorder&) = delete;
  DiskStepRecorder& operator=(const DiskStepRecorder&) = delete;

  bool onStep(platform::DiskStep step, const std::string& path, const std::string& target) override;

  std::vector<DiskStepRecord> steps() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DiskStepRecord> steps_;
};

// The position of the first step after `from` that matches; -1 when none does.
long findStep(const std::vector<DiskStepRecord>& steps, platform::DiskStep step, const std::string& path,
              const std::string& target = {}, long from = 0);

// The position of the last rename onto `target`; -1 when none.
long findRenameOnto(const std::vector<DiskStepRecord>& steps, const std::string& target);

}  // namespace dv::testing
