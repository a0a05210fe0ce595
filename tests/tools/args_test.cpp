/*
 * Tests DecodeArgs, which fills typed fields from a JSON object text through a list of
 * key-to-field-pointer pairs. Each test decodes into a fresh Args, whose sentinel defaults show
 * which fields the decoder wrote. The cases cover keys matched regardless of letter case, nulls
 * and absent keys that leave fields alone, number and string conversion, and the exact error text
 * for each syntax error, non-object input and type mismatch.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tools {
namespace {

// The fields of an imaginary tool, with every kind of target.
struct Args {
  // Sentinel defaults: a field that still holds one after decoding was never written.
  std::string path = "unset";
  int64_t count = -1;
  double ratio = -1;
  bool recursive = false;
  std::vector<std::string> globs{"unset"};
  // A default-constructed JsonValue is null, which AbsentAndNullLeaveFields checks with IsNull.
  base::JsonValue schema;

  // The pointer type of each entry decides which JSON type the key accepts and which type name
  // ("string", "integer", "number", "boolean", "array") a mismatch error names.
  base::Status Decode(std::string_view text) {
    return DecodeArgs(text, {{"path", &path},
                             {"count", &count},
                             {"ratio", &ratio},
                             {"recursive", &recursive},
                             {"globs", &globs},
                             {"schema", &schema}});
  }
};

// Keys match regardless of case, a null inside a string array becomes an empty string, a JsonValue
// field keeps nested JSON as given, and unknown keys are skipped however deep they go.
TEST(DecodeArgs, FillsFieldsLeniently) {
  Args a;
  auto err = a.Decode(R"({"PATH":"src/a.cpp","Count":3,"ratio":0.25,"recursive":true,
                          "globs":["*.h",null],"schema":{"b":[1]},"unknown":{"deep":[1,2]}})");
  // A null error means success; the message is only dereferenced when the assertion fails.
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(a.path, "src/a.cpp");
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(a.ratio, 0.25);
  EXPECT_TRUE(a.recursive);
  EXPECT_EQ(a.globs, (std::vector<std::string>{"*.h", ""}));
  EXPECT_EQ(base::Dump(*a.schema), R"({"b":[1]})");
}

// A top-level null counts like an empty object, and whitespace around the object is accepted;
// every variant leaves all fields at their defaults.
TEST(DecodeArgs, AbsentAndNullLeaveFields) {
  for (const char* text :
       {"{}", R"({"path":null,"count":null,"globs":null,"schema":null})", "null", " \n{ } \t"}) {
    Args a;
    auto err = a.Decode(text);
    ASSERT_FALSE(err) << text << ": " << err->Message();
    EXPECT_EQ(a.path, "unset") << text;
    EXPECT_EQ(a.count, -1) << text;
    EXPECT_EQ(a.globs, std::vector<std::string>{"unset"}) << text;
    EXPECT_TRUE(a.schema.IsNull()) << text;
  }
}

TEST(DecodeArgs, NumbersAndText) {
  Args a;
  ASSERT_FALSE(a.Decode(R"({"count":40.0,"ratio":7,"path":"a\u00e9\n"})"));
  EXPECT_EQ(a.count, 40);
  EXPECT_EQ(a.ratio, 7);
  EXPECT_EQ(a.path, "a\xc3\xa9\n");
  // Invalid UTF-8 inside a string is replaced, not refused.
  ASSERT_FALSE(a.Decode("{\"path\":\"a\xff\"}"));
  // The stray 0xFF byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(a.path, "a\xef\xbf\xbd");
}

TEST(DecodeArgs, Failures) {
  struct Case {
    std::string text, want;
  };
  // Numbers that do not fit int64 or have a fraction are echoed in the error, with 1e30 printed as
  // 1e+30. A leading zero ends the number, so 01 fails at the 1 as if a full value had been read.
  // The 20000 brackets must hit the depth limit.
  const std::vector<Case> cases{
      // Text that is no JSON.
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"path":"a)", "unexpected end of JSON input"},
      {R"({"path":)", "unexpected end of JSON input"},
      {R"({path:"a"})", "invalid character 'p' looking for beginning of object key string"},
      {R"({"path" "a"})", "invalid character '\"' after object key"},
      {R"({"path":"a" "count":1})", "invalid character '\"' after object key:value pair"},
      {R"({"path":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"globs":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"globs":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"recursive":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"path":'a'})", "invalid character '\\'' looking for beginning of value"},
      {"{\"path\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"path":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"path":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"count":-x})", "invalid character 'x' in numeric literal"},
      {R"({"count":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"count":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"count":01})", "invalid character '1' after object key:value pair"},
      {R"({} {})", "invalid character '{' after top-level value"},
      {std::string(20000, '['), "exceeded max depth"},
      // JSON that is no object.
      {R"(["a"])", "json: cannot unmarshal array into arguments of type object"},
      {R"("read a.txt")", "json: cannot unmarshal string into arguments of type object"},
      {"42", "json: cannot unmarshal number into arguments of type object"},
      // Values of the wrong type.
      {R"({"path":5})", R"(json: cannot unmarshal number into field "path" of type string)"},
      {R"({"path":["a"]})", R"(json: cannot unmarshal array into field "path" of type string)"},
      {R"({"count":"3"})", R"(json: cannot unmarshal string into field "count" of type integer)"},
      {R"({"count":2.5})",
       R"(json: cannot unmarshal number 2.5 into field "count" of type integer)"},
      {R"({"count":18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into field "count" of type integer)"},
      {R"({"count":1e30})",
       R"(json: cannot unmarshal number 1e+30 into field "count" of type integer)"},
      {R"({"ratio":"0.5"})", R"(json: cannot unmarshal string into field "ratio" of type number)"},
      {R"({"recursive":"true"})",
       R"(json: cannot unmarshal string into field "recursive" of type boolean)"},
      {R"({"recursive":1})",
       R"(json: cannot unmarshal number into field "recursive" of type boolean)"},
      {R"({"globs":"*.h"})", R"(json: cannot unmarshal string into field "globs" of type array)"},
      {R"({"globs":["a",{}]})",
       R"(json: cannot unmarshal object into field "globs[1]" of type string)"},
  };
  for (const auto& c : cases) {
    Args a;
    auto err = a.Decode(c.text);
    ASSERT_TRUE(err) << c.text;
    // Every message carries the "parse args: " prefix; only 80 characters of the input go into a
    // failure, which keeps the bracket case readable.
    EXPECT_EQ(err->Message(), "parse args: " + c.want) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace tools
