// Reading, writing and editing files under the read-before-write rule.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/ids.h"
#include "env/execution_env.h"
#include "env/internal.h"
#include "env/mini_diff.h"
#include "platform/os_error.h"
#include "wsguard/lexical_path.h"

namespace env {

namespace {

constexpr int64_t kReadCap = 2 * 1024 * 1024;
// Edits hold the whole file (twice) in memory; past this a search-and-replace is no tool for it.
constexpr size_t kEditCap = 128 * 1024 * 1024;
constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// SHA-256 of the whole file, streamed.
base::Result<std::string> digestFile(platform::OpenFile& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: cannot initialise");
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    TRY(size_t n, f.ReadSome(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[sum[i] >> 4]);
    out.push_back(hex[sum[i] & 15]);
  }
  return out;
}

bool notExist(const base::Error& err) { return platform::ErrnoOf(err) == ENOENT; }

// "read file: %s is a directory" and its kin for anything that is not a regular file.
std::optional<base::Error> kindError(std::string_view op, const platform::OpenFile& f,
                                     std::string_view shownPath) {
  switch (f.Info().kind) {
    case platform::FileKind::kRegular:
      return std::nullopt;
    case platform::FileKind::kDirectory:
      return base::Error(std::string(op) + ": " + std::string(shownPath) + " is a directory");
    default:
      return base::Error(std::string(op) + ": " + std::string(shownPath) +
                         " is not a regular file");
  }
}

// CR LF and lone CR become LF; with a CR LF file, every LF then becomes CR LF.
std::string adaptLineEndings(std::string_view s, bool crlf) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && crlf) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

base::Error tooLargeToEdit(std::string_view path, std::string_view size) {
  return base::Error("read file: " + std::string(path) + " is too large to edit (" +
                     std::string(size) + " bytes; at most " + std::to_string(kEditCap) + ")");
}

}  // namespace

base::Status ExecutionEnv::checkFresh(const FileTarget& t, std::string_view shownPath) {
  std::optional<FileState> rec;
  {
    std::lock_guard lk(mu_);
    if (auto it = reads_.find(t.full); it != reads_.end()) rec = it->second;
  }
  if (!rec) {
    return base::Error("file has not been read yet; read it before editing: " +
                       std::string(shownPath));
  }
  auto info = t.dir.Stat(t.rel);
  if (!info) return base::Wrap("stat file", info.error());
  if (rec->mtimeNs >= info->mtimeNs) return std::nullopt;

  auto f = t.dir.Open(t.rel);
  if (!f) return base::Wrap("re-check file", f.error());
  if (auto err = kindError("re-check file", *f, shownPath)) return err;
  auto sum = digestFile(*f);
  if (!sum) return base::Wrap("re-check file", sum.error());
  if (*sum == rec->hash) {
    // Only touched: the same bytes under a newer time.
    std::lock_guard lk(mu_);
    reads_[t.full].mtimeNs = info->mtimeNs;
    return std::nullopt;
  }
  return base::Error("file modified since last read; read it again: " + std::string(shownPath));
}

base::Status ExecutionEnv::recordWrite(const FileTarget& t, std::string_view content) {
  auto info = t.dir.Stat(t.rel);
  if (!info) return base::Wrap("stat after write", info.error());
  std::string hash = base::SHA256Hex(content);
  std::lock_guard lk(mu_);
  reads_[t.full] = FileState{info->mtimeNs, std::move(hash)};
  return std::nullopt;
}

base::Result<std::string> ExecutionEnv::ReadFileRange(std::string_view path, int64_t offset,
                                                      int64_t limit) {
  if (offset < 0) return base::Error("offset must not be negative");
  TRY(auto t, fileOp(path));

  auto f = t.dir.Open(t.rel);
  if (!f) return base::Wrap("read file", f.error());
  if (auto err = kindError("read file", *f, path)) return *err;
  auto sum = digestFile(*f);
  if (!sum) return base::Wrap("read file", sum.error());
  const platform::FileInfo info = f->Info();

  if (limit <= 0 || limit > kReadCap) limit = kReadCap;
  // One byte past the limit tells whether more follows. The range comes from the handle that was
  // digested, so the record and the text describe the same file.
  auto got = f->ReadAt(offset, static_cast<size_t>(limit) + 1);
  if (!got) return base::Wrap("read file", got.error());
  std::string text = std::move(*got);
  const bool more = static_cast<int64_t>(text.size()) > limit;
  if (more) text.resize(static_cast<size_t>(limit));

  {
    std::lock_guard lk(mu_);
    reads_[t.full] = FileState{info.mtimeNs, std::move(*sum)};
  }
  if (more) {
    const int64_t end = offset + static_cast<int64_t>(text.size());
    char note[200];
    std::snprintf(note, sizeof note,
                  "\n...[truncated: bytes %lld-%lld of %lld shown; call read again with "
                  "offset=%lld to continue]...",
                  static_cast<long long>(offset), static_cast<long long>(end),
                  static_cast<long long>(info.size), static_cast<long long>(end));
    text += note;
  }
  return text;
}

base::Status ExecutionEnv::WriteFile(std::string_view path, std::string_view content) {
  TRY(auto t, fileOp(path));
  auto info = t.dir.Stat(t.rel);
  if (info) {
    TRY_VOID(checkFresh(t, path));
  } else if (!notExist(info.error())) {
    return base::Wrap("stat file", info.error());
  }
  const std::string parent = wsguard::Dir(t.rel);
  if (parent != "." && parent != "/") {
    if (auto err = t.dir.MkdirAll(parent, kDirMode)) return base::Wrap("create parent dir", *err);
  }
  TRY_VOID(t.dir.WriteFile(t.rel, content, kFileMode));
  return recordWrite(t, content);
}

base::Result<EditResult> ExecutionEnv::EditFile(std::string_view path, std::string_view oldText,
                                                std::string_view newText, ReplaceMode mode) {
  if (oldText == newText)
    return base::Error("old_text and new_text are identical; nothing to change");
  if (oldText.empty()) {
    return base::Error("old_text must not be empty; use write to create or overwrite a file");
  }
  TRY(auto t, fileOp(path));
  TRY_VOID(checkFresh(t, path));

  auto f = t.dir.Open(t.rel);
  if (!f) return base::Wrap("read file", f.error());
  if (auto err = kindError("read file", *f, path)) return *err;
  if (f->Info().size > static_cast<int64_t>(kEditCap)) {
    return tooLargeToEdit(path, std::to_string(f->Info().size));
  }
  // The size above was taken when the file was opened; it may have grown since. Whatever the
  // read finds past the cap, a cut copy is never edited and written back.
  std::string content;
  if (auto err = f->ReadWhole(content, kEditCap)) {
    if (base::Is(*err, platform::ErrTooLarge())) return tooLargeToEdit(path, "more than");
    return base::Wrap("read file", *err);
  }

  const bool crlf = content.find("\r\n") != std::string::npos;
  const std::string eol = crlf ? "\r\n" : "\n";
  const std::string oldT = adaptLineEndings(oldText, crlf);
  const std::string newT = adaptLineEndings(newText, crlf);

  // Occurrences, non-overlapping from the start. Deleting the whole text of a line also deletes
  // its line break, but only where the occurrence starts the line: taking the break after text
  // in the middle of a line would join two lines.
  struct Span {
    size_t at, len;
  };
  std::vector<Span> spans;
  const bool takeBreak = newT.empty() && oldT.back() != '\n';
  for (size_t pos = content.find(oldT); pos != std::string::npos; pos = content.find(oldT, pos)) {
    size_t len = oldT.size();
    if (takeBreak && (pos == 0 || content[pos - 1] == '\n') &&
        content.compare(pos + len, eol.size(), eol) == 0) {
      len += eol.size();
    }
    spans.push_back({pos, len});
    pos += len;
  }
  if (spans.empty()) return base::Error("old_text not found in " + std::string(path));
  if (spans.size() > 1 && mode != ReplaceMode::kAll) {
    return base::Error("found " + std::to_string(spans.size()) + " matches of old_text in " +
                       std::string(path) +
                       ", but replace_all is false; provide more context to uniquely identify "
                       "one match, or set replace_all=true");
  }

  std::string updated;
  updated.reserve(content.size());
  size_t from = 0;
  for (const auto& sp : spans) {
    updated.append(content, from, sp.at - from);
    updated.append(newT);
    from = sp.at + sp.len;
  }
  updated.append(content, from, std::string::npos);
  if (updated == content) return base::Error("edit produced no change in " + std::string(path));

  const std::string parent = wsguard::Dir(t.rel);
  if (parent != "." && parent != "/") {
    if (auto err = t.dir.MkdirAll(parent, kDirMode)) return base::Wrap("write file", *err);
  }
  if (auto err = t.dir.WriteFile(t.rel, updated, kFileMode)) return base::Wrap("write file", *err);
  TRY_VOID(recordWrite(t, updated));
  return EditResult{std::string(path), static_cast<int64_t>(spans.size()),
                    BuildMiniDiff(content, updated)};
}

}  // namespace env
