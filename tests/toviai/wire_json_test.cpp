/*
 * Checks the streaming JSON reader of wirejson against fixed tables and against the JSON library:
 * which texts it accepts, how it decodes strings and integers, how keys match, and very deep
 * nesting. The helpers walk and walkDeltas rebuild a whole document through Peek, the Read calls
 * and ForEachMember/ForEachElement, so the reader's view can be compared with the library's parse.
 * decodeAll ties a DeltaMemo to a reader by calling Begin and ReportSkips before the walk. The
 * DeltaMemo test then requires every payload the memo settles with Match to equal a fresh full
 * decode, with only the remembered text changed.
 */
#include "toviai/wire_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/text.h"
#include "fixtures/provider_server.h"
#include "toviai/transport.h"

namespace toviai::wirejson {
namespace {

// Skip must consume one whole value and AtEnd must then hold, so trailing text such as "{}x" fails
// while surrounding spaces, as in " [ ] ", pass.
bool accepts(std::string_view text) {
  Reader r(text);
  return r.Skip() && r.AtEnd();
}

// The document as the reader sees it, built for comparison with the JSON library's own parse.
std::optional<base::Json> walk(Reader& r) {
  // Peek only classifies the next value; each branch then consumes exactly one value, and any
  // failed read makes the whole result nullopt.
  switch (r.Peek()) {
    case Kind::kNull:
      if (!r.ReadNull()) return std::nullopt;
      return base::Json();
    case Kind::kBool: {
      bool b = false;
      if (!r.ReadBool(b)) return std::nullopt;
      return base::Json(b);
    }
    case Kind::kNumber: {
      std::string_view raw;
      // A number is taken as its raw text and parsed by the library, so the reader's view of
      // "-0.5e+3" compares equal to the library's own value for it.
      if (!r.Skip(&raw)) return std::nullopt;
      return base::Json::parse(raw);
    }
    case Kind::kString: {
      std::string_view s;
      if (!r.ReadString(s)) return std::nullopt;
      return base::Json(std::string(s));
    }
    case Kind::kObject: {
      base::Json o = base::Json::object();
      // The callback gets each key and must read that member's value itself; returning false from
      // it is how a bad value ends the walk.
      bool ok = ForEachMember(r, [&](std::string_view key) {
        std::string k(key);
        auto v = walk(r);
        if (!v) return false;
        // With a repeated key, the later value replaces the earlier one in o.
        o[k] = std::move(*v);
        return true;
      });
      if (!ok) return std::nullopt;
      return o;
    }
    case Kind::kArray: {
      base::Json a = base::Json::array();
      bool ok = ForEachElement(r, [&] {
        auto v = walk(r);
        if (!v) return false;
        a.push_back(std::move(*v));
        return true;
      });
      if (!ok) return std::nullopt;
      return a;
    }
    // Any other kind Peek reports, such as none at the end of input, gives no value.
    default:
      return std::nullopt;
  }
}

// Each case is checked against both accepts and the library, so the table is itself verified:
// stray commas, leading zeros, ".5", raw control characters in strings and bad escapes must all be
// refused.
TEST(WireJSON, AcceptsExactlyValidJSON) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The NUL case is built with an explicit length of 5, since a C-string constructor would stop at
  // the NUL and test a different text.
  for (const auto& c : std::vector<Case>{
           {"{}", true},
           {" [ ] ", true},
           {R"({"a":[{},[],"x",-0.5e+3,0,1E2,true,false,null],"b":{"c":"\u00e9\n"}})", true},
           {"\"\"", true},
           {"", false},
           {"   ", false},
           {"{\"a\":1,}", false},
           {"[1,]", false},
           {"[,1]", false},
           {"[1 2]", false},
           {"[1,2", false},
           {"{\"a\" 1}", false},
           {"{\"a\":}", false},
           {"{a:1}", false},
           {"{\"a\":1}}", false},
           {"{}x", false},
           {"01", false},
           {"1.", false},
           {".5", false},
           {"-", false},
           {"1e", false},
           {"+1", false},
           {"tru", false},
           {"nul", false},
           {"\"abc", false},
           {"\"\\x\"", false},
           {"\"\\u12g4\"", false},
           {"\"\\u12\"", false},
           {"\"a\nb\"", false},
           {std::string("\"a\0b\"", 5), false},
       }) {
    EXPECT_EQ(accepts(c.text), c.valid) << c.text;
    EXPECT_EQ(base::Json::accept(c.text), c.valid) << "library disagrees on " << c.text;
  }
}

// Escapes, surrogate pairs and raw UTF-8 decode to the same text, and every bad byte or lone
// surrogate becomes one replacement character, so the output is always valid UTF-8.
TEST(WireJSON, DecodesStringsLeniently) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("plain")", "plain"},
           {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
           {R"("\u00e9\u4e2d\ud83d\ude00")", "é中😀"},
           {"\"é中😀\"", "é中😀"},
           // Lone surrogates and broken UTF-8 become U+FFFD, one per bad byte, as real clients read
           // them; the rest of the text survives.
           {R"("x\ud800y")", "x" + fffd + "y"},
           {R"("\ude00")", fffd},
           {R"("\ud800\u0041")", fffd + "A"},
           {"\"a\xff"
            "b\"",
            "a" + fffd + "b"},
           {"\"\xe4\xb8\"", fffd + fffd},
           {"\"\xc0\xaf\"", fffd + fffd},
           {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
           {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
           {"\"\xf0\x9f\x98\x80\\n\xff\"", "😀\n" + fffd},
       }) {
    Reader r(c.text);
    std::string_view got;
    // ReadString must succeed even on broken input; AtEnd then confirms that the closing quote was
    // consumed.
    ASSERT_TRUE(r.ReadString(got)) << c.text;
    EXPECT_EQ(std::string(got), c.want) << c.text;
    EXPECT_TRUE(base::IsValidUTF8(got)) << c.text;
    EXPECT_TRUE(r.AtEnd());
  }
}

// ReadInt accepts any number whose value is a whole int64, so "12.0" and "1.2e1" give 12, while
// "9223372036854775808" (one past INT64_MAX), "1e19" and "1.5" fail, as do a string and null.
TEST(WireJSON, ReadsIntegralNumbers) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"12", true, 12},
           {"-3", true, -3},
           {"12.0", true, 12},
           {"1.2e1", true, 12},
           {"9223372036854775807", true, INT64_MAX},
           {"-9223372036854775808", true, INT64_MIN},
           {"9223372036854775808", false, 0},
           {"1e19", false, 0},
           {"1.5", false, 0},
           {"\"1\"", false, 0},
           {"null", false, 0},
       }) {
    Reader r(c.text);
    int64_t v = 0;
    EXPECT_EQ(r.ReadInt(v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  // As a record field null leaves the value alone; a text fails the record.
  int64_t v = 7;
  // v still holds 7 here, so the null case shows that the field is left untouched rather than
  // zeroed.
  Reader n("null");
  EXPECT_TRUE(ReadIntField(n, v));
  EXPECT_EQ(v, 7);
  Reader s("\"8\"");
  EXPECT_FALSE(ReadIntField(s, v));
}

TEST(WireJSON, KeysMatchRegardlessOfCase) {
  // Only letter case is ignored: an extra letter, or a hyphen in place of the underscore, does not
  // match.
  EXPECT_TRUE(KeyIs("finish_reason", "finish_reason"));
  EXPECT_TRUE(KeyIs("Finish_Reason", "finish_reason"));
  EXPECT_FALSE(KeyIs("finish_reasons", "finish_reason"));
  EXPECT_FALSE(KeyIs("finish-reason", "finish_reason"));
}

TEST(WireJSON, DeepNestingNeverExhaustsTheStack) {
  // 1 << 20 = 1048576 open brackets; the unclosed text must be refused and the balanced one
  // accepted without running out of stack.
  const size_t depth = 1 << 20;
  std::string deep(depth, '[');
  EXPECT_FALSE(accepts(deep));
  deep += std::string(depth, ']');
  EXPECT_TRUE(accepts(deep));
  std::string objects;
  // Objects nest the same way, 200000 deep, each holding the next under "a" and the innermost
  // holding 1.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(200000, '}');
  EXPECT_TRUE(accepts(objects));
}

// Every payload of the recorded streams, and many damaged copies of them: the reader accepts what
// the JSON library accepts, and reads the same document out of it.
TEST(WireJSON, AgreesWithTheJSONLibraryOnRecordedAndDamagedPayloads) {
  // Collects the data payloads of every .sse fixture, leaving out the "[DONE]" end marker, which
  // is not JSON.
  std::vector<std::string> payloads;
  for (const auto& entry : std::filesystem::directory_iterator(TOVI_WIRE_FIXTURES)) {
    if (entry.path().extension() != ".sse") continue;
    auto data = fixtures::LoadWireFixture(entry.path().filename().string());
    for (const auto& line : base::Split(data, "\n")) {
      auto [payload, isData] = sseData(line);
      if (isData && payload != "[DONE]") payloads.emplace_back(payload);
    }
  }
  // Requiring over 500 payloads makes an empty or misplaced fixture directory fail instead of
  // passing with nothing checked.
  ASSERT_GT(payloads.size(), 500u);

  // A fixed seed makes the damaged copies the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // The alphabet is mostly characters that carry JSON syntax, so random edits often land near the
  // line between valid and invalid text.
  const std::string alphabet = "{}[],:\"\\ 0-.eEtfnu1a\xc3\xa9";
  size_t checked = 0, valid = 0;
  auto check = [&](const std::string& text) {
    // Broken UTF-8 and lone surrogates are read leniently here and refused by the library.
    if (!base::IsValidUTF8(text) || text.find("\\u") != std::string::npos) return;
    bool want = base::Json::accept(text);
    bool got = accepts(text);
    // When only the reader accepts, the library's exception tells the cases apart: out_of_range
    // marks an overlarge number and the text is dropped, while any other error falls through to
    // ASSERT_EQ and fails.
    if (got && !want) {
      // The library also refuses numbers beyond the range of a double (1E999), which are
      // well-formed JSON; a reader that only steps over them has no reason to.
      try {
        auto parsed = base::Json::parse(text);
        (void)parsed;
      } catch (const nlohmann::json::out_of_range&) {
        return;
      } catch (const std::exception&) {
      }
    }
    ++checked;
    ASSERT_EQ(got, want) << text;
    if (!want) return;
    ++valid;
    // For texts that both accept, the reader's own walk must reach the end and give exactly the
    // library's document.
    Reader r(text);
    auto doc = walk(r);
    ASSERT_TRUE(doc && r.AtEnd()) << text;
    ASSERT_EQ(*doc, base::Json::parse(text)) << text;
  };
  for (const auto& p : payloads) {
    check(p);
    // Each payload gets twenty damaged copies, each with one edit: truncate to a length from 0 to
    // size, delete a byte, insert an alphabet character, or overwrite a byte; the modulo over size
    // plus one lets a position fall at the end.
    for (int k = 0; k < 20; ++k) {
      std::string m = p;
      switch (rng() % 4) {
        case 0:
          m.resize(rng() % (m.size() + 1));
          break;
        case 1:
          if (!m.empty()) m.erase(rng() % m.size(), 1);
          break;
        case 2:
          m.insert(m.begin() + rng() % (m.size() + 1), alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (!m.empty()) m[rng() % m.size()] = alphabet[rng() % alphabet.size()];
          break;
      }
      check(m);
    }
  }
  // Both thresholds must hold, so that more than 1000 accepted and more than 1000 refused texts
  // are each exercised.
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(checked - valid, 1000u);
}

// The whole document as a record whose delta fields are the strings under the keys a wire streams
// its text in; where holds the JSON pointer of the one that was written.
std::optional<base::Json> walkDeltas(Reader& r, DeltaMemo& memo, const std::string& at,
                                     std::string& where) {
  // Objects and arrays are walked here so that keys and paths are known; scalars fall back to
  // walk.
  if (r.Peek() == Kind::kObject) {
    base::Json o = base::Json::object();
    bool ok = ForEachMember(r, [&](std::string_view key) {
      std::string k(key);
      std::optional<base::Json> v;
      if (k == "id" || k == "created" || k == "signature" || k == "obfuscation") {
        // Stepped over: only its being well-formed matters.
        if (!r.Skip()) return false;
        v = base::Json("skipped");
      } else if (k == "text" || k == "content" || k == "reasoning_content" || k == "partial_json") {
        // The kind is taken before ReadDeltaField consumes the value: a non-string such as null is
        // stored as JSON null and leaves where unchanged.
        bool isText = r.Peek() == Kind::kString;
        std::string text;
        if (!ReadDeltaField(r, text, &memo, 0)) return false;
        // A later text field overwrites where, so it names the last text string written; key
        // "content" under "/delta" gives "/delta/content".
        if (isText) where = at + "/" + k;
        v = isText ? base::Json(text) : base::Json();
      } else {
        v = walkDeltas(r, memo, at + "/" + k, where);
      }
      if (!v) return false;
      if (o.contains(k)) memo.Spoil();  // a repeated key replaces what the first one wrote
      o[k] = std::move(*v);
      return true;
    });
    if (!ok) return std::nullopt;
    return o;
  }
  if (r.Peek() == Kind::kArray) {
    base::Json a = base::Json::array();
    bool ok = ForEachElement(r, [&] {
      // a.size() before the push is this element's index, so the second element of an array at
      // "/a" gets the path "/a/1".
      auto v = walkDeltas(r, memo, at + "/" + std::to_string(a.size()), where);
      if (!v) return false;
      a.push_back(std::move(*v));
      return true;
    });
    if (!ok) return std::nullopt;
    return a;
  }
  return walk(r);
}

struct decoded {
  std::optional<base::Json> doc;
  std::string where;
};

decoded decodeAll(std::string_view text, DeltaMemo& memo) {
  // The memo is begun before the reader exists, and ReportSkips links the two before any value is
  // read.
  memo.Begin();
  Reader r(text);
  r.ReportSkips(&memo);
  decoded d;
  d.doc = walkDeltas(r, memo, "", d.where);
  // Text left after the document voids the result, as it does in accepts.
  if (d.doc && !r.AtEnd()) d.doc.reset();
  return d;
}

// Whenever the memo settles a payload against the one it remembers, decoding that payload in full
// gives the remembered document with only the text changed.
TEST(DeltaMemo, SettlesOnlyWhatAFullDecodeAgreesWith) {
  std::vector<std::string> payloads;
  for (const auto& entry : std::filesystem::directory_iterator(TOVI_WIRE_FIXTURES)) {
    if (entry.path().extension() != ".sse") continue;
    auto data = fixtures::LoadWireFixture(entry.path().filename().string());
    for (const auto& line : base::Split(data, "\n")) {
      auto [payload, isData] = sseData(line);
      if (isData && payload != "[DONE]") payloads.emplace_back(payload);
    }
  }
  // This seed differs from the other test's, so the two tests make different edits.
  std::mt19937 rng(20240612);
  // These fragments break or shift a JSON string: escapes, quotes, backslashes, closing brackets,
  // a stray byte, a lone surrogate escape and a whole extra member.
  const std::vector<std::string> pieces = {"x",        "",        "\\\"", "\\n",     "\\u00e9",
                                           "\xc3\xa9", "\"",      "\\",   "}",       " ",
                                           "\xff",     "\\ud800", "]",    ",\"a\":1"};
  size_t settled = 0, checked = 0;
  auto check = [&](const std::string& p, const std::string& q) {
    DeltaMemo memo;
    auto first = decodeAll(p, memo);
    // The pair counts only if p decodes in full and Keep accepts it; Match then tries q against
    // what was kept and writes the new text into the one-element fields array.
    if (!first.doc || !memo.Keep(p)) return;
    std::string text;
    std::string* fields[] = {&text};
    ++checked;
    if (!memo.Match(q, fields)) return;
    ++settled;
    // The expected document is p's, with the text at where replaced by what Match wrote; a fresh
    // full decode of q must equal it, so a settle fails the test whenever q differs from p outside
    // that text.
    auto want = *first.doc;
    want[base::Json::json_pointer(first.where)] = text;
    DeltaMemo fresh;
    auto full = decodeAll(q, fresh);
    ASSERT_TRUE(full.doc) << p << "\n" << q;
    ASSERT_EQ(*full.doc, want) << p << "\n" << q;
  };
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    // Each payload is also paired with the one recorded after it.
    if (i + 1 < payloads.size()) check(p, payloads[i + 1]);
    DeltaMemo probe;
    auto d = decodeAll(p, probe);
    size_t textAt = std::string::npos;
    if (d.doc && probe.Keep(p)) {
      // Where the remembered text sits: damage around it as well as anywhere.
      std::string key = d.where.substr(d.where.rfind('/') + 1);
      textAt = p.find("\"" + key + "\":");
      if (textAt != std::string::npos) textAt += key.size() + 3;
    }
    for (int k = 0; k < 30; ++k) {
      std::string q = p;
      // Even rounds edit within 12 bytes after the value's start when one was found; other rounds
      // edit anywhere up to the end.
      size_t at = textAt != std::string::npos && k % 2 == 0
                      ? std::min(q.size(), textAt + rng() % 12)
                      : rng() % (q.size() + 1);
      // There are four edits: insert a piece, delete one to three bytes, overwrite a byte with the
      // first character of a piece (a space for the empty piece), or add up to three spaces before
      // the last byte.
      switch (rng() % 4) {
        case 0:
          q.insert(at, pieces[rng() % pieces.size()]);
          break;
        case 1:
          if (at < q.size()) q.erase(at, 1 + rng() % 3);
          break;
        case 2:
          if (at < q.size())
            q[at] = pieces[rng() % pieces.size()].empty() ? ' ' : pieces[rng() % pieces.size()][0];
          break;
        default:
          // Other spacing before the closing brackets.
          q.insert(q.size() - (q.empty() ? 0 : 1), std::string(rng() % 4, ' '));
          break;
      }
      check(p, q);
      // Both padded with a field after the text, of other contents and kinds.
      if (!p.empty() && p.back() == '}') {
        const std::vector<std::string> pads = {"\"ab\"",      "\"\"",       "12",
                                               "-1.5e3",      "\"x\\\"y\"", "\"bad\x01\"",
                                               "{\"a\":[1]}", "nul",        "\"open"};
        auto padded = [&](const std::string& s, const std::string& pad) {
          return s.substr(0, s.size() - 1) + ",\"obfuscation\":" + pad + "}";
        };
        check(padded(p, pads[k % 3]), padded(q, pads[rng() % pads.size()]));
      }
    }
  }
  // Over 1000 kept pairs and over 500 settles are required, so the test cannot pass on pairs that
  // the memo simply refused.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(settled, 500u);
}

}  // namespace
}  // namespace toviai::wirejson
