// Checks of the images attached to a prompt.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "types/types.h"

namespace app {

inline constexpr int kMaxPromptImages = 6;
inline constexpr int kMaxImageMiB = 8;

// "too many images (max %d)", "image %d: unsupported media type %q", "image %d: empty",
// "image %d: exceeds %d MiB".
base::Status validatePromptImages(const std::vector<types::ImageAttachment>& images);

// Reads an image file into an attachment (media type from its first bytes).
base::Result<types::ImageAttachment> LoadImageFile(const std::string& path);

}  // namespace app
