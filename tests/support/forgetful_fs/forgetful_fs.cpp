// A FUSE file system for power-cut tests: it mounts over a backing folder and passes every call
// through, except that file data written since that file's last fsync or fdatasync lives only
// in this process's memory. A "cut" drops all of it, so the backing folder then holds what a
// power cut would have left on a disk.
//
// The model: data persists only when flushed; names change at once. Creating, renaming and
// removing files and folders reach the backing folder immediately, and a file's data reaches it
// only when that file is flushed. It is the simplest model that is still sound for the faults we
// look for: a file renamed over another shows the new name with whatever data was flushed into
// it (nothing, for a file never flushed), and a state or settings file written without a flush
// comes back empty. A file system that also reorders renames could only lose more, but a program
// that survives this model already flushes every file before it names it. Folder flushes are
// accepted and counted as cut points, so a cut can fall between a folder's flush and the next step.
//
// A cut happens after the N-th counted step since the mount (--cut-after N: every write,
// truncation, file or folder flush, and rename counts), on SIGUSR1, and never otherwise. After a
// cut every call fails with EIO, as a dead disk would, until the file system is unmounted. A
// clean unmount without a cut writes the data still held, as a clean shutdown would.
//
//   dv_forgetful_fs BACKING MOUNTPOINT [--cut-after N] [--report FILE] [fuse options]
// --report names a file (outside the mount) that gets "steps=<counted steps> cut=<0|1>" when
// the cut happens and again at unmount.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The unflushed state of one file, by its backing inode (which follows it through renames): its
// whole current content, the modification time it reports, and a descriptor of its own, which
// writes the data when it is flushed and keeps the inode number from going to another file.
struct Unflushed {
  std::string data;
  timespec modified{};
  int fd = -1;
  Unflushed() = default;
  Unflushed(Unflushed&& other) noexcept
      : data(std::move(other.data)), modified(other.modified), fd(std::exchange(other.fd, -1)) {}
  Unflushed& operator=(Unflushed&&) = delete;
  ~Unflushed() {
    if (fd >= 0) ::close(fd);
  }
};

struct State {
  std::string backing;
  long long cutAfter = -1;
  std::string report;
  std::mutex mutex;  // the loop runs single-threaded; the mutex keeps that assumption cheap to drop
  std::map<ino_t, Unflushed> unflushed;
  long long steps = 0;
  bool cut = false;
};

State state;
volatile sig_atomic_t cutRequested = 0;

std::string real(const char* path) { return state.backing + path; }

void writeReport() {
  if (state.report.empty()) return;
  if (FILE* file = std::fopen(state.report.c_str(), "w")) {
    std::fprintf(file, "steps=%lld cut=%d\n", state.steps, state.cut ? 1 : 0);
    std::fclose(file);
  }
}

void cutNow() {
  if (state.cut) return;
  state.unflushed.clear();
  state.cut = true;
  writeReport();
}

// Every call starts here: a requested cut takes effect, and a cut disk answers nothing.
bool dead() {
  if (cutRequested) cutNow();
  return state.cut;
}

// Counts a step that was just taken; the N-th one cuts.
void counted() {
  ++state.steps;
  if (state.cutAfter >= 0 && state.steps >= state.cutAfter) cutNow();
}

int errnoResult() { return -errno; }

// The unflushed record of the file behind `fd`, made from its backing content on first use.
Unflushed* unflushedOf(int fd, bool create) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return nullptr;
  auto found = state.unflushed.find(info.st_ino);
  if (found != state.unflushed.end() || !create) return found == state.unflushed.end() ? nullptr : &found->second;
  Unflushed record;
  record.data.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < record.data.size()) {
    ssize_t n = ::pread(fd, record.data.data() + done, record.data.size() - done, static_cast<off_t>(done));
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  record.modified = info.st_mtim;
  record.fd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  if (record.fd < 0) record.fd = ::dup(fd);
  if (record.fd < 0) return nullptr;
  return &state.unflushed.emplace(info.st_ino, std::move(record)).first->second;
}

Unflushed* unflushedAt(const char* path) {
  struct stat info {};
  if (::lstat(real(path).c_str(), &info) != 0) return nullptr;
  auto found = state.unflushed.find(info.st_ino);
  return found == state.unflushed.end() ? nullptr : &found->second;
}

void touch(Unflushed& record) { ::clock_gettime(CLOCK_REALTIME, &record.modified); }

// Forgets the unflushed data of the file at `path` when its last name is about to go: its inode
// number may be given to a new file.
void forgetIfLastName(const std::string& backingPath) {
  struct stat info {};
  if (::lstat(backingPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink <= 1)
    state.unflushed.erase(info.st_ino);
}

// Writes the held data of one file to its backing file: the flush.
int persistRecord(const Unflushed& record) {
  size_t done = 0;
  while (done < record.data.size()) {
    ssize_t n = ::pwrite(record.fd, record.data.data() + done, record.data.size() - done, static_cast<off_t>(done));
    if (n < 0) return errnoResult();
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(record.fd, static_cast<off_t>(record.data.size())) != 0) return errnoResult();
  const timespec times[2] = {{0, UTIME_OMIT}, record.modified};
  ::futimens(record.fd, times);
  return 0;
}

int persist(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errnoResult();
  auto found = state.unflushed.find(info.st_ino);
  if (found == state.unflushed.end()) return 0;
  int result = persistRecord(found->second);
  if (result == 0) state.unflushed.erase(found);
  return result;
}

#define GUARD()                      \
  std::lock_guard lock(state.mutex); \
  if (dead()) return -EIO

int fsGetattr(const char* path, struct stat* info, fuse_file_info*) {
  GUARD();
  if (::lstat(real(path).c_str(), info) != 0) return errnoResult();
  if (auto found = state.unflushed.find(info->st_ino); found != state.unflushed.end()) {
    info->st_size = static_cast<off_t>(found->second.data.size());
    info->st_mtim = found->second.modified;
  }
  return 0;
}

int fsReadlink(const char* path, char* buffer, size_t size) {
  GUARD();
  ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
  if (n < 0) return errnoResult();
  buffer[n] = '\0';
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  GUARD();
  return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : errnoResult();
}

int fsUnlink(const char* path) {
  GUARD();
  forgetIfLastName(real(path));
  return ::unlink(real(path).c_str()) == 0 ? 0 : errnoResult();
}

int fsRmdir(const char* path) {
  GUARD();
  return ::rmdir(real(path).c_str()) == 0 ? 0 : errnoResult();
}

int fsSymlink(const char* target, const char* path) {
  GUARD();
  return ::symlink(target, real(path).c_str()) == 0 ? 0 : errnoResult();
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  GUARD();
  if (flags != 0) return -EINVAL;
  forgetIfLastName(real(to));
  if (::rename(real(from).c_str(), real(to).c_str()) != 0) return errnoResult();
  counted();
  return 0;
}

int fsLink(const char* from, const char* to) {
  GUARD();
  return ::link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : errnoResult();
}

int fsChmod(const char* path, mode_t mode, fuse_file_info*) {
  GUARD();
  return ::chmod(real(path).c_str(), mode) == 0 ? 0 : errnoResult();
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  GUARD();
  return ::lchown(real(path).c_str(), uid, gid) == 0 ? 0 : errnoResult();
}

// Opens the backing file for the handle: read and write, whatever the caller asked, so that a
// flush through a read-only handle can still write the held data.
int openBacking(const char* path, int flags, mode_t mode) {
  int fd = ::open(real(path).c_str(), (flags & ~(O_ACCMODE | O_TRUNC | O_APPEND)) | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && errno == EACCES) fd = ::open(real(path).c_str(), (flags & ~(O_TRUNC | O_APPEND)) | O_CLOEXEC, mode);
  return fd;
}

// A file opened with O_TRUNC loses its data only in memory, like a write; an empty one has none
// to lose.
void emptyOnOpen(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_size == 0 && !state.unflushed.contains(info.st_ino))) return;
  if (Unflushed* record = unflushedOf(fd, true)) {
    record->data.clear();
    touch(*record);
    counted();
  }
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  GUARD();
  int fd = fi ? static_cast<int>(fi->fh) : openBacking(path, O_RDONLY, 0);
  if (fd < 0) return errnoResult();
  Unflushed* record = unflushedOf(fd, true);
  if (!fi) ::close(fd);
  if (!record) return -EIO;
  record->data.resize(static_cast<size_t>(size));
  touch(*record);
  counted();
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  GUARD();
  int fd = openBacking(path, fi->flags, 0);
  if (fd < 0) return errnoResult();
  fi->fh = static_cast<uint64_t>(fd);
  if (fi->flags & O_TRUNC) emptyOnOpen(fd);
  return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  GUARD();
  int fd = openBacking(path, fi->flags | O_CREAT, mode);
  if (fd < 0) return errnoResult();
  fi->fh = static_cast<uint64_t>(fd);
  if (fi->flags & O_TRUNC) emptyOnOpen(fd);
  return 0;
}

int fsRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  GUARD();
  int fd = static_cast<int>(fi->fh);
  if (Unflushed* record = unflushedOf(fd, false)) {
    if (static_cast<size_t>(offset) >= record->data.size()) return 0;
    size_t n = std::min(size, record->data.size() - static_cast<size_t>(offset));
    // File bytes into the reader's buffer, not a string.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, record->data.data() + offset, n);
    return static_cast<int>(n);
  }
  ssize_t n = ::pread(fd, buffer, size, offset);
  return n < 0 ? errnoResult() : static_cast<int>(n);
}

int fsWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  GUARD();
  Unflushed* record = unflushedOf(static_cast<int>(fi->fh), true);
  if (!record) return -EIO;
  if (fi->flags & O_APPEND) offset = static_cast<off_t>(record->data.size());
  size_t end = static_cast<size_t>(offset) + size;
  if (record->data.size() < end) record->data.resize(end);
  std::memcpy(record->data.data() + offset, buffer, size);
  touch(*record);
  counted();
  return static_cast<int>(size);
}

int fsFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  GUARD();
  if (mode != 0) return -EOPNOTSUPP;
  Unflushed* record = unflushedOf(static_cast<int>(fi->fh), true);
  if (!record) return -EIO;
  size_t end = static_cast<size_t>(offset + length);
  if (record->data.size() < end) record->data.resize(end);
  touch(*record);
  counted();
  return 0;
}

int fsStatfs(const char* path, struct statvfs* info) {
  GUARD();
  return ::statvfs(real(path).c_str(), info) == 0 ? 0 : errnoResult();
}

int fsFlush(const char*, fuse_file_info*) {
  GUARD();
  return 0;  // a close is not a flush to the disk
}

int fsRelease(const char*, fuse_file_info* fi) {
  std::lock_guard lock(state.mutex);
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsFsync(const char*, int, fuse_file_info* fi) {
  GUARD();
  if (int result = persist(static_cast<int>(fi->fh)); result != 0) return result;
  counted();
  return 0;
}

int fsFsyncdir(const char*, int, fuse_file_info*) {
  GUARD();
  counted();  // names are already on the backing folder
  return 0;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  GUARD();
  DIR* folder = ::opendir(real(path).c_str());
  if (!folder) return errnoResult();
  fi->fh = reinterpret_cast<uint64_t>(folder);
  return 0;
}

int fsReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  GUARD();
  DIR* folder = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(folder);
  while (dirent* entry = ::readdir(folder)) {
    struct stat info {};
    info.st_ino = entry->d_ino;
    info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
  std::lock_guard lock(state.mutex);
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int fsAccess(const char* path, int mask) {
  GUARD();
  return ::access(real(path).c_str(), mask) == 0 ? 0 : errnoResult();
}

int fsUtimens(const char* path, const timespec times[2], fuse_file_info*) {
  GUARD();
  if (::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errnoResult();
  // A time set on a file with held data is the one it reports, and keeps once flushed.
  if (Unflushed* record = unflushedAt(path); record && times[1].tv_nsec != UTIME_OMIT) {
    if (times[1].tv_nsec == UTIME_NOW)
      touch(*record);
    else
      record->modified = times[1];
  }
  return 0;
}

void* fsInit(fuse_conn_info*, fuse_config* config) {
  // The kernel asks again every time: what the launcher sees is what this process holds.
  config->use_ino = 1;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->hard_remove = 1;
  return nullptr;
}

// A clean unmount keeps what it holds, as a clean shutdown would; after a cut nothing is left.
void fsDestroy(void*) {
  std::lock_guard lock(state.mutex);
  if (cutRequested) cutNow();
  if (!state.cut)
    for (const auto& [inode, record] : state.unflushed) (void)persistRecord(record);
  state.unflushed.clear();
  writeReport();
}

void onCutSignal(int) { cutRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> fuseArgs{argv[0]};
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cut-after" && i + 1 < argc) {
      state.cutAfter = std::atoll(argv[++i]);
    } else if (arg == "--report" && i + 1 < argc) {
      state.report = argv[++i];
    } else if (arg[0] != '-' && positional.size() < 2) {
      positional.push_back(arg);
    } else {
      fuseArgs.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--cut-after N] [--report FILE] [fuse options]\n", argv[0]);
    return 2;
  }
  char* backing = ::realpath(positional[0].c_str(), nullptr);
  if (!backing) {
    std::perror(positional[0].c_str());
    return 2;
  }
  state.backing = backing;
  std::free(backing);
  std::string mountpoint = positional[1];
  // Single-threaded and in the foreground: steps are counted in the order they arrive, so a
  // cut point names the same moment on every run.
  fuseArgs.push_back(const_cast<char*>("-f"));
  fuseArgs.push_back(const_cast<char*>("-s"));
  fuseArgs.push_back(const_cast<char*>("-o"));
  fuseArgs.push_back(const_cast<char*>("fsname=forgetful,subtype=forgetful"));
  fuseArgs.push_back(mountpoint.data());
  struct sigaction action {};
  action.sa_handler = onCutSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);

  fuse_operations ops{};
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.fsyncdir = fsFsyncdir;
  ops.init = fsInit;
  ops.destroy = fsDestroy;
  ops.access = fsAccess;
  ops.create = fsCreate;
  ops.utimens = fsUtimens;
  ops.fallocate = fsFallocate;
  return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
}
