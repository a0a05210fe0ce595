/*
 * Formats each message as a timestamp, a level and the text, then writes it to standard error as
 * one line under a process-wide mutex.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/timeutil.h"

namespace base {

namespace {

void write(const char* level, std::string_view text) {
  static std::mutex mu;
  // The line is built before locking, so only the write and flush are serialised, and a single
  // fwrite keeps concurrent lines from interleaving.
  std::string line = FormatRFC3339(Now()) + " " + level + " ";
  line.append(text);
  line.push_back('\n');
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogError(std::string_view text) { write("ERROR", text); }
void LogWarning(std::string_view text) { write("WARNING", text); }
void LogInfo(std::string_view text) { write("INFO", text); }

}  // namespace base
