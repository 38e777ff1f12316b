/*
 * Keeps the process-wide observer in an atomic pointer and turns its answer into a verdict:
 * without an observer, or for a Write or Rename, it is true.
 */
#include "platform/disk_steps.h"

#include <atomic>

namespace dv::platform {

namespace {
std::atomic<DiskStepObserver*> observer{nullptr};
}

void setDiskStepObserver(DiskStepObserver* next) { observer.store(next); }

bool noteDiskStep(DiskStep step, const std::string& path, const std::string& target) {
  DiskStepObserver* current = observer.load();
  return !current || current->onStep(step, path, target) ||
         (step != DiskStep::FlushFile && step != DiskStep::FlushFolder && step != DiskStep::StartWriteBack);
}

}  // namespace dv::platform
