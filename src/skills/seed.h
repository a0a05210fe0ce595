// The seed skills the program carries: files under src/skills/seed, embedded at build time.
#pragma once

#include <span>
#include <string_view>

namespace skills {

struct SeedFile {
  std::string_view path;  // relative to src/skills/seed, with "/"
  std::string_view data;
};

// Sorted by path.
std::span<const SeedFile> SeedFiles();

}  // namespace skills
