/*
 * Keeps skills on disk under root_: seed skills in public/, installed ones in custom/, and the
 * disabled names in state.json. Each public method takes mu_ and then calls a *Locked helper, so
 * the helpers never lock and must only be reached with mu_ held. Every listing rescans both
 * folders and sets Enabled from disabled_, which loadStateLocked and saveStateLocked mirror to
 * state.json. Installs turn the skill name, or a fallback name, into an id, refuse an existing
 * custom/<id> unless Force is set, write the files, then parse them again to return the Info. Open
 * must run first: it creates the folders, writes missing seeds and loads the state.
 */
#include "skills/store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "platform/confined_dir.h"
#include "platform/os_error.h"
#include "skills/seed.h"

namespace skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFile = "state.json";

// Joins with exactly one slash and no normalisation, so cat("a/", "b") gives "a//b".
std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('/');
  return s.append(b);
}

// Trailing slashes are dropped first, so "/x/y//" gives "y"; "abc" gives "abc" and "/" gives an
// empty string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Error osError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return platform::OSError(op, path, ec.value());
}

// Only ENOENT counts as absent; a permission or other error is passed on to the caller.
bool isNotFound(const base::Error& err) { return platform::ErrnoOf(err) == ENOENT; }

// True when a and b are the same folder or one lies inside the other (both canonical).
bool overlaps(const std::string& a, const std::string& b) {
  // The prefix must end on a path boundary: "/a/bc" is not inside "/a/b" because the next
  // character is 'c', while "/" contains every path.
  auto within = [](const std::string& inner, const std::string& outer) {
    return inner == outer ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            (outer == "/" || inner[outer.size()] == '/'));
  };
  return within(a, b) || within(b, a);
}

// One budget is passed through every recursive call, so both limits apply to the whole package
// rather than to each folder.
struct CopyBudget {
  size_t entries = 0;
  int64_t bytes = 0;
};

// Copies the tree under src (whose path is srcPath) to dstRel beneath dst. Links are refused,
// never followed; so are FIFOs, sockets and devices.
base::Status copyTree(const platform::Dir& src, const std::string& srcPath,
                      const platform::Dir& dst, const std::string& dstRel, CopyBudget& budget) {
  TRY_VOID(dst.MkdirAll(dstRel, 0755));
  TRY(auto entries, src.List());
  for (const auto& e : entries) {
    const std::string from = cat(srcPath, e.name);
    const std::string to = cat(dstRel, e.name);
    // Counted before the kind is checked, so folders and refused entries count towards
    // kMaxPackageFiles too.
    if (++budget.entries > kMaxPackageFiles) {
      return base::Error("skill package has more than " + std::to_string(kMaxPackageFiles) +
                         " files and folders");
    }
    switch (e.kind) {
      case platform::FileKind::kSymlink:
        return base::Error("refusing to copy symlink: " + from);
      case platform::FileKind::kDirectory: {
        TRY(auto sub, src.OpenChildDir(e.name));
        TRY_VOID(copyTree(sub, from, dst, to, budget));
        break;
      }
      case platform::FileKind::kRegular: {
        TRY(auto f, src.OpenChildFile(e.name));
        // The size is taken from the open file before reading, so an oversized package stops
        // before its content is loaded.
        budget.bytes += f.Info().size;
        if (budget.bytes > kMaxPackageBytes) {
          return base::Error("skill package is larger than " + std::to_string(kMaxPackageBytes) +
                             " bytes");
        }
        std::string content;
        // The cap sits one byte above the limit.
        TRY_VOID(f.ReadAll(content, static_cast<size_t>(kMaxPackageBytes) + 1));
        std::error_code ec;
        // The mode is read by path, not from the open handle; if that fails the copy gets 0644.
        // With the owner bits added, 0444 becomes 0644.
        auto perms = fs::symlink_status(from, ec).permissions();
        unsigned mode = ec ? 0644u : (static_cast<unsigned>(perms) & 0777u);
        // The owner keeps the right to rewrite the copy (a forced reinstall writes over it).
        TRY_VOID(dst.WriteFile(to, content, mode | 0600u));
        break;
      }
      default:
        return base::Error("refusing to copy special file: " + from);
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& dataDir) {
  std::error_code ec;
  // Relative data dirs become absolute, so root_ is always absolute, e.g. "data" becomes
  // "<cwd>/data/skills".
  std::string root = (fs::absolute(dataDir, ec) / "skills").lexically_normal().string();
  if (ec) return base::Wrap("create skills dir", osError("abs", dataDir, ec));
  for (auto c : {kCategoryPublic, kCategoryCustom}) {
    // Unconfined, because root may not exist yet and a confined handle needs an existing folder.
    if (auto err = platform::Dir::Unconfined().MkdirAll(cat(root, c), 0755)) {
      return base::Wrap("create skills dir", *err);
    }
  }
  std::shared_ptr<Store> s(new Store(root));
  // No other thread holds the pointer yet; the lock is taken because loadStateLocked expects mu_
  // to be held.
  std::lock_guard lock(s->mu_);
  TRY(auto dir, platform::Dir::OpenConfined(root));

  // A seed file the user edited stays as it is; one the user deleted comes back, and so does one
  // a crash left empty or zero-filled: seeds are written without waiting for the disk.
  for (const auto& seed : SeedFiles()) {
    const std::string rel = cat(kCategoryPublic, seed.path);
    TRY(const bool write, platform::SeedNeedsWriting(dir, rel));
    if (!write) continue;
    // rel always starts with "public/", so a slash is always found.
    const size_t slash = rel.find_last_of('/');
    if (auto err = dir.MkdirAll(rel.substr(0, slash), 0755)) {
      return base::Wrap("create seed dir", *err);
    }
    if (auto err = dir.WriteRecreatableFile(rel, seed.data, 0644)) {
      return base::WrapText("write seed " + cat(root, rel) + ": " + err->Message(), *err);
    }
  }
  TRY_VOID(s->loadStateLocked());
  return s;
}

// The set is cleared first. A missing state.json or a missing "disabled" key leaves nothing
// disabled and succeeds. Names are lower-cased and empty ones dropped, so " Foo " and "foo" are
// one entry.
base::Status Store::loadStateLocked() {
  disabled_.clear();
  TRY(auto dir, platform::Dir::OpenConfined(root_));
  auto text = readSkillText(dir, kStateFile);
  if (!text.ok()) {
    if (isNotFound(text.error())) return std::nullopt;
    return base::Wrap("read skills state", text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return base::Wrap("parse skills state", j.error());
  if (!j->is_object()) return base::Error("parse skills state: expected a JSON object");
  const base::Json* list = base::Find(*j, "disabled");
  if (!list) return std::nullopt;
  if (!list->is_array()) return base::Error("parse skills state: disabled must be a list of names");
  for (const auto& n : *list) {
    if (!n.is_string()) return base::Error("parse skills state: disabled must be a list of names");
    std::string name = lowerName(n.get<std::string>());
    if (!name.empty()) disabled_.insert(std::move(name));
  }
  return std::nullopt;
}

// The whole set is rewritten each time, indented by two spaces and ending in a newline.
base::Status Store::saveStateLocked() {
  base::Json j = base::Json::object();
  j["disabled"] = base::Json::array();
  for (const auto& n : disabled_) j["disabled"].push_back(n);  // a std::set is sorted
  auto dir = platform::Dir::OpenConfined(root_);
  if (!dir.ok()) return base::Wrap("write skills state", dir.error());
  if (auto err = dir->WriteFile(kStateFile, base::Dump(j, 2) + "\n", 0644)) {
    return base::Wrap("write skills state", *err);
  }
  return std::nullopt;
}

// A category folder that cannot be opened or listed fails the whole listing, while a single bad
// skill folder is skipped.
base::Result<std::vector<Skill>> Store::listLocked() {
  TRY(auto root, platform::Dir::OpenConfined(root_));
  std::vector<Skill> out;
  for (auto c : {kCategoryPublic, kCategoryCustom}) {
    const std::string category(c);
    auto dir = root.OpenDir(category);
    if (!dir.ok()) return base::Wrap("list skills " + category, dir.error());
    auto entries = dir->List();
    if (!entries.ok()) return base::Wrap("list skills " + category, entries.error());
    for (const auto& e : *entries) {
      // A linked folder is not followed: it could lead anywhere on the disk.
      if (e.kind != platform::FileKind::kDirectory) continue;
      const std::string relDir = cat(category, e.name);
      const std::string rel = cat(relDir, kSkillFile);
      // SkillFile is the absolute path and ReadPath the one relative to the data dir, e.g.
      // "skills/custom/foo/SKILL.md".
      auto s = parseSkillFileIn(root, rel, cat(root_, rel), category, relDir, cat("skills", rel));
      if (!s.ok()) continue;  // an unreadable SKILL.md hides that skill only
      // The disabled set is keyed by the name inside SKILL.md, not by the folder name.
      s->Enabled = disabled_.count(lowerName(s->Name)) == 0;
      out.push_back(std::move(*s));
    }
  }
  // Stable, so that a public skill stays before a custom one of the same name.
  std::stable_sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    return lowerName(a.Name) < lowerName(b.Name);
  });
  return out;
}

base::Result<std::vector<Skill>> Store::List() {
  std::lock_guard lock(mu_);
  return listLocked();
}

base::Result<std::vector<Info>> Store::Infos() {
  TRY(auto list, List());
  std::vector<Info> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(InfoOf(s));
  return out;
}

// Returns the first match in the sorted list, so a public skill wins over a custom one of the same
// name.
base::Result<Skill> Store::getLocked(std::string_view name) {
  const std::string want = lowerName(name);
  if (want.empty()) return base::Error("skill name required");
  TRY(auto list, listLocked());
  for (auto& s : list) {
    if (lowerName(s.Name) == want) return std::move(s);
  }
  return base::Error("skill not found: " + base::TrimSpace(name));
}

base::Result<Skill> Store::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  return getLocked(name);
}

// The name must resolve to a listed skill first. The key is the lower-cased input, which equals
// lowerName of the matched skill's name.
base::Status Store::SetEnabled(std::string_view name, bool enabled) {
  std::lock_guard lock(mu_);
  TRY(auto s, getLocked(name));
  const std::string key = lowerName(name);
  const auto before = disabled_;
  if (enabled) {
    disabled_.erase(key);
  } else {
    disabled_.insert(key);
  }
  if (auto err = saveStateLocked()) {
    disabled_ = before;  // the file and the set never disagree
    return err;
  }
  return std::nullopt;
}

// The path is trimmed, made absolute and normalised, and trailing slashes are stripped; fs::status
// follows links, so a link to a folder is handled as that folder.
base::Result<std::vector<Info>> Store::InstallFromPath(std::string_view path, InstallOptions opts) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return base::Error("skill source path required");
  std::error_code ec;
  std::string abs = fs::absolute(p, ec).lexically_normal().string();
  if (ec) return base::Wrap("resolve skill source", osError("abs", p, ec));
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  auto st = fs::status(abs, ec);
  if (ec) return base::Wrap("stat skill source", osError("stat", abs, ec));

  std::lock_guard lock(mu_);
  if (fs::is_directory(st)) {
    // An existing SKILL.md makes this one skill folder; otherwise each direct subfolder holding
    // SKILL.md is installed.
    if (fs::symlink_status(cat(abs, kSkillFile), ec).type() != fs::file_type::not_found) {
      TRY(auto info, installFromDirLocked(abs, opts));
      return std::vector<Info>{std::move(info)};
    }
    auto dir = platform::Dir::OpenConfined(abs);
    if (!dir.ok()) return base::Wrap("list skill source", dir.error());
    auto entries = dir->List();
    if (!entries.ok()) return base::Wrap("list skill source", entries.error());
    std::vector<Info> out;
    for (const auto& e : *entries) {
      // Links to folders are listed as links, so they are skipped here.
      if (e.kind != platform::FileKind::kDirectory) continue;
      const std::string sub = cat(abs, e.name);
      if (fs::symlink_status(cat(sub, kSkillFile), ec).type() == fs::file_type::not_found) continue;
      // The first failure ends the run; what was installed before it stays.
      TRY(auto info, installFromDirLocked(sub, opts));
      out.push_back(std::move(info));
    }
    if (out.empty()) {
      return base::Error("no " + std::string(kSkillFile) + " found under " + abs);
    }
    return out;
  }

  // The match ignores ASCII case, so "skill.md" is accepted. The fallback name is the parent
  // folder's: "/x/foo/SKILL.md" gives "/x/foo/" and then "foo".
  const std::string name = baseName(abs);
  if (!base::EqualFoldASCII(name, kSkillFile)) {
    return base::Error("expected a " + std::string(kSkillFile) + " file, got " + name);
  }
  auto text = readSkillText(platform::Dir::Unconfined(), abs);
  if (!text.ok()) return base::Wrap("read skill", text.error());
  TRY(auto info,
      installFromContentLocked(*text, baseName(abs.substr(0, abs.size() - name.size())), opts));
  return std::vector<Info>{std::move(info)};
}

base::Result<Info> Store::InstallFromContent(std::string_view content,
                                             std::string_view fallbackName, InstallOptions opts) {
  std::lock_guard lock(mu_);
  return installFromContentLocked(content, fallbackName, opts);
}

// The id comes from the front-matter name, else from the source folder's name; a package only
// becomes custom/<id> after a complete copy.
base::Result<Info> Store::installFromDirLocked(const std::string& source, InstallOptions opts) {
  auto src = platform::Dir::OpenConfined(source);
  if (!src.ok()) return base::Wrap("read skill", src.error());
  auto text = readSkillText(*src, kSkillFile);
  if (!text.ok()) return base::Wrap("read skill", text.error());
  TRY(auto meta, parseSkillBytes(*text));
  std::string id = SafeSkillID(meta.name);
  if (id.empty()) id = SafeSkillID(baseName(source));
  if (id.empty()) {
    return base::Error("could not derive a safe skill id from name " + base::Quote(meta.name));
  }
  const std::string destRel = cat(kCategoryCustom, id);
  const std::string dest = cat(root_, destRel);

  // Copying a folder into itself (or over the folder it is read from) would destroy the skill.
  std::error_code ec;
  // Resolves links in the existing part of the path; on error or an empty result the path is
  // compared as given.
  auto canonical = [](const std::string& p) {
    std::error_code e;
    auto c = fs::weakly_canonical(p, e);
    return e || c.empty() ? p : c.string();
  };
  const std::string canonSource = canonical(source);
  const std::string canonDest = canonical(dest);
  // Catches, for example, installing root_/custom/foo onto itself, or a source folder that
  // contains the skills root.
  if (overlaps(canonSource, canonDest)) {
    return base::Error("refusing to install skill from " + source +
                       ": it overlaps the installed folder " + dest);
  }

  TRY(auto root, platform::Dir::OpenConfined(root_));
  // Only an existing SKILL.md counts as installed; a folder at dest without one is replaced
  // without Force.
  if (auto st = root.Stat(cat(destRel, kSkillFile)); st.ok()) {
    if (!opts.Force) {
      return base::Error("skill already installed: " + id + " (pass force to overwrite)");
    }
  } else if (!isNotFound(st.error())) {
    return base::Wrap("stat installed skill", st.error());
  }

  // The package is copied beside the skill folders first and put in place only when complete: a
  // failed copy leaves no half-installed skill and keeps the one it was meant to replace.
  const std::string stagingRel = ".install-" + id;
  const std::string staging = cat(root_, stagingRel);
  fs::remove_all(staging, ec);
  CopyBudget budget;
  if (auto err = copyTree(*src, source, root, stagingRel, budget)) {
    fs::remove_all(staging, ec);
    return base::Wrap("copy skill package", *err);
  }
  // An existing dest is removed before the rename, because renaming a folder onto a non-empty
  // folder fails.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    fs::remove_all(dest, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      return base::Wrap("clear skill dir", osError("remove", dest, ec));
    }
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    auto err = osError("rename", staging, ec);
    fs::remove_all(staging, ec);
    return base::Wrap("install skill", err);
  }
  // Parsing the installed copy again yields the Info as a listing would show it, with its enabled
  // state.
  return readInstalledLocked(id);
}

// Only SKILL.md is written, with no staging. Under Force it overwrites the old file in place, and
// other files already in that folder remain.
base::Result<Info> Store::installFromContentLocked(std::string_view content,
                                                   std::string_view fallbackName,
                                                   InstallOptions opts) {
  // The size is checked before parsing, so an oversized text is never parsed.
  if (content.size() > kMaxSkillFileBytes) {
    return base::Error("skill file too large (" + std::to_string(content.size()) +
                       " bytes; at most " + std::to_string(kMaxSkillFileBytes) + ")");
  }
  TRY(auto meta, parseSkillBytes(content));
  std::string id = SafeSkillID(meta.name);
  if (id.empty()) id = SafeSkillID(fallbackName);
  if (id.empty()) {
    return base::Error("could not derive a safe skill id from name " + base::Quote(meta.name));
  }
  const std::string destRel = cat(kCategoryCustom, id);
  TRY(auto root, platform::Dir::OpenConfined(root_));
  if (auto st = root.Stat(cat(destRel, kSkillFile)); st.ok()) {
    if (!opts.Force) {
      return base::Error("skill already installed: " + id + " (pass force to overwrite)");
    }
  } else if (!isNotFound(st.error())) {
    return base::Wrap("stat installed skill", st.error());
  }
  if (auto err = root.MkdirAll(destRel, 0755)) return base::Wrap("create skill dir", *err);
  std::string text(content);
  // Ensures a trailing newline, so "text" is stored as "text\n".
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (auto err = root.WriteFile(cat(destRel, kSkillFile), text, 0644)) {
    return base::Wrap("write skill", *err);
  }
  return readInstalledLocked(id);
}

// The front-matter name of the installed file may differ from id; Enabled is looked up by that
// name.
base::Result<Info> Store::readInstalledLocked(const std::string& id) {
  TRY(auto root, platform::Dir::OpenConfined(root_));
  const std::string relDir = cat(kCategoryCustom, id);
  const std::string rel = cat(relDir, kSkillFile);
  TRY(auto s,
      parseSkillFileIn(root, rel, cat(root_, rel), kCategoryCustom, relDir, cat("skills", rel)));
  s.Enabled = disabled_.count(lowerName(s.Name)) == 0;
  return InfoOf(s);
}

// Lower-cased before locking. SkillDir is the absolute root_/custom/<folder> recorded when the
// file was parsed.
base::Status Store::DeleteCustom(std::string_view name) {
  const std::string want = lowerName(name);
  if (want.empty()) return base::Error("skill name required");
  std::lock_guard lock(mu_);
  TRY(auto list, listLocked());
  const Skill* found = nullptr;
  bool publicOnly = false;
  // Only custom skills are candidates: a public skill of the same name must not hide one the user
  // installed.
  for (const auto& s : list) {
    if (lowerName(s.Name) != want) continue;
    if (s.Category == kCategoryCustom) {
      found = &s;
      break;
    }
    publicOnly = true;
  }
  if (!found) {
    if (publicOnly) return base::Error("only custom skills can be deleted");
    return base::Error("skill not found: " + base::TrimSpace(name));
  }
  std::error_code ec;
  fs::remove_all(found->SkillDir, ec);
  if (ec) return base::Wrap("delete skill", osError("remove", found->SkillDir, ec));
  // The set is keyed by name, so this also re-enables a public skill of the same name; a later
  // install of that name starts enabled.
  disabled_.erase(want);
  return saveStateLocked();
}

// Removes and recreates custom/ as a whole, then keeps in disabled_ only names still listed, which
// are now public skills only.
base::Status Store::ClearCustom() {
  std::lock_guard lock(mu_);
  const std::string custom = cat(root_, kCategoryCustom);
  std::error_code ec;
  fs::remove_all(custom, ec);
  if (ec) return base::Wrap("clear custom skills", osError("remove", custom, ec));
  if (auto err = platform::Dir::Unconfined().MkdirAll(custom, 0755)) {
    return base::Wrap("recreate custom skills dir", *err);
  }
  TRY(auto list, listLocked());
  std::set<std::string> keep;
  for (const auto& s : list) {
    const std::string n = lowerName(s.Name);
    if (disabled_.count(n)) keep.insert(n);
  }
  disabled_ = std::move(keep);
  return saveStateLocked();
}

}  // namespace skills
