/*
 * Keeps the workspace settings under a shared mutex and turns tool paths into real paths.
 * ResolvePath sends "skills" paths to the skills folder and every other path into the workspace,
 * confined there unless global access is on. fileOp turns that result into a directory handle plus
 * a path relative to it for the file operations. displayPath maps full paths back to
 * workspace-relative ones.
 */
#include "env/execution_env.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "env/internal.h"
#include "platform/os_error.h"
#include "wsguard/lexical_path.h"
#include "wsguard/resolve.h"

namespace env {

namespace {

// Makes dir absolute and creates it with its parents.
base::Result<std::string> prepareWorkDir(std::string_view dir) {
  auto abs = wsguard::Abs(dir);
  if (!abs) return base::Wrap("resolve work dir", abs.error());
  if (auto err = platform::Dir::Unconfined().MkdirAll(*abs, 0755)) {
    return base::Wrap("create work dir", *err);
  }
  return *abs;
}

}  // namespace

base::Result<std::shared_ptr<ExecutionEnv>> ExecutionEnv::New(std::string_view dir) {
  TRY(auto abs, prepareWorkDir(dir));
  // Plain new is used because the constructor is private, out of make_shared's reach.
  std::shared_ptr<ExecutionEnv> e(new ExecutionEnv());
  e->workDir_ = std::move(abs);
  return e;
}

std::string ExecutionEnv::WorkDir() const {
  std::shared_lock lk(cfgMu_);
  return workDir_;
}

std::string ExecutionEnv::OS() const {
  std::string os;
  {
    // The id is copied under the lock so the lock is released before the shell lookup.
    std::shared_lock lk(cfgMu_);
    os = osID_;
  }
  std::string norm = base::ToLowerASCII(base::TrimSpace(os));
  // The stored text is returned as set, not normalised. For example, "Windows" stays "Windows"
  // when pwsh is found, and reads "linux" when it is not.
  if (norm == "linux" || norm == "macos" || !PwshPath().empty()) return os;
  return "linux";
}

bool ExecutionEnv::GlobalAccess() const {
  std::shared_lock lk(cfgMu_);
  return globalTools_;
}

std::string ExecutionEnv::SkillsDir() const {
  std::shared_lock lk(cfgMu_);
  return skillsDir_;
}

base::Status ExecutionEnv::SetWorkDir(std::string_view dir) {
  // The new folder is prepared before any lock is taken, so a failure leaves both the folder and
  // the records untouched. The two locks are taken one after the other, never together.
  TRY(auto abs, prepareWorkDir(dir));
  {
    std::unique_lock lk(cfgMu_);
    workDir_ = std::move(abs);
  }
  std::lock_guard lk(mu_);
  reads_.clear();
  return std::nullopt;
}

void ExecutionEnv::SetOS(std::string_view os) {
  std::unique_lock lk(cfgMu_);
  osID_ = std::string(os);
}

void ExecutionEnv::SetGlobalAccess(bool on) {
  std::unique_lock lk(cfgMu_);
  globalTools_ = on;
}

void ExecutionEnv::SetSkillsRoot(std::string_view dir) {
  std::string trimmed = base::TrimSpace(dir);
  std::string value = trimmed;
  if (!trimmed.empty()) {
    // A root that does not resolve is kept as typed; an empty one turns the skills routing off.
    if (auto real = wsguard::RealPath(trimmed)) value = *real;
  }
  std::unique_lock lk(cfgMu_);
  skillsDir_ = std::move(value);
}

base::Result<std::string> ExecutionEnv::ResolvePath(std::string_view path) const {
  // The system's calls end a path at its first NUL byte: "a.txt\0zzz" would reach a.txt.
  if (path.find('\0') != std::string_view::npos) {
    return base::Error("path contains a NUL byte: " + base::Quote(path));
  }
  if (path.empty()) return WorkDir();

  const std::string skills = SkillsDir();
  // Absolute paths never take the skills route.
  if (!skills.empty() && !wsguard::IsAbs(path)) {
    std::string p = wsguard::Clean(path);
    // For example, "./skills/a/../b" cleans to "skills/b", giving rest "b"; a bare "skills" gives
    // an empty rest, which resolves to the skills folder itself.
    if (p.rfind("./", 0) == 0) p.erase(0, 2);
    std::optional<std::string> rest;
    if (p == "skills") {
      rest = "";
    } else if (p.rfind("skills/", 0) == 0) {
      rest = p.substr(7);
    }
    if (rest) {
      auto outside = [&] { return base::Error("path outside skills dir: " + std::string(path)); };
      if (*rest == ".." || rest->rfind("../", 0) == 0) return outside();
      auto got = wsguard::Resolve(skills, rest->empty() ? "." : *rest);
      if (!got) return outside();
      return *got;
    }
  }

  const std::string work = WorkDir();
  // An absolute path is only cleaned; a relative one is joined to the workspace.
  std::string candidate = wsguard::IsAbs(path) ? wsguard::Clean(path) : wsguard::Join(work, path);
  // With global access the lexical path is returned without the confinement check.
  if (GlobalAccess()) return candidate;
  auto got = wsguard::Resolve(work, candidate);
  if (!got) return base::Error("path outside work dir: " + candidate);
  return *got;
}

base::Result<ExecutionEnv::FileTarget> ExecutionEnv::fileOp(std::string_view path) const {
  TRY(auto resolved, ResolvePath(path));
  // With global access, rel is the full path and the handle is unconfined.
  if (GlobalAccess()) return FileTarget{platform::Dir::Unconfined(), resolved, resolved};

  std::string base;
  {
    std::shared_lock lk(cfgMu_);
    // Both fields are read under one lock so the choice and the base agree.
    base = (!skillsDir_.empty() && wsguard::Inside(skillsDir_, resolved)) ? skillsDir_ : workDir_;
  }
  auto canon = wsguard::RealPath(base);
  if (!canon) return base::Wrap("resolve work dir", canon.error());

  // The workspace itself comes back as typed (an empty path), not canonical: it is the base too.
  std::string rel;
  // The canonical base is tried first, then the base as typed, so a workspace reached through a
  // link still yields a relative path.
  if (wsguard::Inside(*canon, resolved)) {
    rel = *wsguard::Rel(*canon, resolved);
  } else if (wsguard::Inside(base, resolved)) {
    rel = *wsguard::Rel(base, resolved);
  } else {
    return base::Error("path outside work dir: " + resolved);
  }

  // The handle is opened on the canonical base, and the file operations work through it with rel.
  auto dir = platform::Dir::OpenConfined(*canon);
  if (!dir) return base::Wrap("open work dir", dir.error());
  return FileTarget{std::move(*dir), std::move(rel), std::move(resolved)};
}

std::string ExecutionEnv::displayPath(std::string_view full) const {
  const std::string work = WorkDir();
  auto relTo = [&](const std::string& base) -> std::optional<std::string> {
    auto rel = wsguard::Rel(base, full);
    // Results starting with ".." lie outside the base. For example, work "/w" and full "/x" give
    // "../x", which is rejected, so "/x" is shown.
    if (!rel || rel->rfind("..", 0) == 0) return std::nullopt;
    return *rel;
  };
  // Relative to the canonical workspace first, so that a workspace reached through a link still
  // shows relative paths.
  if (auto canon = wsguard::RealPath(work)) {
    if (auto r = relTo(*canon)) return *r;
  }
  if (auto r = relTo(work)) return *r;
  return std::string(full);
}

}  // namespace env
