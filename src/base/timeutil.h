// Durations rendered like "2m0s"; times as RFC 3339 UTC with up to nine fractional digits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Time Now();

// "1h2m3.5s", "2m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "2006-01-02T15:04:05.123456789Z" in UTC, trailing fractional zeros dropped.
std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset and any number of fractional digits (nanoseconds kept).
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace base
