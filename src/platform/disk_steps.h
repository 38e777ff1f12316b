// The steps that put data on disk for good (writes of a replaced file, flushes, renames), seen
// from outside. Tests record their order through an observer, and the install benchmark's peer
// skips the flushes with one; the product installs none.
#pragma once

#include <string>

namespace dv::platform {

enum class DiskStep { Write, StartWriteBack, FlushFile, FlushFolder, Rename };

class DiskStepObserver {
 public:
  virtual ~DiskStepObserver() = default;
  // Called on the thread that takes the step, before it is taken (for Rename, `target` is the
  // new name). Returning false skips a flush or a write-back start; every other step is taken
  // regardless.
  virtual bool onStep(DiskStep step, const std::string& path, const std::string& target) = 0;
};

// Installs the process-wide observer, or removes it with nullptr. The caller keeps it alive
// until it is removed.
void setDiskStepObserver(DiskStepObserver* observer);

// For the platform's own implementations: tells the observer, if any, and answers whether the
// step is to be taken.
bool noteDiskStep(DiskStep step, const std::string& path, const std::string& target = {});

}  // namespace dv::platform
