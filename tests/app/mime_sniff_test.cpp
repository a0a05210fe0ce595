// Content sniffing for files whose extension says nothing: one row per rule of the unknown-type
// algorithm, with the near misses that must fall through to the next rule.
#include "app/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

std::string mp4Box() {
  // A 24-byte "ftyp" box whose major brand is not mp4 but whose compatible brands list it.
  return "\x00\x00\x00\x18"s + "ftypisom" + "\x00\x00\x02\x00"s + "isommp41";
}

std::string mp3Frames() {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: frames of 417 bytes.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, 'A');
  return frame + frame;
}

TEST(SniffMIME, UnknownTypeRules) {
  struct Case {
    std::string data;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "text/plain; charset=utf-8"},
           {"hello\r\n\tworld\x0c", "text/plain; charset=utf-8"},
           {"caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD", "text/plain; charset=utf-8"},
           {"a\x00z"s, "application/octet-stream"},
           {"a\x1bz", "text/plain; charset=utf-8"},  // ESC is not a binary data byte
           {"a\x1cz", "application/octet-stream"},
           // Scriptable types, leading white space skipped, tags compared without case.
           {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
           {"<HtMl>", "text/html; charset=utf-8"},
           {"<p class=x>", "text/html; charset=utf-8"},
           {"<!-- c -->", "text/html; charset=utf-8"},
           {"<pre>", "text/plain; charset=utf-8"},     // "<p" must end the tag name
           {"<a", "text/plain; charset=utf-8"},        // and a terminating byte must follow
           {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
           {"%PDF-1.7", "application/pdf"},
           {" %PDF-1.7", "text/plain; charset=utf-8"},  // no white space before a PDF header
           {"%!PS-Adobe-3.0", "application/postscript"},
           {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
           {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
           {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
           // Images.
           {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
           {"\xFF\xD8\xFF\xE0", "image/jpeg"},
           {"GIF89a..", "image/gif"},
           {"GIF87a..", "image/gif"},
           {"GIF88a..", "text/plain; charset=utf-8"},
           {"BM\x00\x00"s, "image/bmp"},
           {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
           {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
           // Audio and video.
           {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
           {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
           {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
           {"ID3\x03\x00"s, "audio/mpeg"},
           {"OggS\x00\x02"s, "application/ogg"},
           {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
           {mp4Box(), "video/mp4"},
           {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomavc1"s, "application/octet-stream"},
           {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
           {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
           {mp3Frames(), "audio/mpeg"},
           // Archives.
           {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
           {"PK\x03\x04\x14\x00"s, "application/zip"},
           {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
       }) {
    EXPECT_EQ(app::SniffMIME(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(SniffMIME, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(app::SniffMIME(text + "\x00"s), "text/plain; charset=utf-8");
  text[511] = '\x00';
  EXPECT_EQ(app::SniffMIME(text), "application/octet-stream");
}

TEST(DetectWorkspaceMime, ExtensionFirstThenContent) {
  struct Case {
    std::string name, data, want;
  };
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00"s;
  for (const auto& c : std::vector<Case>{
           {"a.TS", png, "text/plain"},
           {"b.Markdown", "", "text/plain"},
           {"t.tsv", "", "text/tab-separated-values"},
           {"Report.PPTM", "", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
           {"x.jpeg", "", "image/jpeg"},
           {"x.wav", "", "audio/wav"},
           {"picture", png, "image/png"},
           {"dir.v2/picture", png, "image/png"},       // a dot before the last slash is no extension
           {"dir.txt\\picture", png, "image/png"},
           {"archive.tar", "\x1F\x8B\x08"s, "application/x-gzip"},
           {"noext", "\x00\x01"s, "application/octet-stream"},
       }) {
    EXPECT_EQ(app::detectWorkspaceMime(c.name, c.data), c.want) << c.name;
  }
}

}  // namespace
