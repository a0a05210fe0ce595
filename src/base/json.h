// JSON helpers. Include only from .cpp files: it brings in the whole JSON library.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace base {

using Json = nlohmann::json;           // maps with sorted keys
using OJson = nlohmann::ordered_json;  // records in declaration order

// Serialises without ever throwing: invalid UTF-8 is replaced, integral doubles lose their ".0".
std::string Dump(const Json& v, int indent = -1);
std::string Dump(const OJson& v, int indent = -1);

// Parses without throwing.
Result<Json> ParseJson(std::string_view text);
Result<OJson> ParseOrderedJson(std::string_view text);

// Lenient reading: key names match regardless of case (an exact match wins) and null is absent.
const Json* Find(const Json& obj, std::string_view key);
const OJson* Find(const OJson& obj, std::string_view key);

// Typed lookups: absent, null or of another type gives the fallback.
std::string GetString(const Json& obj, std::string_view key, std::string fallback = "");
int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback = 0);
double GetDouble(const Json& obj, std::string_view key, double fallback = 0);
bool GetBool(const Json& obj, std::string_view key, bool fallback = false);

// Writing helpers for records: the key is left out when the value is empty/zero/false.
void SetNonEmpty(OJson& obj, const char* key, const std::string& v);
void SetNonZero(OJson& obj, const char* key, int64_t v);
void SetTrue(OJson& obj, const char* key, bool v);

// Converts between the two JSON flavours (ordered keeps its order; sorted sorts).
Json ToSorted(const OJson& v);
OJson ToOrdered(const Json& v);

}  // namespace base
