/*
 * Opens links and local files with the desktop's default handler through GIO, after parsing each
 * URI with GLib and allowing only certain schemes: http, https and mailto for links, and file for
 * files. Every failure, whether from parsing, a refused scheme or a launch with no handler,
 * returns an error text prefixed with what was being opened.
 */
#include <gio/gio.h>

#include "base/text.h"
#include "shell/host.h"

namespace shell {

namespace {

base::Status launchDefault(const std::string& uri, const std::string& what) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // GIO may fail without setting an error, hence the fallback text; the error is cleared after
    // its message is copied.
    std::string text = err ? err->message : "no handler";
    g_clear_error(&err);
    return base::Error(what + ": " + text);
  }
  return std::nullopt;
}

std::string schemeOf(const std::string& uri, std::string& problem) {
  GError* err = nullptr;
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, &err);
  if (!parsed) {
    problem = err ? err->message : "invalid";
    g_clear_error(&err);
    return "";
  }
  std::string scheme = base::ToLowerASCII(g_uri_get_scheme(parsed));
  g_uri_unref(parsed);
  return scheme;
}

}  // namespace

// The Host default, used by every shell that does not override it.
base::Status Host::OpenFileURL(const std::string& uri) { return OpenExternalFileURI(uri); }

base::Status OpenExternalFileURI(const std::string& uri) {
  std::string problem;
  std::string scheme = schemeOf(uri, problem);
  if (!problem.empty()) return base::Error("open file: " + problem);
  if (scheme != "file") return base::Error("open file: only file URLs are opened");
  return launchDefault(uri, "open file");
}

base::Status OpenExternalURI(const std::string& uri) {
  GError* err = nullptr;
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, &err);
  if (!parsed) {
    std::string text = err ? err->message : "invalid";
    g_clear_error(&err);
    return base::Error("open url: " + text);
  }
  std::string scheme = base::ToLowerASCII(g_uri_get_scheme(parsed));
  g_uri_unref(parsed);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return base::Error("open url: only http, https and mailto links are opened");
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no handler";
    g_clear_error(&err);
    return base::Error("open url: " + text);
  }
  return std::nullopt;
}

}  // namespace shell
