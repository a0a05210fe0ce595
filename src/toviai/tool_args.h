// Streamed tool-call argument text into argument maps, tolerating truncation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_value.h"

namespace toviai {

inline constexpr const char* kIncompleteArgsKey = "__tvk_incomplete_args";

// Empty text and null give an empty object; anything but a JSON object is an error.
base::Result<base::JsonValue> ParseToolArgumentsJSON(std::string_view text);
// Never fails: undecodable text becomes the incomplete-arguments marker map.
base::JsonValue FinalizeToolCallArguments(std::string_view text);
// The marker map for arguments known to be cut off, whatever their text parses as.
base::JsonValue IncompleteArgumentsMarker(std::string_view text);
// The message for the model and true when text holds the marker.
std::pair<std::string, bool> IncompleteToolArgs(std::string_view text);
// A tolerant look at a string field of possibly truncated JSON.
std::string peekJSONStringField(std::string_view text, std::string_view field);

}  // namespace toviai
