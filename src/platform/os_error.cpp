#include "platform/os_error.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace platform {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

base::Error OSError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(ErrnoText(err));
  return base::Error(std::move(text), std::make_shared<ErrnoDetail>(err));
}

int ErrnoOf(const base::Error& err) {
  const auto* d = base::As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

}  // namespace platform
