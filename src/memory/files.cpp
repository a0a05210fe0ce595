/*
 * Reads, writes and removes memory files. readFileIn opens rel through a platform::Dir, checks the
 * file's kind and size before reading, reads at most one byte past limit and refuses anything
 * longer; its errors name the folder's path joined with rel. removeEntryIn accepts name only as a
 * single path component, opens dirPath itself without following a link, and unlinks name relative
 * to that descriptor.
 */
#include "memory/files.h"

#include <cerrno>

#include "platform/os_error.h"

namespace memory {

namespace {

std::string shownPath(const platform::Dir& dir, std::string_view rel) {
  std::string s = dir.Path();
  // A slash is added only when missing, so "/m" or "/m/" with "a.md" both give "/m/a.md".
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s.append(rel);
}

base::Error tooLarge(const std::string& path, int64_t size, size_t limit) {
  return base::Error("read " + path + ": file too large (" + std::to_string(size) +
                     " bytes; at most " + std::to_string(limit) + ")");
}

}  // namespace

base::Result<std::string> readFileIn(const platform::Dir& dir, std::string_view rel, size_t limit) {
  TRY(auto f, dir.Open(rel));
  const std::string path = shownPath(dir, rel);
  if (f.Info().kind == platform::FileKind::kDirectory)
    return platform::OSError("read", path, EISDIR);
  if (f.Info().kind != platform::FileKind::kRegular) {
    return base::Error("read " + path + ": not a regular file");
  }
  if (f.Info().size > static_cast<int64_t>(limit)) return tooLarge(path, f.Info().size, limit);
  std::string out;
  // Reading limit + 1 bytes lets an overlong file show up as out.size() > limit rather than being
  // cut silently at limit.
  TRY_VOID(f.ReadAll(out, limit + 1));
  // The file may have grown since it was opened.
  if (out.size() > limit) return tooLarge(path, static_cast<int64_t>(out.size()), limit);
  return out;
}

base::Status writeFileIn(const platform::Dir& dir, std::string_view rel, std::string_view content) {
  return dir.WriteFile(rel, content, 0644);
}

}  // namespace memory

#include <fcntl.h>
#include <unistd.h>

namespace memory {

base::Status removeEntryIn(const std::string& dirPath, std::string_view name) {
  std::string path = dirPath + "/" + std::string(name);
  // Empty names, ".", ".." and anything with a slash are refused with EINVAL before any open.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return platform::OSError("remove", path, EINVAL);
  }
  int fd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::OSError("remove", path, errno);
  platform::UniqueFd dir(fd);
  if (unlinkat(dir.get(), std::string(name).c_str(), 0) != 0) {
    return platform::OSError("remove", path, errno);
  }
  return std::nullopt;
}

}  // namespace memory
