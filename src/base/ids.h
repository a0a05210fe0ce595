// Random identifiers and digests.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A random (version 4) UUID in its canonical 36-character lower-case form.
std::string NewUUID();
// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// n cryptographically random bytes.
std::string RandomBytes(size_t n);

}  // namespace base
