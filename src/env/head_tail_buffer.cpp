/*
 * Write fills the head first, then keeps only the last kTailLimit bytes of what follows, and
 * counts every byte in total_. String joins head and tail with a note of how many bytes are
 * missing between them, and FormatBashOutput combines the output and error buffers.
 */
#include "env/head_tail_buffer.h"

#include "base/text.h"

namespace env {

void HeadTailBuffer::Write(std::string_view data) {
  if (data.empty()) return;
  total_ += data.size();
  if (head_.size() < kHeadLimit) {
    size_t n = std::min(kHeadLimit - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (!data.empty()) {
    if (data.size() >= kTailLimit) {
      // A chunk at least as long as the tail replaces it outright, since nothing older could
      // survive.
      tail_.assign(data.substr(data.size() - kTailLimit));
    } else {
      tail_.append(data);
      if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
    }
  }
  // Set once more has arrived than head and tail can hold: 13107 + 52430 bytes in total leave one
  // byte dropped.
  if (total_ > kHeadLimit + kTailLimit) truncated_ = true;
}

std::string HeadTailBuffer::String() const {
  if (!truncated_) return head_ + tail_;
  std::string out = head_;
  // The note starts on its own line even when the head ends mid-line.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  uint64_t held = head_.size() + tail_.size();
  uint64_t dropped = total_ > held ? total_ - held : 0;
  out += "\n...[" + std::to_string(dropped) + " bytes truncated]...\n\n";
  out += tail_;
  return out;
}

std::string FormatBashOutput(const HeadTailBuffer& out, const HeadTailBuffer& err) {
  std::string text = out.String();
  std::string errText = base::TrimSpace(err.String());
  if (!errText.empty()) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += "[stderr]\n" + errText;
  }
  if (!out.Truncated() && !err.Truncated()) return text;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += "[output middle-truncated to ~65536 bytes per stream (head+tail)]";
  return text;
}

}  // namespace env
