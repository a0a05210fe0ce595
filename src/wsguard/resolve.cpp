/*
 * Maps a path to a canonical path inside a workspace root. Resolve canonicalizes the root, climbs
 * from the candidate to its nearest existing ancestor, checks that ancestor's canonical form with
 * Inside, then joins the missing tail lexically.
 */
#include "wsguard/resolve.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "platform/os_error.h"
#include "wsguard/lexical_path.h"

namespace wsguard {

base::Result<std::string> RealPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return platform::OSError("realpath", p, ENOENT);
  // A null buffer makes realpath allocate the result, which the unique_ptr releases with free.
  std::unique_ptr<char, decltype(&free)> got(realpath(p.c_str(), nullptr), &free);
  if (!got) return platform::OSError("realpath", p, errno);
  return std::string(got.get());
}

base::Result<std::string> Resolve(std::string_view root, std::string_view path) {
  // The system's calls would end either path at its first NUL byte and reach another object.
  if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return base::Error("path contains a NUL byte: " + base::Quote(path));
  }
  auto absRoot = Abs(root);
  if (!absRoot) return base::Wrap("resolve workspace root", absRoot.error());
  auto canonRoot = RealPath(*absRoot);
  if (!canonRoot) return base::Wrap("resolve workspace root", canonRoot.error());
  if (path.empty()) return *canonRoot;

  // Relative paths join the uncanonicalized absolute root; absolute paths are only cleaned and may
  // lie anywhere until the Inside check.
  const std::string candidate = IsAbs(path) ? Clean(path) : Join(*absRoot, path);
  std::string probe = candidate;
  for (;;) {
    auto real = RealPath(probe);
    if (!real) {
      std::string parent = Dir(probe);
      // Dir("/") is "/", so the climb stops at the root and reports the last realpath error.
      if (parent == probe) return base::Wrap("resolve path", real.error());
      probe = std::move(parent);
      continue;
    }
    if (!Inside(*canonRoot, *real)) {
      return base::Error("path outside workspace: " + std::string(path));
    }
    if (probe == candidate) return *real;
    // Example: "/w/new/f" with only "/w" existing, at "/r/w", gives the tail "new/f" and the
    // result "/r/w/new/f".
    auto rest = Rel(probe, candidate);
    if (!rest) return base::Wrap("resolve path suffix", rest.error());
    return Join(*real, *rest);
  }
}

}  // namespace wsguard
