// File access beneath a directory handle: a relative path is resolved element by element at the
// moment of each operation, so no "..", absolute link or link swapped in after a check can lead
// outside the directory. Only regular files are ever opened for reading or writing: a FIFO,
// socket or device is reported, never opened in a way that could block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;  // of the entry itself: a link is kSymlink, never followed
};

// The cause of "<op> <path>: path escapes the base directory".
const base::Error& ErrEscapes();
// The cause of "<op> <path>: not a regular file".
const base::Error& ErrNotRegular();
// The cause of "<op> <path>: file is larger than the limit".
const base::Error& ErrTooLarge();

// An owned descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An object opened through a Dir. A regular file can be read; anything else (a directory, a FIFO)
// is held only so that its kind can be reported.
class OpenFile {
 public:
  const FileInfo& Info() const { return info_; }
  // Up to n bytes from offset on (fewer at the end of the file).
  base::Result<std::string> ReadAt(int64_t offset, size_t n) const;
  // Fills buf from offset on; fewer than n bytes only at the end of the file.
  base::Result<size_t> PRead(char* buf, size_t n, int64_t offset) const;
  // Reads from offset 0 into out (replacing its content) until the end or max bytes.
  base::Status ReadAll(std::string& out, size_t max) const;
  // Reads the whole file into out; fails with ErrTooLarge, leaving out empty, when it holds more
  // than max bytes, however large it was when it was opened.
  base::Status ReadWhole(std::string& out, size_t max) const;
  // Sequential reads from the start: 0 at the end of the file.
  base::Result<size_t> ReadSome(char* buf, size_t n);
  // Metadata as it is now.
  base::Result<FileInfo> Stat() const;

 private:
  friend class Dir;
  OpenFile(UniqueFd fd, FileInfo info, std::string shown)
      : fd_(std::move(fd)), info_(info), shown_(std::move(shown)) {}
  UniqueFd fd_;
  FileInfo info_;
  std::string shown_;  // the path used in error texts
  int64_t pos_ = 0;
};

// A directory handle. Confined: relative paths are resolved beneath it (openat2 with
// RESOLVE_BENEATH; where the kernel lacks it, an element-by-element walk that refuses "..", and
// every link). Unconfined: paths are full paths, taken as they are.
class Dir {
 public:
  // A confined handle on the existing directory at path.
  static base::Result<Dir> OpenConfined(const std::string& path);
  // Full paths without confinement (global access).
  static Dir Unconfined();

  bool Confined() const { return confined_; }
  const std::string& Path() const { return path_; }

  // Metadata of the object at rel, links followed (beneath the base).
  base::Result<FileInfo> Stat(std::string_view rel) const;
  // Opens rel for reading when it is a regular file; other kinds come back unreadable, with their
  // kind in Info(). A FIFO is never opened for reading.
  base::Result<OpenFile> Open(std::string_view rel) const;
  // Creates or truncates the regular file at rel and writes content. Refuses other kinds.
  base::Status WriteFile(std::string_view rel, std::string_view content, unsigned mode) const;
  // The same replace without waiting for the disk: for files the program can write again (the
  // seeds), whose readers repair what a crash left (missing, empty, zero-filled), and never for
  // anything the user wrote.
  base::Status WriteRecreatableFile(std::string_view rel, std::string_view content,
                                    unsigned mode) const;
  // A confined handle on the directory at rel (links followed beneath the base).
  base::Result<Dir> OpenDir(std::string_view rel) const;
  // Creates rel and its missing parents as directories.
  base::Status MkdirAll(std::string_view rel, unsigned mode) const;

  // Walking, on confined handles only (never follows links). Entries sorted by name bytes.
  base::Result<std::vector<DirEntry>> List() const;
  // A confined handle on the sub-directory `name` (one element, not a link).
  base::Result<Dir> OpenChildDir(std::string_view name) const;
  // Opens the regular file `name` (one element, not a link) for reading.
  base::Result<OpenFile> OpenChildFile(std::string_view name) const;

 private:
  Dir(UniqueFd fd, std::string path, bool confined)
      : fd_(std::move(fd)), path_(std::move(path)), confined_(confined) {}
  std::string shown(std::string_view rel) const;
  // A descriptor for rel, or -errno.
  int openRel(std::string_view rel, int flags, unsigned mode) const;
  base::Status writeFile(std::string_view rel, std::string_view content, unsigned mode,
                         bool durable) const;

  UniqueFd fd_;
  std::string path_;
  bool confined_ = false;
};

// Whether the seed file at rel must be (re)written: it is missing, or a regular file that a crash
// after an unsynced write can leave behind (empty, zero-filled) or that cannot be read. Any other
// content is the user's and stays. Other kinds of entry are left alone; a failing look-up is an
// error.
base::Result<bool> SeedNeedsWriting(const Dir& dir, std::string_view rel);

// Tests use this to exercise the element-by-element walk where openat2 is available.
void ForceElementWalkForTesting(bool on);

}  // namespace platform
