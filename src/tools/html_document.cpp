#include "tools/html_document.h"

#include <gumbo.h>
#include <time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tools {

namespace {

// Live bytes the parser may hold. A real 512 KiB page needs about 10 MiB; a page built to make
// the parser reopen formatting elements again and again needs gigabytes.
constexpr size_t kParseMemoryLimit = 256u << 20;
// Thread CPU time one page may take to parse, all passes together. A real page takes
// milliseconds; 100,000 nested blocks take a minute (every start tag walks the open elements).
constexpr long kParseCPUMillis = 2000;
// Each noscript element found in an unexpected place costs one more parse; beyond this many the
// rest keep gumbo's reading.
constexpr int kMaxNoscriptPasses = 32;

long long threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Every allocation gumbo makes goes through here: it is counted against the budget and linked
// into a list, so a parse cut short, or a finished tree, is freed by walking the list rather
// than by gumbo's recursive destroy (which a deep tree would overflow).
struct Budget {
  struct Header {
    Header* prev;
    Header* next;
    size_t size;
    size_t pad;  // keeps the payload 16-byte aligned
  };

  std::jmp_buf jump;
  Header head{&head, &head, 0, 0};
  size_t live = 0;
  uint64_t calls = 0;
  long long cpuDeadline = 0;

  Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget() { freeAll(); }

  void freeAll() {
    Header* h = head.next;
    while (h != &head) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
    head.prev = head.next = &head;
    live = 0;
  }

  // Called from inside gumbo: leaving by longjmp skips only gumbo's C frames.
  static void* allocate(void* userdata, size_t size) {
    auto* b = static_cast<Budget*>(userdata);
    if ((++b->calls & 255) == 0 && threadCPUNanos() > b->cpuDeadline) std::longjmp(b->jump, 1);
    // The header and malloc's own bookkeeping count too: most of gumbo's allocations are small.
    size_t cost = size + sizeof(Header) + 16;
    if (size > kParseMemoryLimit || cost > kParseMemoryLimit - b->live) std::longjmp(b->jump, 1);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) std::longjmp(b->jump, 1);
    h->size = cost;
    h->next = &b->head;
    h->prev = b->head.prev;
    b->head.prev->next = h;
    b->head.prev = h;
    b->live += cost;
    return h + 1;
  }

  static void deallocate(void* userdata, void* p) {
    if (!p) return;
    auto* b = static_cast<Budget*>(userdata);
    Header* h = static_cast<Header*>(p) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    b->live -= h->size;
    std::free(h);
  }
};

// Kept free of objects with destructors: the budget may longjmp back into this frame.
GumboOutput* parseGuarded(Budget* b, const GumboOptions* opts, const char* data, size_t size) {
  if (setjmp(b->jump) != 0) return nullptr;
  return gumbo_parse_with_options(opts, data, size);
}

GumboOutput* parseOnce(Budget& b, const std::string& src) {
  b.freeAll();
  GumboOptions opts = kGumboDefaultOptions;
  opts.allocator = &Budget::allocate;
  opts.deallocator = &Budget::deallocate;
  opts.userdata = &b;
  // Recording an error copies the whole open-element stack: 40,000 unclosed <div> took 12 GB.
  opts.max_errors = 0;
  GumboOutput* out = parseGuarded(&b, &opts, src.data(), src.size());
  if (!out) b.freeAll();
  return out;
}

const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

bool isHTMLElement(const GumboNode* n, GumboTag tag) {
  return (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) &&
         n->v.element.tag == tag && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

struct NoscriptAt {
  size_t tagStart;  // offset of "<noscript" in the parsed source
  size_t tagLen;    // length of the start tag
  const GumboNode* node;
};

std::vector<NoscriptAt> noscriptsOf(const GumboOutput* out, const std::string& src) {
  std::vector<NoscriptAt> found;
  WalkHTML(out->document, [&](const GumboNode* n) {
    if (!isHTMLElement(n, GUMBO_TAG_NOSCRIPT)) return true;
    const auto& tag = n->v.element.original_tag;
    if (tag.data && tag.data >= src.data() && tag.data + tag.length <= src.data() + src.size()) {
      found.push_back({size_t(tag.data - src.data()), tag.length, n});
    }
    return true;
  });
  std::sort(found.begin(), found.end(),
            [](const NoscriptAt& a, const NoscriptAt& b) { return a.tagStart < b.tagStart; });
  return found;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Where raw text that began at from ends: at the next "</noscript" followed by white space, '/'
// or '>', or at the end of the input.
size_t rawTextEnd(const std::string& src, size_t from) {
  static constexpr std::string_view kEnd = "</noscript";
  for (size_t i = src.find('<', from); i != std::string::npos; i = src.find('<', i + 1)) {
    if (src.size() - i <= kEnd.size()) break;
    bool match = true;
    for (size_t k = 1; k < kEnd.size() && match; ++k) match = lowerASCII(src[i + k]) == kEnd[k];
    if (!match) continue;
    char next = src[i + kEnd.size()];
    if (next == '\t' || next == '\n' || next == '\f' || next == '\r' || next == ' ' ||
        next == '/' || next == '>') {
      return i;
    }
  }
  return src.size();
}

// Raw text as the input stream hands it on: CR LF and lone CR as LF, NUL and invalid bytes as
// U+FFFD.
std::string normaliseRawText(std::string_view raw) {
  std::string s = base::ValidUTF8(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Cut {
  size_t tagStart;  // in the source after cutting
  std::string raw;
};

// Cuts the content of the given noscript elements (in source order; any that starts inside an
// earlier one's raw text is not a start tag at all and is skipped) out of src.
std::string cutNoscripts(const std::string& src, const std::vector<NoscriptAt>& which,
                         std::vector<Cut>& cuts) {
  std::string out;
  out.reserve(src.size());
  size_t pos = 0;
  for (const auto& ns : which) {
    if (ns.tagStart < pos) continue;
    size_t contentStart = ns.tagStart + ns.tagLen;
    size_t end = rawTextEnd(src, contentStart);
    out.append(src, pos, contentStart - pos);
    cuts.push_back({out.size() - ns.tagLen, src.substr(contentStart, end - contentStart)});
    pos = end;
  }
  out.append(src, pos, std::string::npos);
  return out;
}

bool sameOffsets(const std::vector<NoscriptAt>& found, const std::vector<Cut>& cuts) {
  if (found.size() != cuts.size()) return false;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].tagStart != cuts[i].tagStart) return false;
  }
  return true;
}

}  // namespace

struct HTMLDocument::Impl {
  Budget budget;
  std::string source;  // what gumbo parsed; the tree points into it
  GumboOutput* out = nullptr;
  std::unordered_map<const GumboNode*, std::string> noscript;
};

HTMLDocument::HTMLDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTMLDocument::~HTMLDocument() = default;

const HTMLNode* HTMLDocument::Root() const { return impl_->out->document; }

const std::string* HTMLDocument::NoscriptText(const HTMLNode* n) const {
  auto it = impl_->noscript.find(n);
  return it == impl_->noscript.end() ? nullptr : &it->second;
}

std::unique_ptr<HTMLDocument> HTMLDocument::Parse(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  Budget& b = impl->budget;
  b.cpuDeadline = threadCPUNanos() + kParseCPUMillis * 1'000'000LL;
  const std::string original(html);

  impl->source = original;
  impl->out = parseOnce(b, impl->source);
  if (!impl->out) return nullptr;
  auto found = noscriptsOf(impl->out, impl->source);
  std::vector<Cut> cuts;

  if (!found.empty()) {
    // gumbo reads the document exactly as a scripting parser would up to the first noscript.
    // Cut the content of every noscript it found and parse again: when the second parse holds
    // noscript elements exactly where the cuts were and nowhere else, every cut was a real raw
    // text section (an empty noscript reads the same with scripting on or off).
    impl->source = cutNoscripts(original, found, cuts);
    impl->out = parseOnce(b, impl->source);
    if (!impl->out) return nullptr;
    found = noscriptsOf(impl->out, impl->source);
    if (!sameOffsets(found, cuts)) {
      // Markup inside a noscript changed how the rest reads. Go one element at a time: the
      // first noscript not yet cut is always a real one.
      cuts.clear();
      impl->source = original;
      for (int pass = 0;; ++pass) {
        impl->out = parseOnce(b, impl->source);
        if (!impl->out) return nullptr;
        found = noscriptsOf(impl->out, impl->source);
        auto next = std::find_if(found.begin(), found.end(), [&](const NoscriptAt& ns) {
          return std::none_of(cuts.begin(), cuts.end(),
                              [&](const Cut& c) { return c.tagStart == ns.tagStart; });
        });
        if (next == found.end() || pass == kMaxNoscriptPasses) break;
        std::vector<Cut> one;
        std::string src = cutNoscripts(impl->source, {*next}, one);
        cuts.push_back(std::move(one.front()));
        impl->source = std::move(src);
      }
    }
  }

  for (const auto& ns : found) {
    for (auto& c : cuts) {
      if (c.tagStart == ns.tagStart) {
        impl->noscript.emplace(ns.node, normaliseRawText(c.raw));
        break;
      }
    }
  }
  return std::unique_ptr<HTMLDocument>(new HTMLDocument(std::move(impl)));
}

void WalkHTML(const HTMLNode* root, const std::function<bool(const HTMLNode*)>& fn) {
  if (!root) return;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!fn(n)) continue;
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = kids->length; i > 0; --i) {
        stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
      }
    }
  }
}

std::string TextOf(const HTMLDocument& doc, const HTMLNode* n) {
  std::string out;
  WalkHTML(n, [&](const GumboNode* x) {
    switch (x->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += x->v.text.text;
        return false;
      case GUMBO_NODE_ELEMENT:
        if (const std::string* raw = doc.NoscriptText(x)) out += *raw;
        return true;
      default:
        return true;
    }
  });
  return out;
}

bool IsElement(const HTMLNode* n) {
  return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE);
}

std::string TagName(const HTMLNode* n) {
  if (!IsElement(n)) return {};
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  if (!piece.data) return {};
  gumbo_tag_from_original_text(&piece);
  return base::ToLowerASCII(std::string_view(piece.data, piece.length));
}

const char* Attr(const HTMLNode* n, const char* name) {
  if (!IsElement(n)) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

bool HasClass(const HTMLNode* n, std::string_view cls) {
  const char* attr = Attr(n, "class");
  if (!attr || cls.empty()) return false;
  std::string_view s = attr;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t len = base::DecodeRune(s, i, r);
    if (base::IsSpaceRune(r)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      len = base::DecodeRune(s, i, r);
      if (base::IsSpaceRune(r)) break;
      i += len;
    }
    if (s.substr(start, i - start) == cls) return true;
  }
  return false;
}

const HTMLNode* FindElement(const HTMLNode* n, std::string_view tag) {
  const HTMLNode* found = nullptr;
  GumboTag want = gumbo_tagn_enum(tag.data(), unsigned(tag.size()));
  WalkHTML(n, [&](const GumboNode* x) {
    if (found) return false;
    if (!IsElement(x)) return true;
    GumboTag t = x->v.element.tag;
    if (want != GUMBO_TAG_UNKNOWN ? t == want : (t == GUMBO_TAG_UNKNOWN && TagName(x) == tag)) {
      found = x;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace tools
