// The argument decoder every tool uses: one JSON object onto the tool's own fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace tools {

// Where one JSON key of the arguments goes. Keys match regardless of letter case; unknown keys
// are ignored; absent keys and null leave the field as it was.
struct ArgField {
  using Target = std::variant<std::string*, int64_t*, double*, bool*, std::vector<std::string>*,
                              base::JsonValue*>;
  std::string_view key;
  Target target;
};

// Decodes args (a JSON object) into the fields. Any failure (empty text, not an object, a value
// of the wrong type, a fraction for an integer) is "parse args: <decoder message>", worded like
// Go's encoding/json ("unexpected end of JSON input"). A bare null decodes to nothing, as there.
// Fields are filled in the order given; on failure the fields before the bad one are already set.
base::Status DecodeArgs(std::string_view args, std::initializer_list<ArgField> fields);

}  // namespace tools
