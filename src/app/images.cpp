/*
 * Loads image files as base64 prompt attachments and checks a prompt's attachment list against the
 * count, type and size limits set in the header. LoadImageFile takes the media type only from the
 * file's leading signature bytes, never from its name. So each attachment it returns carries one
 * of the four types validatePromptImages accepts.
 */
#include "app/images.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/base64.h"
#include "base/text.h"

namespace app {

base::Status validatePromptImages(const std::vector<types::ImageAttachment>& images) {
  // No images is a valid prompt.
  if (images.empty()) return std::nullopt;
  if (images.size() > kMaxPromptImages) {
    return base::Error("too many images (max " + std::to_string(kMaxPromptImages) + ")");
  }
  for (size_t i = 0; i < images.size(); i++) {
    const auto& img = images[i];
    const std::string n = std::to_string(i + 1);
    std::string mt = base::ToLowerASCII(base::TrimSpace(img.MediaType));
    // A blank media type passes, and so does any type when the image comes by URL rather than by
    // data.
    if (!mt.empty() && mt != "image/png" && mt != "image/jpeg" && mt != "image/gif" &&
        mt != "image/webp" && img.URL.empty()) {
      return base::Error("image " + n + ": unsupported media type " + base::Quote(img.MediaType));
    }
    if (img.Data.empty() && img.URL.empty()) return base::Error("image " + n + ": empty");
    // Data holds base64 text, so three quarters of its length estimates the decoded bytes.
    // 12,000,000 characters give 9,000,000 bytes, which is above the 8,388,608 of 8 MiB, so the
    // image is refused.
    if (img.Data.size() * 3 / 4 > static_cast<size_t>(kMaxImageMiB) * 1024 * 1024) {
      return base::Error("image " + n + ": exceeds " + std::to_string(kMaxImageMiB) + " MiB");
    }
  }
  return std::nullopt;
}

base::Result<types::ImageAttachment> LoadImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("open image " + base::Quote(path) + ": cannot read file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string mt;
  if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) {
    mt = "image/png";
  } else if (bytes.rfind("\xff\xd8\xff", 0) == 0) {
    mt = "image/jpeg";
  } else if (bytes.rfind("GIF87a", 0) == 0 || bytes.rfind("GIF89a", 0) == 0) {
    mt = "image/gif";
  } else if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 &&
             bytes.compare(8, 4, "WEBP") == 0) {
    mt = "image/webp";
  } else {
    return base::Error("image " + base::Quote(path) + ": not a PNG, JPEG, GIF or WebP file");
  }
  types::ImageAttachment img;
  img.MediaType = mt;
  // The whole file is encoded, with no resizing; the size check happens later in
  // validatePromptImages.
  img.Data = base::Base64Encode(bytes);
  img.Detail = "auto";
  return img;
}

}  // namespace app
