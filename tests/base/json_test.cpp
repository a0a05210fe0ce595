/*
 * Tests the JSON helpers. Dump writes integral doubles without a fraction, sorts the keys of Json
 * objects, keeps the insertion order of OJson, and turns invalid UTF-8 into U+FFFD. The Get and
 * Find readers match keys case-insensitively, prefer an exact match, treat null as absent, and
 * fall back on wrong types. ParseJson returns errors as values. The Set helpers skip empty, zero
 * and false. ToSorted and ToOrdered convert between the two object kinds, and JsonValue is a
 * copyable handle whose copies share one value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

using base::Json;
using base::OJson;

TEST(Json, DumpNumbersAndInvalidUTF8) {
  struct Case {
    Json in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Json(5.0), "5"},
           {Json(-3.0), "-3"},
           {Json(0.5), "0.5"},
           {Json(0.1), "0.1"},
           {Json::parse(R"({"b":[1.0,2.5],"a":{"x":100.0}})"), R"({"a":{"x":100},"b":[1,2.5]})"},
           {Json(std::string("ok\xff")), "\"ok\xEF\xBF\xBD\""},
           {Json(std::string("\xe4\xb8")), "\"\xEF\xBF\xBD\""},  // a cut sequence: one U+FFFD
       }) {
    EXPECT_EQ(base::Dump(c.in), c.want);
  }
  OJson rec = OJson::object();
  rec["z"] = 1;
  rec["a"] = 2.0;
  EXPECT_EQ(base::Dump(rec), R"({"z":1,"a":2})");  // declaration order kept
}

TEST(Json, LenientReading) {
  // "path" finds "Path" and "count" finds "Count". 3.0 is integral, so GetInt accepts it, while
  // 2.5 is not.
  auto j = *base::ParseJson(R"({"Path":"a.txt","path2":null,"Count":3.0,"frac":2.5,"flag":"yes",
                               "exact":1,"EXACT":2})");
  EXPECT_EQ(base::GetString(j, "path"), "a.txt");
  EXPECT_EQ(base::Find(j, "path2"), nullptr);  // null is absent
  EXPECT_EQ(base::GetInt(j, "count"), 3);
  EXPECT_EQ(base::GetInt(j, "frac", -1), -1);  // not integral: fallback
  EXPECT_EQ(base::GetDouble(j, "frac"), 2.5);
  EXPECT_FALSE(base::GetBool(j, "flag"));  // wrong type skipped
  // "exact" and "EXACT" are both present, and the exact spelling wins over the case-insensitive
  // match.
  EXPECT_EQ(base::GetInt(j, "exact"), 1);  // exact match wins
  EXPECT_EQ(base::GetString(j, "missing", "dflt"), "dflt");
}

TEST(Json, ParseErrorsAreValues) {
  // Each input returns a failed Result rather than throwing.
  for (const char* bad : {"", "{", "[1,", "nul", "{\"a\":}"}) {
    auto r = base::ParseJson(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_TRUE(base::ParseOrderedJson(R"({"b":1,"a":2})").ok());
}

TEST(Json, SetHelpersOmitEmpty) {
  OJson o = OJson::object();
  base::SetNonEmpty(o, "a", "");
  base::SetNonEmpty(o, "b", "x");
  base::SetNonZero(o, "c", 0);
  base::SetNonZero(o, "d", 7);
  base::SetTrue(o, "e", false);
  base::SetTrue(o, "f", true);
  EXPECT_EQ(base::Dump(o), R"({"b":"x","d":7,"f":true})");
}

TEST(Json, OrderedSortedConversion) {
  auto o = *base::ParseOrderedJson(R"({"b":{"y":1,"x":[true,null,"s",1.5]},"a":-2})");
  // Sorting reaches the nested object b. The array's order and its mixed values stay as they were.
  EXPECT_EQ(base::Dump(base::ToSorted(o)), R"({"a":-2,"b":{"x":[true,null,"s",1.5],"y":1}})");
  EXPECT_EQ(base::Dump(base::ToOrdered(base::ToSorted(o))), R"({"a":-2,"b":{"x":[true,null,"s",1.5],"y":1}})");
}

TEST(JsonValue, SharedAndEmpty) {
  base::JsonValue null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(null.Empty());
  // An object with no members counts as Empty, just like null.
  base::JsonValue obj(Json::object());
  EXPECT_TRUE(obj.Empty());
  base::JsonValue full(Json{{"a", 1}});
  EXPECT_FALSE(full.Empty());
  // The copy shares the value rather than duplicating it: SameAs is true.
  base::JsonValue copy = full;
  EXPECT_TRUE(copy.SameAs(full));
  EXPECT_EQ((*copy)["a"], 1);
}

}  // namespace
