/*
 * Labels content by its first bytes, trying groups of signatures in a fixed order and stopping at
 * the first hit; workspace files are labelled by extension before falling back to that sniffing.
 * Fixed signatures go through Pattern and matches, which AND each input byte with a mask byte
 * before comparing. HTML tags, MP4 boxes, WebM headers and MP3 frame pairs each have a small
 * parser of their own. Only when every signature misses does the scan for binary bytes choose
 * between octet-stream and UTF-8 text.
 */
#include "app/mime_sniff.h"

#include <array>
#include <cstdint>
#include <map>

#include "base/text.h"

namespace app {

namespace {

// SniffMIME cuts its input to this many bytes before any matcher runs, so a signature that starts
// at byte 512 or later is never seen.
constexpr size_t kSniffLen = 512;
constexpr const char* kOctetStream = "application/octet-stream";

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, LF, FF, CR and ESC (0x1B) are left out, so text containing them can still end up as
// text/plain.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A byte pattern with its mask: a mask byte of 0xDF compares letters without regard to case, 0x00
// skips the byte.
struct Pattern {
  std::string_view pattern;
  std::string_view mask;
  // When set, leading whitespace bytes of the input are stepped over before comparing; only the
  // "<?xml" check sets it.
  bool skipWhitespace = false;
  // Left null by the checks in sniffScriptable, which return their own type strings.
  const char* type;
};

bool matches(std::string_view in, const Pattern& p) {
  size_t s = 0;
  if (p.skipWhitespace) {
    while (s < in.size() && isWhitespaceByte(static_cast<unsigned char>(in[s]))) s++;
  }
  // The pattern must fit in what remains after any skipped whitespace, so a 3-byte input never
  // matches a 4-byte pattern.
  if (in.size() - s < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); i++) {
    // An empty mask means every byte must match exactly; otherwise the mask must be as long as the
    // pattern. Pattern bytes under a 0x00 mask byte are written as 0, because the masked input
    // byte is 0 too.
    unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(in[s + i]) & m) != static_cast<unsigned char>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag name (upper case in the pattern, compared without case) that must be followed by a
// tag-terminating byte: a space or ">".
bool matchesHTMLTag(std::string_view in, std::string_view tag) {
  size_t s = 0;
  while (s < in.size() && isWhitespaceByte(static_cast<unsigned char>(in[s]))) s++;
  // One byte more than the tag is needed for the terminator: "<P" needs 3 bytes after the
  // whitespace.
  if (in.size() - s < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char c = static_cast<unsigned char>(in[s + i]);
    unsigned char want = static_cast<unsigned char>(tag[i]);
    // Only positions where the tag holds a letter are case-folded, so the punctuation and digits
    // of "<!--" and "<H1" compare exactly. For example, "<bR>" folds to "<BR" and ends in ">", so
    // it counts as HTML.
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  char term = in[s + tag.size()];
  return term == ' ' || term == '>';
}

// Patterns use std::string_view literals with explicit sizes so that NUL bytes count.
using namespace std::string_view_literals;

bool isMP4(std::string_view in) {
  if (in.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // The first four bytes are the big-endian size of the first box. Bytes 00 00 00 18 give 24, so
  // the input must hold at least 24 bytes, and the size must be a multiple of 4.
  uint32_t boxSize = (uint32_t{u(0)} << 24) | (uint32_t{u(1)} << 16) | (uint32_t{u(2)} << 8) | u(3);
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Brands after the first start at byte 16, past the four bytes at 12 to 15, and are read in
  // 4-byte steps while they end inside the box.
  for (size_t read = 16; read + 3 <= boxSize; read += 4) {
    if (in.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer from its first byte (1 to 8).
size_t vintSize(std::string_view in, size_t at) {
  // Counts leading zero bits up to the first set one: 0x81 gives 1, 0x42 gives 2, and 0x00 gives 8
  // because the loop stops at 8.
  unsigned mask = 0x80;
  size_t size = 1;
  unsigned char c = static_cast<unsigned char>(in[at]);
  while (size < 8 && !(c & mask)) {
    mask >>= 1;
    size++;
  }
  return size;
}

// The standard's own steps here read "if iter is less than length - 4, abort", which would stop
// at every real file; the check meant is that "webm" still fits after the size field.
bool isWebM(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Only offsets below 38 are searched for the two-byte ID, and the first hit whose value is not
  // "webm" ends the search with false.
  for (size_t iter = 4; iter < in.size() && iter < 38; iter++) {
    if (iter + 1 < in.size() && in.substr(iter, 2) == "\x42\x82"sv) {
      size_t at = iter + 2;
      if (at >= in.size()) return false;
      // Steps over the element's size field, whose length vintSize reads from its first byte.
      at += vintSize(in, at);
      // A padded match: leading NUL bytes before the doc type are skipped.
      while (at < in.size() && in[at] == '\0') at++;
      if (at + 4 > in.size()) return false;
      if (in.substr(at, 4) == "webm") return true;
    }
  }
  return false;
}

// MPEG audio layer III frame headers, two in a row. The standard's steps have slips (an "and"
// meant as "or", "s - length" meant as "length - s"); this follows what they describe.
bool mp3Header(std::string_view in, size_t s) {
  if (in.size() < s + 4) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // All 11 sync bits must be set; the later checks refuse bitrate index 15 and sample-rate index
  // 3.
  if (u(s) != 0xFF || (u(s + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (u(s + 1) & 0x06) >> 1;
  if (layer != 1) return false;  // layer III
  unsigned bitrate = (u(s + 2) & 0xF0) >> 4;
  if (bitrate == 15) return false;
  unsigned sampleRate = (u(s + 2) & 0x0C) >> 2;
  return sampleRate != 3;
}

size_t mp3FrameSize(std::string_view in, size_t s) {
  static constexpr std::array<unsigned, 15> mp3Rates = {
      0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000,
      224000, 256000, 320000};
  static constexpr std::array<unsigned, 15> mp25Rates = {
      0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000,
      128000, 144000, 160000};
  static constexpr std::array<unsigned, 3> sampleRates = {44100, 48000, 32000};
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // Version bits 11 are MPEG-1, whose layer III frames hold 1152 samples; MPEG-2 and 2.5 hold
  // half as many at their own, lower rates. (The standard's steps swap the two cases.)
  bool mpeg1 = ((u(s + 1) & 0x18) >> 3) == 3;
  // Only indexes 0 to 14 reach here, because mp3Header refused 15; index 0 gives bitrate 0.
  unsigned index = (u(s + 2) & 0xF0) >> 4;
  unsigned bitrate = mpeg1 ? mp3Rates[index] : mp25Rates[index];
  unsigned freq = sampleRates[(u(s + 2) & 0x0C) >> 2];
  unsigned pad = (u(s + 2) & 0x02) >> 1;
  unsigned scale = mpeg1 ? 144 : 72;
  // For example, MPEG-1 at bitrate index 9 (128000) and 44100 Hz: 128000 × 144 / 44100 truncates
  // to 417, or 418 with the padding bit set.
  size_t size = static_cast<size_t>(bitrate) * scale / freq;
  if (pad) size++;
  return size;
}

bool isMP3WithoutID3(std::string_view in) {
  if (!mp3Header(in, 0)) return false;
  size_t skip = mp3FrameSize(in, 0);
  // A size under 4 (index 0 gives 0), or one past the sniffed bytes, leaves no room for a second
  // header, so the input is not MP3. Otherwise the second header must sit exactly where the first
  // frame ends.
  if (skip < 4 || skip > in.size()) return false;
  return mp3Header(in, skip);
}

const char* sniffScriptable(std::string_view in) {
  // Tried in this order, each after leading whitespace. "  <html lang=en>" matches "<HTML" through
  // the space after it, while "<htmlx>" matches no tag.
  static constexpr std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : htmlTags) {
    if (matchesHTMLTag(in, tag)) return "text/html; charset=utf-8";
  }
  if (matches(in, {"<?xml", "", true, nullptr})) return "text/xml; charset=utf-8";
  // Unlike "<?xml", this must start at the very first byte.
  if (matches(in, {"%PDF-", "", false, nullptr})) return "application/pdf";
  return nullptr;
}

const char* sniffExact(std::string_view in) {
  // Checked from top to bottom and the first hit wins. The RIFF and FORM patterns mask out the
  // four size bytes, so any chunk size matches.
  static const Pattern patterns[] = {
      {"%!PS-Adobe-", "", false, "application/postscript"},
      {"\xFE\xFF"sv, "", false, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "", false, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "", false, "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
      {"BM", "", false, "image/bmp"},
      {"GIF87a", "", false, "image/gif"},
      {"GIF89a", "", false, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       false, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "", false, "image/png"},
      {"\xFF\xD8\xFF"sv, "", false, "image/jpeg"},
      // Audio and video with fixed signatures.
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
      {"ID3", "", false, "audio/mpeg"},
      {"OggS\x00"sv, "", false, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
      {"RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
  };
  for (const auto& p : patterns) {
    if (matches(in, p)) return p.type;
  }
  return nullptr;
}

const char* sniffArchive(std::string_view in) {
  static const Pattern patterns[] = {
      {"\x1F\x8B\x08"sv, "", false, "application/x-gzip"},
      {"PK\x03\x04"sv, "", false, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
  };
  for (const auto& p : patterns) {
    if (matches(in, p)) return p.type;
  }
  return nullptr;
}

// "a/b.TXT" gives ".txt" and ".bashrc" gives ".bashrc". "dir.v2/Makefile" gives "", because the
// last dot lies before the last separator.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return base::ToLowerASCII(name.substr(dot));
}

const std::map<std::string, const char*, std::less<>>& extensionTypes() {
  // Built on first use by a function-local static initializer and never destroyed.
  static const auto* table = [] {
    auto* m = new std::map<std::string, const char*, std::less<>>;
    for (const char* ext :
         {".c", ".h", ".sh", ".ts", ".py", ".rs", ".go", ".js", ".md", ".tsx", ".txt", ".sql",
          ".ps1", ".yml", ".xml", ".bat", ".css", ".cpp", ".log", ".htm", ".jsx", ".json", ".html",
          ".java", ".yaml", ".markdown"}) {
      (*m)[ext] = "text/plain";
    }
    const std::pair<const char*, const char*> rest[] = {
        {".tsv", "text/tab-separated-values"},
        {".csv", "text/csv"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".doc", "application/msword"},
        {".docm", "application/vnd.ms-word.document.macroEnabled.12"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".odp", "application/vnd.oasis.opendocument.presentation"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".pdf", "application/pdf"},
        {".rtf", "application/rtf"},
        {".zip", "application/zip"},
        {".eml", "message/rfc822"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".webp", "image/webp"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    };
    for (const auto& [ext, type] : rest) (*m)[ext] = type;
    return m;
  }();
  return *table;
}

}  // namespace

std::string SniffMIME(std::string_view data) {
  std::string_view in = data.substr(0, std::min(data.size(), kSniffLen));
  // Scriptable types are tried first. A UTF-8 byte-order mark followed by "<html>" is still not
  // HTML, because only whitespace is skipped, so sniffExact then names it text/plain;
  // charset=utf-8.
  if (const char* t = sniffScriptable(in)) return t;
  if (const char* t = sniffExact(in)) return t;
  if (isMP4(in)) return "video/mp4";
  if (isWebM(in)) return "video/webm";
  if (isMP3WithoutID3(in)) return "audio/mpeg";
  if (const char* t = sniffArchive(in)) return t;
  // One binary byte anywhere in the first 512 makes the result octet-stream; empty input falls
  // through to UTF-8 text.
  for (unsigned char c : in) {
    if (isBinaryDataByte(c)) return kOctetStream;
  }
  return "text/plain; charset=utf-8";
}

std::string detectWorkspaceMime(std::string_view name, std::string_view data) {
  const auto& table = extensionTypes();
  // The extension wins over content: "notes.txt" holding PNG bytes is "text/plain", and
  // "page.HTML" lowers to ".html", which also gives "text/plain". "Makefile" has no extension, so
  // its bytes decide.
  if (auto it = table.find(extensionOf(name)); it != table.end()) return it->second;
  std::string sniffed = SniffMIME(data);
  return sniffed.empty() ? kOctetStream : sniffed;
}

}  // namespace app
