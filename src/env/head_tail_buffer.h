// Bounded capture of one output stream: the first bytes and the most recent bytes are kept,
// everything between is counted and dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace env {

class HeadTailBuffer {
 public:
  static constexpr size_t kHeadLimit = 13107;
  static constexpr size_t kTailLimit = 52429;  // head and tail together: 65536

  void Write(std::string_view data);
  // Everything written, or the head, a note with the number of dropped bytes, and the tail.
  std::string String() const;
  bool Truncated() const { return truncated_; }
  uint64_t Total() const { return total_; }

 private:
  std::string head_;
  std::string tail_;  // a ring would save copies; appends are rare enough after the head fills
  uint64_t total_ = 0;
  bool truncated_ = false;
};

// The shell tool's text: standard output as it is, then "[stderr]\n" and the trimmed standard
// error when there is any, then a note when either stream was cut.
std::string FormatBashOutput(const HeadTailBuffer& out, const HeadTailBuffer& err);

}  // namespace env
