// Per-user protection of small secrets at rest: AES-256-GCM under a random 32-byte key that lives
// outside the data directory, in a folder and file only the user can reach. A settings file copied
// to another machine or read by another account therefore carries keys nobody there can open.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Where the key lives: $XDG_STATE_HOME/tvk/secret.key when that variable holds an absolute path,
// else ~/.local/state/tvk/secret.key.
base::Result<std::string> SecretKeyPath();

// Seals plain under the user's key, creating the key on first use. The result is binary: a version
// byte, the 12-byte nonce, the ciphertext and the 16-byte tag.
base::Result<std::string> SealSecret(std::string_view plain);

// Opens what SealSecret made. Never creates a key: with no key file, or a different one, nothing
// sealed elsewhere could be opened anyway.
base::Result<std::string> OpenSecret(std::string_view sealed);

}  // namespace platform
