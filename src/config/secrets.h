// API keys at rest: every key in the settings file is stored protected under the current user's
// secret key (platform/secret_box.h); plain keys typed into the file by hand are accepted on
// reading and protected on the next save.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// The stored form is this marker followed by the standard base64 (with padding) of the sealed
// bytes. Settings files are meant to move between builds, so the marker stays the one every build
// writes.
inline constexpr std::string_view kSecretMarker = "dpapi:v1:";

// The empty text and an already protected value come back unchanged.
base::Result<std::string> protectSecret(std::string_view plain);
// A text without the marker is a plain value and comes back unchanged; the marker alone is the
// empty text.
base::Result<std::string> unprotectSecret(std::string_view stored);

// Protect / unprotect the top-level key and every profile key in place; both stop at the first
// failure.
base::Status encryptSecrets(Config& cfg);
base::Status decryptSecrets(Config& cfg);

}  // namespace config
