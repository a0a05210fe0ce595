#include "platform/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"

namespace platform {

namespace {

std::atomic<bool> forceWalk{false};
// 0: not tried yet, 1: works, -1: missing (old kernel, or refused by a seccomp filter).
std::atomic<int> openat2State{0};

FileKind kindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.kind = kindOf(st.st_mode);
  fi.size = st.st_size;
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}

base::Error escapeError(std::string_view op, std::string_view shown) {
  std::string text(op);
  text.append(" ").append(shown).append(": ").append(ErrEscapes().Message());
  return base::WrapText(std::move(text), ErrEscapes());
}

base::Error notRegularError(std::string_view op, std::string_view shown) {
  std::string text(op);
  text.append(" ").append(shown).append(": ").append(ErrNotRegular().Message());
  return base::WrapText(std::move(text), ErrNotRegular());
}

base::Error errorFor(std::string_view op, std::string_view shown, int err) {
  if (err == EXDEV) return escapeError(op, shown);
  return OSError(op, shown, err);
}

// The elements of a path, without empty and "." ones.
std::vector<std::string> splitElements(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

// One element-by-element walk beneath dirfd: intermediate elements must be real directories, the
// last one is opened with O_NOFOLLOW, and any link or ".." on the way is an escape (EXDEV). This
// refuses links that stay inside too; paths reaching here are canonical, so a link can only be one
// that was swapped in after the check.
int walkBeneath(int dirfd, std::string_view rel, int flags, unsigned mode) {
  const std::vector<std::string> elems = splitElements(rel);
  for (const auto& e : elems) {
    if (e == "..") return -EXDEV;
  }
  if (!rel.empty() && rel[0] == '/') return -EXDEV;
  if (elems.empty()) {
    int fd = openat(dirfd, ".", flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
  }
  UniqueFd cur;
  int at = dirfd;
  auto isLink = [](int parent, const std::string& name) {
    struct stat st;
    return fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  for (size_t k = 0; k + 1 < elems.size(); ++k) {
    int fd = openat(at, elems[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && isLink(at, elems[k])) return -EXDEV;
      return -e;
    }
    cur.reset(fd);
    at = fd;
  }
  const std::string& last = elems.back();
  int fd = openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && isLink(at, last)) return -EXDEV;
    return -e;
  }
  if (flags & O_PATH) {
    // O_PATH | O_NOFOLLOW opens a link itself instead of failing.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(fd);
      return -EXDEV;
    }
  }
  return fd;
}

// Opens rel beneath dirfd, or returns -errno (EXDEV for an escape).
int openBeneath(int dirfd, std::string_view rel, int flags, unsigned mode) {
  std::string path(rel.empty() ? "." : rel);
  if (!forceWalk.load(std::memory_order_relaxed) && openat2State.load() >= 0) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        openat2State.store(1);
        return static_cast<int>(fd);
      }
      int e = errno;
      if (e == EINTR) continue;
      // The kernel refuses to resolve beneath while a rename races the lookup; it asks for a retry.
      if (e == EAGAIN && attempt < 8) continue;
      if ((e == ENOSYS || e == EPERM) && openat2State.load() == 0) {
        openat2State.store(-1);
        break;
      }
      return -e;
    }
  }
  return walkBeneath(dirfd, path, flags, mode);
}

}  // namespace

const base::Error& ErrEscapes() {
  static const base::Error e = base::Error::Sentinel("path escapes the base directory");
  return e;
}

const base::Error& ErrNotRegular() {
  static const base::Error e = base::Error::Sentinel("not a regular file");
  return e;
}

const base::Error& ErrTooLarge() {
  static const base::Error e = base::Error::Sentinel("file is larger than the limit");
  return e;
}

void ForceElementWalkForTesting(bool on) { forceWalk.store(on); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// ---- OpenFile ----

base::Result<std::string> OpenFile::ReadAt(int64_t offset, size_t n) const {
  // n is a cap, often far above the file's size: the buffer grows with what is actually read
  // instead of being allocated and zeroed whole for every small file.
  std::string out;
  out.resize(std::min<size_t>(n, size_t{64} << 10));
  size_t got = 0;
  while (got < n) {
    if (got == out.size()) out.resize(std::min(n, out.size() * 2));
    ssize_t r = pread(fd_.get(), out.data() + got, out.size() - got,
                      offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("read", shown_, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Result<size_t> OpenFile::PRead(char* buf, size_t n, int64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd_.get(), buf + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("read", shown_, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

base::Status OpenFile::ReadAll(std::string& out, size_t max) const {
  // The size may have changed since it was taken: read until the end, whatever it said.
  size_t size = info_.size > 0 ? static_cast<size_t>(info_.size) : 0;
  out.resize(std::min(max, std::max<size_t>(size + 1, 4096)));
  size_t got = 0;
  while (got < max) {
    if (got == out.size()) out.resize(std::min(max, out.size() * 2));
    ssize_t r = pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return OSError("read", shown_, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return std::nullopt;
}

base::Status OpenFile::ReadWhole(std::string& out, size_t max) const {
  // One byte past the limit tells a file that is exactly max bytes from one that was cut.
  const size_t probe = max == SIZE_MAX ? max : max + 1;
  TRY_VOID(ReadAll(out, probe));
  if (out.size() > max) {
    out.clear();
    out.shrink_to_fit();
    std::string text = "read " + shown_ + ": " + ErrTooLarge().Message();
    return base::WrapText(std::move(text), ErrTooLarge());
  }
  return std::nullopt;
}

base::Result<size_t> OpenFile::ReadSome(char* buf, size_t n) {
  for (;;) {
    ssize_t r = pread(fd_.get(), buf, n, pos_);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("read", shown_, errno);
    }
    pos_ += r;
    return static_cast<size_t>(r);
  }
}

base::Result<FileInfo> OpenFile::Stat() const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return OSError("stat", shown_, errno);
  return infoOf(st);
}

// ---- Dir ----

base::Result<Dir> Dir::OpenConfined(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory we may search but not list still confines paths.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  return Dir(UniqueFd(fd), path, true);
}

Dir Dir::Unconfined() { return Dir(UniqueFd(), "", false); }

std::string Dir::shown(std::string_view rel) const {
  if (!confined_) return std::string(rel);
  if (rel.empty() || rel == ".") return path_;
  std::string s = path_;
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(rel);
  return s;
}

int Dir::openRel(std::string_view rel, int flags, unsigned mode) const {
  if (!confined_) {
    std::string p(rel);
    int fd;
    do {
      fd = open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
  }
  return openBeneath(fd_.get(), rel, flags, mode);
}

base::Result<FileInfo> Dir::Stat(std::string_view rel) const {
  int fd = openRel(rel, O_PATH, 0);
  if (fd < 0) return errorFor("stat", shown(rel), -fd);
  UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return OSError("stat", shown(rel), errno);
  return infoOf(st);
}

base::Result<OpenFile> Dir::Open(std::string_view rel) const {
  // Look first through a path-only handle: a FIFO or device is reported without being opened.
  int pfd = openRel(rel, O_PATH, 0);
  if (pfd < 0) return errorFor("open", shown(rel), -pfd);
  UniqueFd probe(pfd);
  struct stat pst;
  if (fstat(pfd, &pst) != 0) return OSError("open", shown(rel), errno);
  if (!S_ISREG(pst.st_mode)) return OpenFile(std::move(probe), infoOf(pst), shown(rel));

  // Non-blocking, so that a FIFO swapped in after the probe cannot hang the open.
  int fd = openRel(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return errorFor("open", shown(rel), -fd);
  UniqueFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return OSError("open", shown(rel), errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != pst.st_dev || st.st_ino != pst.st_ino) {
    return notRegularError("open", shown(rel));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenFile(std::move(file), infoOf(st), shown(rel));
}

namespace {

// The folder part and the last element of a path ("." for a bare name).
std::pair<std::string, std::string> splitLast(std::string_view rel) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  std::string parent(rel.substr(0, slash));
  if (parent.empty()) parent = "/";
  return {std::move(parent), std::string(rel.substr(slash + 1))};
}

// A new, empty file beside the target: short (a long target name must not make the temporary
// one too long), hidden, and unlikely to be taken.
int createTemp(int dirfd, std::string& name, unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = 0;
    r ^= counter.fetch_add(1) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
    char buf[40];
    std::snprintf(buf, sizeof buf, ".tovi-%016llx.tmp", static_cast<unsigned long long>(r));
    int fd = openat(dirfd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      name = buf;
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

}  // namespace

base::Status Dir::WriteFile(std::string_view rel, std::string_view content, unsigned mode) const {
  return writeFile(rel, content, mode, /*durable=*/true);
}

base::Status Dir::WriteRecreatableFile(std::string_view rel, std::string_view content,
                                       unsigned mode) const {
  return writeFile(rel, content, mode, /*durable=*/false);
}

base::Status Dir::writeFile(std::string_view relIn, std::string_view content, unsigned mode,
                            bool durable) const {
  // The new content goes to a temporary file beside the target, reaches the disk, and then takes
  // the target's place in one rename: a full disk, a file-size limit or a crash leaves the old
  // content whole. Everything happens through a handle on the target's folder, so the rename
  // cannot be steered out of the base either.
  std::string rel(relIn);
  if (!confined_) {
    // Unconfined paths are the paths as typed: a link there is the user's, written through, not
    // replaced by a file.
    char* real = realpath(rel.c_str(), nullptr);
    if (real) {
      rel = real;
      free(real);
    }
  }
  auto [parentRel, name] = splitLast(rel);
  if (name.empty() || name == "." || name == "..") return OSError("open", shown(rel), EISDIR);
  int dfd = confined_ ? openBeneath(fd_.get(), parentRel, O_PATH | O_DIRECTORY, 0)
                      : open(parentRel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!confined_ && dfd < 0) dfd = -errno;
  if (dfd < 0) return errorFor("open", shown(rel), -dfd);
  UniqueFd dir(dfd);

  // What is there now: only a regular file is replaced, and it keeps its permissions and owner.
  struct stat old;
  bool existed = false;
  if (fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    existed = true;
    if (S_ISLNK(old.st_mode)) {
      // Confined paths reach here canonical: a link in the last place was put there after the
      // check, and is neither followed nor replaced.
      if (confined_) return escapeError("open", shown(rel));
      existed = false;
    } else if (!S_ISREG(old.st_mode)) {
      return notRegularError("open", shown(rel));
    }
  } else if (errno != ENOENT) {
    return OSError("stat", shown(rel), errno);
  }

  std::string tmpName;
  int tfd = createTemp(dir.get(), tmpName, existed ? 0600 : mode);
  if (tfd < 0) return errorFor("create", shown(rel), -tfd);
  UniqueFd tmp(tfd);
  bool placed = false;
  struct Cleanup {
    int dirfd;
    const std::string& name;
    const bool& placed;
    ~Cleanup() {
      if (!placed) unlinkat(dirfd, name.c_str(), 0);
    }
  } cleanup{dir.get(), tmpName, placed};

  if (existed) {
    // The owner first: changing it clears set-id bits, which the mode then puts back.
    if (fchown(tmp.get(), old.st_uid, old.st_gid) != 0) {
      // Not ours to give away (another user's file): ours it becomes, as with any new file.
    }
    if (fchmod(tmp.get(), old.st_mode & 07777) != 0) return OSError("chmod", shown(rel), errno);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t r = write(tmp.get(), content.data() + done, content.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("write", shown(rel), errno);
    }
    done += static_cast<size_t>(r);
  }
  // Each sync is a flush of the device on some disks; a file the program can recreate goes
  // without (the rename still keeps a reader from ever seeing it half-written while running).
  if (durable && fsync(tmp.get()) != 0) return OSError("sync", shown(rel), errno);
  if (close(tmp.release()) != 0) return OSError("close", shown(rel), errno);
  if (renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
    return OSError("rename", shown(rel), errno);
  }
  placed = true;
  if (!durable) return std::nullopt;
  // The rename itself reaches the disk with the folder.
  int sfd = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sfd >= 0) {
    fsync(sfd);
    close(sfd);
  }
  return std::nullopt;
}

base::Result<Dir> Dir::OpenDir(std::string_view rel) const {
  int fd = openRel(rel, O_RDONLY | O_DIRECTORY, 0);
  if (fd == -EACCES) fd = openRel(rel, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return errorFor("open", shown(rel), -fd);
  return Dir(UniqueFd(fd), shown(rel), true);
}

base::Status Dir::MkdirAll(std::string_view rel, unsigned mode) const {
  const std::vector<std::string> elems = splitElements(rel);

  if (!confined_) {
    std::string p = (!rel.empty() && rel[0] == '/') ? "" : ".";
    for (const auto& e : elems) {
      p += "/" + e;
      if (e == "..") continue;
      if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return OSError("mkdir", p, errno);
    }
    if (p.empty()) p = "/";
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return OSError("mkdir", p, errno);
    if (!S_ISDIR(st.st_mode)) return OSError("mkdir", p, ENOTDIR);
    return std::nullopt;
  }

  int fd = openBeneath(fd_.get(), ".", O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return errorFor("mkdir", path_, -fd);
  UniqueFd cur(fd);
  std::string sofar;
  for (const auto& e : elems) {
    sofar += sofar.empty() ? e : "/" + e;
    if (e == "..") return escapeError("mkdir", shown(sofar));
    if (mkdirat(cur.get(), e.c_str(), mode) != 0 && errno != EEXIST) {
      return OSError("mkdir", shown(sofar), errno);
    }
    // Each step is resolved beneath the one before, so a link planted as an element cannot lead
    // out.
    int next = openBeneath(cur.get(), e, O_PATH | O_DIRECTORY, 0);
    if (next < 0) return errorFor("mkdir", shown(sofar), -next);
    cur.reset(next);
  }
  return std::nullopt;
}

base::Result<std::vector<DirEntry>> Dir::List() const {
  if (!confined_) return OSError("open", path_, EBADF);
  int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path_, errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return OSError("open", path_, e);
  }
  std::vector<DirEntry> out;
  int e = 0;
  for (;;) {
    // readdir leaves errno alone at the end, so it is cleared before each call.
    errno = 0;
    struct dirent* de = readdir(d);
    if (!de) {
      e = errno;
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry ent;
    ent.name.assign(name);
    switch (de->d_type) {
      case DT_REG:
        ent.kind = FileKind::kRegular;
        break;
      case DT_DIR:
        ent.kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        ent.kind = FileKind::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          ent.kind = kindOf(st.st_mode);
        }
        break;
      }
      default:
        ent.kind = FileKind::kOther;
    }
    out.push_back(std::move(ent));
  }
  closedir(d);
  if (e != 0) return OSError("readdir", path_, e);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<Dir> Dir::OpenChildDir(std::string_view name) const {
  std::string child = shown(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return escapeError("open", child);
  }
  if (!confined_) return OSError("open", child, EBADF);
  std::string n(name);
  int fd = openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OSError("open", child, errno);
  return Dir(UniqueFd(fd), child, true);
}

base::Result<OpenFile> Dir::OpenChildFile(std::string_view name) const {
  std::string child = shown(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return escapeError("open", child);
  }
  if (!confined_) return OSError("open", child, EBADF);
  std::string n(name);
  int fd = openat(fd_.get(), n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OSError("open", child, errno);
  UniqueFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return OSError("open", child, errno);
  if (!S_ISREG(st.st_mode)) return notRegularError("open", child);
  return OpenFile(std::move(file), infoOf(st), std::move(child));
}

base::Result<bool> SeedNeedsWriting(const Dir& dir, std::string_view rel) {
  constexpr size_t kMaxSeedBytes = 1 << 20;
  auto f = dir.Open(rel);
  if (!f.ok()) {
    const int e = ErrnoOf(f.error());
    if (e == ENOENT) return true;
    if (e == EACCES || e == EIO) return true;
    return f.error();
  }
  if (f->Info().kind != FileKind::kRegular) return false;
  if (f->Info().size == 0) return true;
  if (f->Info().size > static_cast<int64_t>(kMaxSeedBytes)) return false;  // grown by the user
  std::string text;
  if (f->ReadAll(text, kMaxSeedBytes)) return true;
  return text.empty() || text.find('\0') != std::string::npos;
}

}  // namespace platform
