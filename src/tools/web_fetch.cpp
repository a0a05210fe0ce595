/*
 * Runs the web_fetch tool. Execute reads and trims the "url" argument, parses it and checks it
 * with the client's URL guard. It then issues one GET with the download cap and the tool's own
 * timeout. The body becomes Markdown when the Content-Type names HTML or XHTML, and valid UTF-8
 * text otherwise. That text is capped in runes and put below a header block with the final URL,
 * status and content type. Any exception from this work comes back as an error prefixed
 * "web_fetch: ".
 */
#include "tools/web_fetch.h"

#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "tools/args.h"
#include "tools/html_markdown.h"

namespace tools {

namespace {

using base::Json;

// HTML becomes Markdown; any other body is passed on as it came (no character-set conversion;
// bytes that are not UTF-8 become U+FFFD, as they would in the JSON the model receives).
std::string decodeWebBody(const std::string& body, const std::string& contentType,
                          const std::string& finalURL) {
  // Lowercased and matched as a substring, so parameters after the media type do no harm:
  // "Text/HTML; charset=utf-8" still takes the Markdown path.
  std::string ct = base::ToLowerASCII(contentType);
  if (ct.find("text/html") != std::string::npos ||
      ct.find("application/xhtml") != std::string::npos) {
    // The final URL after redirects, so relative links in the page resolve against where the fetch
    // ended.
    return HTMLToMarkdown(body, finalURL);
  }
  return base::ValidUTF8(body);
}

class WebFetchTool : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions opts) : opts_(std::move(opts)) {}

  types::ToolDefinition Definition() const override {
    Json params{
        {"type", "object"},
        {"properties",
         Json{{"url", Json{{"type", "string"}, {"description", "Absolute http or https URL"}}}}},
        {"required", Json::array({"url"})}};
    return types::ToolDefinition{
        "web_fetch",
        "Fetch a public http(s) URL as truncated Markdown. Strips chrome; on thin/SPA/animated "
        "pages falls back to meta/JSON-LD/embedded data. Prefer content/docs URLs over marketing "
        "homepages. Localhost/private blocked.",
        base::JsonValue(std::move(params))};
  }

  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    try {
      return run(ctx, args);
    } catch (const std::exception& e) {
      return base::Error(std::string("web_fetch: ") + e.what());
    }
  }

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::string& args) {
    std::string rawURL;
    TRY_VOID(DecodeArgs(args, {{"url", &rawURL}}));
    rawURL = base::TrimSpace(rawURL);
    if (rawURL.empty()) return base::Error("url is required");
    auto parsed = ParseURL(rawURL);
    if (!parsed.ok()) return base::Wrap("invalid url", parsed.error());
    // An injected client wins; otherwise the process-wide one is used.
    auto client = opts_.client ? opts_.client : WebClient::Shared();
    // A blocked or unresolvable host fails here with the guard's own message, before any
    // connection; Get applies the guard again to each redirect target.
    TRY_VOID(client->ValidateURL(ctx, &*parsed));

    WebGetOptions get;
    get.bodyLimit = kWebFetchDownloadCap;
    get.timeout = opts_.timeout;
    get.timeoutText = "web_fetch timed out";
    auto resp = client->Get(ctx, *parsed, BrowserHeaders(), get);
    if (!resp.ok()) return base::Wrap("fetch", resp.error());
    // A body that broke off mid-read fails the whole call, even though a status and part of the
    // body arrived.
    if (resp->readError) return base::Wrap("read body", *resp->readError);

    std::string text = decodeWebBody(resp->body, resp->contentType, resp->url);
    // The cap counts runes, not bytes; text of exactly kWebFetchTextCap runes is kept whole with
    // no marker.
    if (base::CountRunes(text) > kWebFetchTextCap) {
      text = base::FirstRunes(text, kWebFetchTextCap) + "\n\n[text truncated]";
    }
    std::string out = "url: " + resp->url + "\nstatus: " + std::to_string(resp->status) +
                      "\ncontent-type: " + resp->contentType + "\n\n" + text;
    // The status is reported but not checked: an error page comes back as text like any other,
    // with its code in the status line.
    if (resp->truncated) out += "\n\n[download truncated]";
    return out;
  }

  WebFetchOptions opts_;
};

}  // namespace

std::shared_ptr<Tool> NewWebFetchTool(WebFetchOptions opts) {
  return std::make_shared<WebFetchTool>(std::move(opts));
}

}  // namespace tools
