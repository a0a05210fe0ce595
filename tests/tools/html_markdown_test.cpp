/*
 * Tests the HTML-to-Markdown conversion: whole pages through HTMLToMarkdown against the base URL
 * kBase, and its parts HTMLDocument::Parse, RenderMarkdown, TidyMarkdown and AbsURL on their own.
 * Element cases render a fragment and tidy it, while page cases go through HTMLToMarkdown, which
 * picks a content root, drops noise and, for pages with little text, falls back to the title, meta
 * tags and embedded JSON, appending kThinPageNote. Further cases check raw-text noscript parsing,
 * broken input, bounded time and memory on hostile nesting, and a corpus of saved pages read from
 * TOVI_HTML_FIXTURES.
 */
#include "tools/html_markdown.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace tools {
namespace {

// Relative links in every case resolve against this page; for example ../api/x.html from
// /guide/page.html gives /api/x.html.
constexpr const char* kBase = "https://docs.example.org/guide/page.html";

std::string md(const std::string& html) { return HTMLToMarkdown(html, kBase); }

// Reads a fixture as raw bytes with no decoding; a file that cannot be read gives an empty string,
// which Corpus asserts against.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVI_HTML_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reserves the full size once so the appends never reallocate, even for the 100,000-fold inputs.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Peak resident set size of the whole process so far, which Linux reports in KiB. A peak never
// falls, so once one hostile case has used too much, every later case fails as well.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Filler long enough to keep a page off the thin-page fallback.
const std::string kLong = repeat("Lorem ipsum dolor sit amet. ", 10);

// Renders each fragment with RenderMarkdown and TidyMarkdown directly, so the thin-page fallback
// and its note stay out. The expected texts show inline elements joined without spaces, brackets
// in link text turned into parentheses, links without a usable URL reduced to their text, a link
// holding only an image dropped, a backtick inside inline code turned into an apostrophe, only li
// children of a list kept, and short table rows padded with empty cells.
TEST(HTMLToMarkdown, Elements) {
  struct Case {
    std::string name, body, want;
  };
  for (const auto& c : std::vector<Case>{
           {"inline joins without a space", "<p>Hello <b>world</b>, <em>again</em></p>",
            "Hello**world**,*again*"},
           {"headings", "<h1>Top</h1><h3>Third <i>level</i></h3>", "# Top\n\n### Third*level*"},
           {"link resolved against the base", "<a href='../api/x.html#y'>API [v2]</a>",
            "[API (v2)](https://docs.example.org/api/x.html#y)"},
           {"fragment link", "<a href='#top'>back</a>", "back"},
           {"script link", "<a href='javascript:alert(1)'>run</a>", "run"},
           {"mail link", "<a href='mailto:a@b.example'>mail</a>", "mail"},
           {"link without text", "<a href='/x'><img src='x.png'></a>", ""},
           {"code", "<p>Use <code>a`b</code> here</p>", "Use`a'b`here"},
           {"pre keeps spacing, code inside gets no backticks",
            "<pre><code>int main() {\n    return 0;\n}</code></pre>",
            "```\nint main() {\n    return 0;\n}\n```"},
           {"nested lists", "<ul><li>one<ol><li>a</li><li>b</li></ol></li><li>two</li></ul>",
            "- one\n  1. a\n  2. b\n\n- two"},
           {"only li children of a list", "<ol><li>x</li><p>stray</p><li>y</li></ol>",
            "1. x\n2. y"},
           {"table",
            "<table><tr><th>A</th><th>B</th><th>C</th></tr><tr><td>1</td><td>2</td></tr>"
            "<tr><td>x<br>y</td><td>4</td><td>5</td></tr></table>",
            "| A | B | C |\n| --- | --- | --- |\n| 1 | 2 |  |\n| x y | 4 | 5 |"},
           {"table without rows", "<table><caption>none</caption></table>", ""},
           {"blockquote", "<blockquote><p>one</p><p>two</p></blockquote>",
            "> one\n> \n> \n> \n> two"},
           {"rule and break", "a<hr>b<br>c", "a\n\n---\n\nb\nc"},
           {"no-break space collapses", "<p>a\u00a0\u00a0 b</p>", "a b"},
       }) {
    // Parse returns the document by pointer; rendering starts at its root node.
    auto doc = HTMLDocument::Parse(c.body);
    std::string got = TidyMarkdown(RenderMarkdown(*doc, doc->Root(), kBase));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Each marker must be gone while the filler survives: a noise class or id, aria-hidden and role
// values in any letter case, the hidden attribute, and dialog, form, svg and template elements.
TEST(HTMLToMarkdown, NoiseIsDropped) {
  std::string page = "<body><main><p>" + kLong + "</p>" +
                     "<div class='cookie-banner'>COOKIES</div>"
                     "<div aria-hidden='TRUE'>HIDDEN1</div>"
                     "<p hidden>HIDDEN2</p>"
                     "<div role='Navigation'>ROLE</div>"
                     "<div id='Modal-Dialog'>MODAL</div>"
                     "<dialog>DIALOG</dialog>"
                     "<form><p>FORM</p></form>"
                     "<svg><text>SVG</text></svg>"
                     "<template><p>TEMPLATE</p></template>"
                     "</main></body>";
  std::string got = md(page);
  EXPECT_NE(got.find("Lorem ipsum"), std::string::npos);
  for (const char* noise :
       {"COOKIES", "HIDDEN1", "HIDDEN2", "ROLE", "MODAL", "DIALOG", "FORM", "SVG", "TEMPLATE"}) {
    EXPECT_EQ(got.find(noise), std::string::npos) << noise;
  }
}

// 110 repeats of a 19-character sentence give 2,090 characters in main, enough for main to win
// over the header, nav and footer text, which is all dropped.
TEST(HTMLToMarkdown, ContentRoot) {
  std::string article = repeat("Real article text. ", 110);  // about 2000 characters
  std::string chrome =
      "<header><h1>SiteName</h1></header><nav><a href='/'>NavHome</a></nav>"
      "<footer>FooterText</footer>";
  std::string got = md("<body>" + chrome + "<main><p>" + article + "</p></main></body>");
  // TrimSpace removes the trailing space of the last repeat, as the output does.
  EXPECT_EQ(got, base::TrimSpace(article));

  // A div marked as main loses to a body with more text around it.
  got = md("<body><div role='main'><p>" + kLong + "</p></div><p>Extra body text.</p></body>");
  // The extra paragraph outside the role=main div only shows if body was chosen as the root.
  EXPECT_NE(got.find("Extra body text."), std::string::npos);
}

// The body has no text, so the fallback builds the page from the head: the title as a heading, the
// two equal descriptions once, and from the __NEXT_DATA__ JSON only the body string under its own
// heading, leaving out the csrfToken value and the too short string.
TEST(HTMLToMarkdown, ThinPageFallback) {
  std::string shell =
      "<html><head><title>App Shell</title>"
      "<meta property='og:description' content='A tiny app.'>"
      "<meta name='description' content='A tiny app.'>"
      "</head><body><div id='root'></div>"
      "<script id='__NEXT_DATA__' type='application/json'>"
      R"({"props":{"pageProps":{"csrfToken":"a secret csrf token value that is long enough",)"
      R"("body":"The embedded page data carries this one paragraph.","short":"too short"}}})"
      "</script></body></html>";
  EXPECT_EQ(md(shell),
            "# App Shell\n\nA tiny app.\n\n## Embedded page data\n\nThe embedded page data "
            "carries this one paragraph." +
                std::string(kThinPageNote));

  // A JSON-LD script, matched regardless of the case of its type, gives the long description but
  // not the short name, the passwordHash value or the url; og:url is resolved against kBase and
  // shown as canonical.
  std::string ld =
      "<html><head><title>T</title><script type='application/LD+JSON'>"
      R"({"name":"Short name","description":"A description long enough to be selected here.",)"
      R"("passwordHash":"this hash value must never appear in the output text",)"
      R"("url":"https://example.org/a/short/url"})"
      "</script><meta property='og:url' content='/canonical/path'></head><body></body></html>";
  std::string got = md(ld);
  EXPECT_NE(got.find("A description long enough to be selected here."), std::string::npos);
  EXPECT_NE(got.find("canonical: https://docs.example.org/canonical/path"), std::string::npos);
  EXPECT_EQ(got.find("Short name"), std::string::npos);
  EXPECT_EQ(got.find("hash value"), std::string::npos);
  EXPECT_EQ(got.find("example.org/a/short"), std::string::npos);
}

// A noscript element holds raw text, as a parser with scripting on reads it.
TEST(HTMLToMarkdown, NoscriptIsRawText) {
  // A tracking pixel in the head does not end the head: the title stays out of the body.
  std::string page =
      "<html><head><noscript><img src='https://px.example/t.gif'></noscript>"
      "<title>Head Title</title></head><body><p>" +
      kLong + "</p></body></html>";
  // The noscript stays in the head, so the title stays out of the body and only the filler is
  // rendered.
  EXPECT_EQ(md(page), base::TrimSpace(kLong));
  auto doc = HTMLDocument::Parse(page);
  const HTMLNode* head = FindElement(doc->Root(), "head");
  ASSERT_NE(FindElement(head, "title"), nullptr);
  const HTMLNode* ns = FindElement(doc->Root(), "noscript");
  // NoscriptText gives the markup between the tags unparsed, so the img is text, not an element.
  ASSERT_NE(doc->NoscriptText(ns), nullptr);
  EXPECT_EQ(*doc->NoscriptText(ns), "<img src='https://px.example/t.gif'>");
  // TextOf joins the noscript's raw text and the title text with nothing between them.
  EXPECT_EQ(TextOf(*doc, head), "<img src='https://px.example/t.gif'>Head Title");

  // Markup inside a noscript that would swallow what follows when read as markup.
  page =
      "<body><noscript><!--</noscript><p>After</p><noscript><textarea></noscript>"
      "<p>End</p></body>";
  // The comment opener and the textarea start tag inside the noscripts stay text, so the
  // paragraphs after them are still parsed and their text follows.
  doc = HTMLDocument::Parse(page);
  EXPECT_EQ(TextOf(*doc, FindElement(doc->Root(), "body")), "<!--After<textarea>End");

  // The thin-page fallback reads noscript content as HTML.
  EXPECT_EQ(md("<html><head><title>X</title></head><body><noscript><p>Please enable "
               "<b>JavaScript</b>.</p></noscript></body></html>"),
            "# X\n\nPlease enable**JavaScript**." + std::string(kThinPageNote));
}

// Broken input never fails: an empty page gives only the note less its first two characters, bad
// bytes become U+FFFD, NUL bytes are dropped and open tags close at the end; every result must
// still be valid UTF-8.
TEST(HTMLToMarkdown, BadInput) {
  struct Case {
    std::string name, html, want;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", "", std::string(kThinPageNote.substr(2))},
           {"plain text", "just words", "just words" + std::string(kThinPageNote)},
           {"invalid UTF-8", "<p>caf\xe9 \xff</p>",
            "caf\uFFFD \uFFFD" + std::string(kThinPageNote)},
           {"NUL bytes", std::string("<p>a\0b</p>", 10), "ab" + std::string(kThinPageNote)},
           {"unclosed everything", "<table><tr><td><ul><li><b>x",
            "| - **x** |\n| --- |" + std::string(kThinPageNote)},
       }) {
    std::string got = md(c.html);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(base::IsValidUTF8(got)) << c.name;
  }
}

// Pages built to hurt the parser or the renderer: deep nesting, and formatting elements that the
// parser reopens inside every new block (the tree grows with the square of the input).
TEST(HTMLToMarkdown, HostilePagesStayBounded) {
  struct Case {
    std::string name, html;
    std::string wantPrefix;
  };
  const size_t n = 100'000;
  for (const auto& c : std::vector<Case>{
           // Renders: the text comes through once the depth cap turns markup off.
           {"100,000 nested spans", repeat("<span>", n) + "deep text", "deep text"},
           {"20,000 nested bold", repeat("<b>", 20000) + "bold", "**"},
           {"10,000 nested lists", repeat("<ul><li>", 10000) + "item", "- \n  - \n    - "},
           // Parsing these takes quadratic time or memory: the budget ends the parse and the
           // page comes back as it was.
           {"100,000 nested divs", repeat("<div>", n) + "x", "<div><div>"},
           {"reopened formatting elements",
            [] {
              std::string s;
              // Each div ends with its b still unclosed, and the numbered id makes every b start
              // tag different.
              for (int i = 0; i < 20000; ++i) s += "<div><b id=" + std::to_string(i) + "></div>";
              return s + "x";
            }(),
            "<div><b id=0>"},
       }) {
    // Time is measured per case, around the conversion only.
    auto start = std::chrono::steady_clock::now();
    std::string got = md(c.html);
    auto took = std::chrono::steady_clock::now() - start;
    // Only a prefix is checked: rendered cases start with their text or first markup, while budget
    // cases start with the input as given.
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name;
    // Output may be at most twice the input plus 100,000 bytes; for 100,000 spans of 6 bytes plus
    // 9 bytes of text that is 1,300,018.
    EXPECT_LE(got.size(), 2 * c.html.size() + 100'000) << c.name;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
    // The budget allows 256 MiB of parse tree; the process must stay well clear of gigabytes.
    EXPECT_LT(maxRSSKiB(), 2L * 1024 * 1024) << c.name;
  }
}

// Real pages nobody here wrote (documentation shipped in Debian packages) and pages of other
// kinds built from them (tests/fixtures/html/assemble.py): checked for what the model needs.
TEST(HTMLToMarkdown, Corpus) {
  // start must be a prefix of the output, each string in contains must occur and each in absent
  // must not.
  struct Case {
    std::string file, start;
    std::vector<std::string> contains, absent;
  };
  // Listing the note in absent checks that none of these pages fell back to the thin-page output.
  const std::string note = std::string(kThinPageNote.substr(2));
  for (const auto& c : std::vector<Case>{
           {"cmake-language.html",
            "# cmake-language(7)¶\n\nContents\n\n- \n\ncmake-language(7)",
            {"## Organization¶\n\nCMake input files are written in the \"CMake Language\"",
             "### Directories¶", "- \n\nDirectories(`CMakeLists.txt`),",
             "[`add_subdirectory()`](https://docs.example.org/command/"
             "add_subdirectory.html#command:add_subdirectory)",
             "```\n**file** ::=  file_element*\n"},
            {"3.25.1 Documentation", "Navigation", "Quick search", "Table of Contents", note}},
           {"cmake-foreach.html",
            "# foreach¶\n\nEvaluate a group of commands for each value in a list.\n\n```\n"
            "foreach(<loop_var> <items>)\n  <commands>\nendforeach()\n",
            {"where`<items>`is a list of items",
             "[`break()`](https://docs.example.org/a/break.html#command:break)"},
            {"Previous topic", "Quick search", note}},
           {"re2-syntax.html",
            "# RE2 regular expression syntax reference\n\n| This page lists the regular expression "
            "syntax accepted by RE2. |  |\n| --- | --- |\n",
            {"| `[[:alpha:]]` | ASCII character class |", "| **Single characters:** |  |"},
            {note}},
           {"table-heavy.html",
            "# RE2 regular expression syntax\n\nThis page lists",
            {"## Single characters\n\n| Syntax | Meaning | RE2 |\n| --- | --- | --- |\n| `.` | any "
             "character, possibly including newline (s=true) | yes |",
             "| `x|y` | `x`or`y`(prefer`x`) | yes |"},
            {"Home", "accepted by RE2 |", note}},
           {"zlib-how.html",  // ISO-8859-1 bytes, read as UTF-8 like every page
            "## zlib Usage Example\n\nWe often get questions about how thedeflate()andinflate()",
            {"[zpipe.c](https://docs.example.org/a/zpipe.c)",
             "```\n**/* zpipe.c: example of proper use of zlib's inflate() and deflate()\n"
             "   Not copyrighted -- provided to the public domain"},
            {note}},
           {"python-policy.html",
            "# Abstract¶\n\nThis document describes the packaging of Python",
            {"Authors:\n- \n\nNeil Schemenauer <nas@debian.org>",
             "[GNU General Public License, version 2](https://www.gnu.org/licenses/old-licenses/"
             "gpl-2.0.html)"},
            {"Navigation", note}},
           {"debian-faq-pkg-basics.zh-cn.html",
            "| 第 7 章 Debian 软件包管理系统基础 |  |  |\n| --- | --- | --- |",
            {"## 7.1. 什么是 Debian 软件包？",
             "[7.2. Debian 二进制软件包的格式是什么？](https://docs.example.org/a/"
             "pkg-basics.zh-cn.html#deb-format)",
             "```\ndpkg --get-selections \\* > selections.txt\n\n```"},
            {note}},
           {"zh-article.html",
            "# 第 7 章 Debian 软件包管理系统基础\n\n## 7.1. 什么是 Debian "
            "软件包？\n\n软件包通常包括",
            {"- \n\n*二进制包*，包含了可执行文件", "```\napt-mark hold package_name\n\n```",
             "## 7.12. 如何将软件包设置为“保留”？"},
            {"首页", "版权所有", note}},
           {"article.html",
            "# zlib Usage Example\n\nBy[Mark Adler](https://docs.example.org/authors/mark-adler)",
            {"- Compresses each chunk with`deflate()`:\n  1. until the input is used up,\n  2. "
             "then "
             "flushes with`Z_FINISH`.",
             "> We hope this helps explain some of the intricacies of*zlib*.",
             "see alsothe topandshare."},
            {"Compression Blog", "cookies", "Archive", "Posts", "Related", "Tweet", "Subscribe",
             "analytics", "PageView", note}},
           {"spa-shell.html",
            "# foreach — CMake command reference\n\nEvaluate a group of commands for each value in "
            "a "
            "list.\n\ncanonical: https://docs.example.org/command/foreach\n\n## Embedded page "
            "data\n\nEvaluate a group of commands for each value in a list\n\n",
            {"The scope of <loop_var> is restricted to the loop scope.",
             "\n\nYou need to enable JavaScript to run this app."},
            {"0123456789abcdef", "Loading", "/cmake/help/latest", note}},
       }) {
    std::string html = fixture(c.file);
    ASSERT_FALSE(html.empty()) << c.file;
    // A base other than kBase, so relative links resolve under /a/ as the expected texts show.
    std::string got = HTMLToMarkdown(html, "https://docs.example.org/a/b.html");
    EXPECT_TRUE(base::IsValidUTF8(got)) << c.file;
    EXPECT_EQ(got.substr(0, c.start.size()), c.start) << c.file;
    for (const auto& want : c.contains) {
      EXPECT_NE(got.find(want), std::string::npos) << c.file << " lacks: " << want;
    }
    for (const auto& bad : c.absent) {
      EXPECT_EQ(got.find(bad), std::string::npos) << c.file << " has: " << bad;
    }
  }
}

// CRLF becomes LF, leading blank lines go, runs of three or more newlines shrink to two, and a
// trailing U+3000 space is trimmed; a line holding a space is not blank here, so "c \n \n\n\nd"
// becomes "c \n \n\nd".
TEST(TidyMarkdown, Cases) {
  EXPECT_EQ(TidyMarkdown("\r\n\r\na\r\n\r\n\r\n\r\nb\n\n\n\n\nc \n \n\n\nd\u3000"),
            "a\n\nb\n\nc \n \n\nd");
}

// Hrefs are trimmed, relative and protocol-relative ones resolve against kBase, and http and https
// pass through; fragments, javascript in any letter case, other schemes, malformed URLs and empty
// hrefs give an empty string.
TEST(AbsURL, Cases) {
  struct Case {
    std::string href, want;
  };
  for (const auto& c : std::vector<Case>{
           {"  /x  ", "https://docs.example.org/x"},
           {"sub/y?z=1", "https://docs.example.org/guide/sub/y?z=1"},
           {"//cdn.example.net/a", "https://cdn.example.net/a"},
           {"http://other.example/", "http://other.example/"},
           {"#frag", ""},
           {"JavaScript:void(0)", ""},
           {"javascript:void(0)", ""},
           {"ftp://files.example/", ""},
           {"data:text/plain,hi", ""},
           {"http://[bad", ""},
           {"", ""},
       }) {
    EXPECT_EQ(AbsURL(kBase, c.href), c.want) << c.href;
  }
}

}  // namespace
}  // namespace tools
