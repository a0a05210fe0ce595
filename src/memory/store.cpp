/*
 * Keeps the user notes and the playbooks as files under one root folder, with the mutex
 * serialising every read and write. Public operations take the lock, open the root through
 * openRootLocked and hand that directory to the *Locked helpers, which expect the lock to be held
 * already. A playbook is found by listing the playbooks folder and parsing each ".md" file.
 * Upserts pick their file with playbookFileForLocked, keep the stored metadata and recent-success
 * section, and write formatPlaybook's text. User-note writes, upserts and success records are
 * checked against kMaxMemoryFileBytes before they reach disk.
 */
#include "memory/store.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/text.h"
#include "memory/files.h"
#include "memory/text.h"
#include "memory/user_notes.h"
#include "platform/confined_dir.h"
#include "platform/os_error.h"

namespace memory {

namespace {

constexpr std::string_view kUserFile = "user.md";
constexpr std::string_view kPlaybookDir = "playbooks";

// Gives a path relative to the root, for example "playbooks/x.md", which the confined root
// directory resolves.
std::string playbookRel(std::string_view fileName) {
  return std::string(kPlaybookDir) + "/" + std::string(fileName);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A size equal to kMaxMemoryFileBytes passes; one byte more returns an error that states both
// numbers.
base::Status checkSize(std::string_view what, size_t size) {
  if (size <= kMaxMemoryFileBytes) return std::nullopt;
  return base::Error(std::string(what) + " too large (" + std::to_string(size) +
                     " bytes; at most " + std::to_string(kMaxMemoryFileBytes) + ")");
}

// Gives the local date as YYYY-MM-DD, which dates each success line; the ten characters and the
// terminator fit in the 16-byte buffer.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A title is one line: a line break in a name would end the title early and rename the playbook
// on the next read.
std::string oneLine(std::string_view s) {
  // Replacing "\r\n" before the lone "\n" and "\r" turns a Windows line break into one space, not
  // two.
  std::string t = base::ReplaceAll(base::ReplaceAll(s, "\r\n", " "), "\n", " ");
  return base::TrimSpace(base::ReplaceAll(t, "\r", " "));
}

}  // namespace

// Strips trailing slashes but leaves "/" alone, so that root_ + "/" never doubles a slash and
// RecordSuccess can cut root_.size() + 1 bytes off a playbook path.
base::Result<std::shared_ptr<Store>> Store::Open(const std::string& root) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(root, ec).lexically_normal().string();
  if (ec) return base::Wrap("create memory dir", platform::OSError("abs", root, ec.value()));
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // The root may not exist yet, so it is created without confinement (mode 0700), and the
  // playbooks folder is created in the same call.
  if (auto err =
          platform::Dir::Unconfined().MkdirAll(abs + "/" + std::string(kPlaybookDir), 0700)) {
    return base::Wrap("create memory dir", *err);
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Store> s(new Store(abs));
  TRY(auto dir, s->openRootLocked());
  // The notes start as a template written without waiting for the disk; a file a crash left
  // missing, empty or zero-filled gets it again. Anything else is the user's and stays.
  TRY(const bool seed, platform::SeedNeedsWriting(dir, kUserFile));
  if (seed) TRY_VOID(dir.WriteRecreatableFile(kUserFile, kInitialUserContent, 0644));
  return s;
}

base::Result<platform::Dir> Store::openRootLocked() const {
  return platform::Dir::OpenConfined(root_);
}

std::string Store::playbookPath(std::string_view fileName) const {
  return root_ + "/" + playbookRel(fileName);
}

base::Result<std::string> Store::readUserLocked(const platform::Dir& dir) const {
  return readFileIn(dir, kUserFile);
}

// Blank text is rejected and a final newline is added before the size check, so the limit applies
// to the bytes actually written.
base::Status Store::WriteUser(std::string_view text) {
  if (base::IsBlank(text)) return base::Error("empty user memory");
  std::string content(text);
  if (content.back() != '\n') content.push_back('\n');
  if (auto err = checkSize("user memory", content.size())) return err;
  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("write user memory", dir.error());
  if (auto err = writeFileIn(*dir, kUserFile, content))
    return base::Wrap("write user memory", *err);
  return std::nullopt;
}

// Line breaks inside the preference become spaces so that it stays one bullet line. The size limit
// is checked on the whole document after the append.
base::Status Store::AppendPreference(std::string_view text) {
  std::string pref = base::TrimSpace(text);
  if (pref.empty()) return base::Error("empty preference");
  pref = base::ReplaceAll(pref, "\n", " ");
  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("read user memory", dir.error());
  auto doc = readUserLocked(*dir);
  if (!doc.ok()) return base::Wrap("read user memory", doc.error());
  std::string next = appendBulletUnderHeading(*doc, "Preferences", "- " + pref);
  if (auto err = checkSize("user memory", next.size())) return err;
  if (auto err = writeFileIn(*dir, kUserFile, next)) return base::Wrap("write user memory", *err);
  return std::nullopt;
}

// Directories and names without ".md" are skipped. Each playbook's Path is set to the absolute
// path from playbookPath.
base::Result<std::vector<Playbook>> Store::listPlaybooksLocked(const platform::Dir& dir) const {
  auto sub = dir.OpenDir(kPlaybookDir);
  if (!sub.ok()) return base::Wrap("list playbooks", sub.error());
  auto entries = sub->List();
  if (!entries.ok()) return base::Wrap("list playbooks", entries.error());
  std::vector<Playbook> out;
  for (const auto& e : *entries) {
    if (e.kind == platform::FileKind::kDirectory || !endsWith(e.name, ".md")) continue;
    // Unreadable or malformed files are left out of every listing.
    auto text = readFileIn(*sub, e.name);
    if (!text.ok()) continue;
    auto p = parsePlaybook(playbookPath(e.name), *text);
    if (p.ok()) out.push_back(std::move(*p));
  }
  return out;
}

// Matching goes through findPlaybookByRef first. If nothing in the listing matches, the error from
// reading the slug-named file is what the caller gets.
base::Result<Playbook> Store::getPlaybookLocked(const platform::Dir& dir,
                                                std::string_view ref) const {
  TRY(auto list, listPlaybooksLocked(dir));
  if (auto hit = findPlaybookByRef(list, ref)) return std::move(*hit);
  // The file named after the reference: a playbook whose title was edited since it was written.
  const std::string file = playbookFileStem(ref) + ".md";
  TRY(auto text, readFileIn(dir, playbookRel(file)));
  return parsePlaybook(playbookPath(file), text);
}

base::Result<Playbook> Store::GetPlaybook(std::string_view ref) {
  std::lock_guard lock(mu_);
  TRY(auto dir, openRootLocked());
  return getPlaybookLocked(dir, ref);
}

// ID, Source and ExternalRef are left empty and Enabled is left unset, so an existing playbook
// keeps its stored values for all four.
base::Result<Playbook> Store::UpsertPlaybook(std::string_view name, std::string_view criteria,
                                             std::string_view steps, std::string_view pointers) {
  PlaybookWrite w;
  w.Name = name;
  w.CompletionCriteria = criteria;
  w.Steps = steps;
  w.Pointers = pointers;
  return UpsertPlaybookWrite(w);
}

base::Result<std::optional<Playbook>> Store::playbookFileForLocked(const platform::Dir& dir,
                                                                   const std::string& name,
                                                                   std::string& file) const {
  // The file is named after the slug. Two names may share a slug ("C build", "C++ build"): the
  // second gets a numbered file, so neither overwrites the other. A playbook is found again
  // by its name among the files of its slug, or (title edited by hand since) as the slug's own
  // file when that title no longer has this slug.
  const std::string stem = playbookFileStem(name);
  // A numbered file is "<slug>.<n>.md": a slug never holds a dot, so no other name's own file
  // can look like one.
  auto ownsStem = [&](std::string_view fileName) {
    // Example with stem "c-build": "c-build.md" and "c-build.2.md" belong to it; "c-build.02.md"
    // and "c-build.md.md" do not.
    if (!endsWith(fileName, ".md")) return false;
    std::string_view s = fileName.substr(0, fileName.size() - 3);
    if (s == stem) return true;
    // Requiring at least two more bytes than the stem leaves a non-empty number, so reading n[0]
    // below is in range.
    if (s.size() < stem.size() + 2 || s.substr(0, stem.size()) != stem || s[stem.size()] != '.') {
      return false;
    }
    std::string_view n = s.substr(stem.size() + 1);
    return n[0] != '0' && n.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto sub = dir.OpenDir(kPlaybookDir);
  if (!sub.ok()) return base::Wrap("write playbook", sub.error());
  auto entries = sub->List();
  if (!entries.ok()) return base::Wrap("write playbook", entries.error());
  // Every file of this slug is recorded, even one that cannot be read or parsed, so a new playbook
  // never gets that file's name.
  std::set<std::string> taken;
  std::optional<Playbook> byName, bySlugFile;
  for (const auto& e : *entries) {
    if (!ownsStem(e.name)) continue;
    taken.insert(e.name);
    auto text = readFileIn(*sub, e.name);
    if (!text.ok()) continue;
    auto p = parsePlaybook(playbookPath(e.name), *text);
    if (!p.ok()) continue;
    // Only the first file whose folded name matches is kept. The plain slug file counts only when
    // its title no longer slugifies to this stem.
    if (!byName && fold(p->Name) == fold(name)) byName = std::move(*p);
    else if (e.name == stem + ".md" && playbookFileStem(p->Name) != stem) bySlugFile = std::move(*p);
  }
  // A match by name wins over the hand-retitled slug file.
  std::optional<Playbook> found = byName ? std::move(byName) : std::move(bySlugFile);
  if (found) {
    file = found->Path.substr(found->Path.find_last_of('/') + 1);
    return found;
  }
  file = stem + ".md";
  // The first free number from 2 is used. If "c-build.md" and "c-build.3.md" are taken, the new
  // file is "c-build.2.md".
  for (int n = 2; taken.count(file); ++n) file = stem + "." + std::to_string(n) + ".md";
  return std::optional<Playbook>();
}

// The name is reduced to one trimmed line before anything else, so an all-whitespace name fails
// before the lock is taken.
base::Result<Playbook> Store::UpsertPlaybookWrite(const PlaybookWrite& w) {
  const std::string name = oneLine(w.Name);
  if (name.empty()) return base::Error("playbook name required");

  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("write playbook", dir.error());

  PlaybookFields f;
  f.id = base::TrimSpace(w.ID);
  f.version = 1;
  f.source = normalizeSource(w.Source);
  f.externalRef = base::TrimSpace(w.ExternalRef);
  // A new playbook is enabled unless the write says otherwise. For a stored playbook, an unset
  // flag is replaced below.
  f.enabled = w.Enabled.value_or(true);
  f.name = name;
  f.criteria = w.CompletionCriteria;
  f.steps = w.Steps;
  f.pointers = w.Pointers;

  std::string file;
  TRY(std::optional<Playbook> stored, playbookFileForLocked(*dir, name, file));
  const std::string path = playbookPath(file);
  if (stored) {
    if (f.id.empty()) f.id = stored->ID;
    if (f.externalRef.empty()) f.externalRef = stored->ExternalRef;
    // A blank Source keeps the stored one; any other value has already been normalised to
    // "company" or "local".
    if (base::IsBlank(w.Source)) f.source = stored->Source;
    if (!w.Enabled) f.enabled = stored->Enabled;
    // The version is bumped only when criteria, steps or pointers change. Stored 3 with changed
    // steps gives 4, stored 3 unchanged stays 3, and stored 0 counts as 1.
    f.version =
        (stored->Version > 0 ? stored->Version : 1) +
        (playbookContentChanged(&*stored, w.CompletionCriteria, w.Steps, w.Pointers) ? 1 : 0);
    // The recent-success lines are carried over. Only the fields in f reach the new text, so
    // anything else edited into the old file is not kept.
    f.successes = playbookSection(stripPlaybookFrontmatter(stored->Body), kSectionSuccesses);
  }
  // A new playbook under a numbered file takes that name as its id, so that the two playbooks of
  // one slug are told apart by id too.
  if (f.id.empty()) f.id = file.substr(0, file.size() - 3);

  const std::string text = formatPlaybook(f);
  if (auto err = checkSize("playbook", text.size())) return *err;
  if (auto err = writeFileIn(*dir, playbookRel(file), text)) {
    return base::Wrap("write playbook", *err);
  }
  // Parsing the text just written returns the playbook exactly as a later read of the file would
  // see it.
  return parsePlaybook(path, text);
}

// An outcome that summarises to nothing returns success before any file is opened.
base::Status Store::RecordSuccess(std::string_view ref, std::string_view outcome) {
  if (base::IsBlank(ref)) return base::Error("playbook name required");
  const std::string summary = SummarizeOutcome(outcome);
  if (summary.empty()) return std::nullopt;

  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("read playbook", dir.error());
  auto p = getPlaybookLocked(*dir, base::TrimSpace(ref));
  if (!p.ok()) return base::Wrap("read playbook", p.error());

  // Only the recent-success section changes: a hand-written playbook keeps every other byte.
  const std::string text = withSuccessLine(p->Body, "- " + today() + ": " + summary);
  if (auto err = checkSize("playbook", text.size())) return *err;
  // The playbook's own path: its title may have been edited since it was written.
  const std::string rel = p->Path.substr(root_.size() + 1);
  if (auto err = writeFileIn(*dir, rel, text)) {
    return base::Wrap("write playbook", *err);
  }
  return std::nullopt;
}

// The user text and the playbooks are read under one lock, then the playbooks are sorted by name.
base::Result<memory::Snapshot> Store::Snapshot() {
  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("read user memory", dir.error());
  memory::Snapshot s;
  auto user = readUserLocked(*dir);
  if (!user.ok()) return base::Wrap("read user memory", user.error());
  s.User = std::move(*user);
  TRY(s.Playbooks, listPlaybooksLocked(*dir));
  sortPlaybooks(s.Playbooks);
  return s;
}

// An empty query matches everything. Otherwise folded substrings are compared, the user notes are
// listed first, and playbooks follow in listing order. "no memories matched" is a successful
// result, not an error.
base::Result<std::string> Store::Search(std::string_view query) {
  const std::string q = base::TrimSpace(query);
  const std::string fq = fold(q);
  std::lock_guard lock(mu_);
  TRY(auto dir, openRootLocked());
  TRY(auto user, readUserLocked(dir));
  std::string out;
  if (q.empty() || fold(user).find(fq) != std::string::npos) out += "## User\n" + user + "\n";
  TRY(auto list, listPlaybooksLocked(dir));
  for (const auto& p : list) {
    if (q.empty() || fold(p.Name).find(fq) != std::string::npos ||
        fold(p.Body).find(fq) != std::string::npos) {
      out += "\n## Playbook: " + p.Name + "\n" + p.Body + "\n";
    }
  }
  out = base::TrimSpace(out);
  if (out.empty()) return std::string("no memories matched");
  return out;
}

// The absolute Path is split at its last slash into a folder and a file name for removeEntryIn.
base::Result<std::string> Store::deletePlaybookLocked(const Playbook& p) {
  const size_t slash = p.Path.find_last_of('/');
  if (auto err = removeEntryIn(p.Path.substr(0, slash), p.Path.substr(slash + 1))) {
    return base::Wrap("delete playbook", *err);
  }
  return "deleted playbook " + base::Quote(p.Name);
}

// Targets are tried in order. First an exact playbook reference (including the slug-file
// fallback), then the first listed playbook whose folded name contains the target, and finally
// user-note bullet lines containing it.
base::Result<std::string> Store::Delete(std::string_view target) {
  const std::string x = base::TrimSpace(target);
  if (x.empty()) return base::Error("forget target required");
  std::lock_guard lock(mu_);
  TRY(auto dir, openRootLocked());

  if (auto p = getPlaybookLocked(dir, x); p.ok()) return deletePlaybookLocked(*p);
  TRY(auto list, listPlaybooksLocked(dir));
  const std::string fx = fold(x);
  for (const auto& p : list) {
    if (p.refMatches(x) || fold(p.Name).find(fx) != std::string::npos) {
      return deletePlaybookLocked(p);
    }
  }

  auto user = readUserLocked(dir);
  if (!user.ok()) return base::Wrap("read user memory", user.error());
  std::vector<std::string> kept;
  int dropped = 0;
  for (auto& line : base::Split(*user, "\n")) {
    std::string t = base::TrimSpace(line);
    // Any trimmed line starting with "- " can be dropped, under whichever heading it sits.
    if (t.rfind("- ", 0) == 0 && fold(t).find(fx) != std::string::npos) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(line));
  }
  // When no line matched, the user file is left untouched.
  if (dropped == 0) return base::Error("no memory matched " + base::Quote(x));
  if (auto err = writeFileIn(dir, kUserFile, base::Join(kept, "\n"))) {
    return base::Wrap("write user memory", *err);
  }
  return "removed " + std::to_string(dropped) + " preference line(s)";
}

// The user file is reset to the template, then every ".md" file in the playbooks folder is
// removed. Removal stops at the first failure, and files removed before it stay gone.
base::Status Store::ClearAll() {
  std::lock_guard lock(mu_);
  auto dir = openRootLocked();
  if (!dir.ok()) return base::Wrap("reset user memory", dir.error());
  if (auto err = writeFileIn(*dir, kUserFile, kInitialUserContent)) {
    return base::Wrap("reset user memory", *err);
  }
  auto sub = dir->OpenDir(kPlaybookDir);
  if (!sub.ok()) return base::Wrap("list playbooks", sub.error());
  auto entries = sub->List();
  if (!entries.ok()) return base::Wrap("list playbooks", entries.error());
  for (const auto& e : *entries) {
    if (e.kind == platform::FileKind::kDirectory || !endsWith(e.name, ".md")) continue;
    if (auto err = removeEntryIn(root_ + "/" + std::string(kPlaybookDir), e.name)) {
      return base::WrapText("delete playbook " + e.name + ": " + err->Message(), *err);
    }
  }
  return std::nullopt;
}

}  // namespace memory
