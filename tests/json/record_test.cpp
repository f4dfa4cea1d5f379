// The reading and writing rules that every record of the Manager follows.
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using manager::json::Json;
using manager::json::Rule;
using manager::json::Write;

// A record nested inside Sample: `id` carries no rule, so it must be present and not null, while
// `note` may be missing or null and then reads as none.
struct Inner {
  std::string id;
  std::optional<std::string> note;
};

// One field of every rule and every type the records use.
struct Sample {
  std::string name;                     // required
  std::optional<std::string> cover;     // optional
  std::int64_t count = 7;               // default 7
  std::uint64_t size = 0;               // required unsigned
  double rating = 0.0;                  // default 0
  std::vector<std::string> tags;        // default empty
  std::optional<Inner> inner;           // optional record
  std::optional<bool> flag;             // optional, default none
  std::optional<std::int64_t> ends_at;  // optional, default none, left out when none
};

}  // namespace

// The tuple order is the order the array form is read in and the order the writer emits, so
// `["i","n"]` fills `id` then `note`.
template <>
struct manager::json::Record<Inner> {
  static constexpr auto fields = std::tuple{
      field("id", &Inner::id),
      field("note", &Inner::note, Rule::OptionalDefaultNone),
  };
};

// Each `field` pairs a JSON key with a member and a rule. In the object form keys may come in any
// order. In the array form values follow this tuple, and the array cases below show it may stop
// after `inner` but not before it, and only the OptionalDefaultNone fields after it may be cut
// off.
template <>
struct manager::json::Record<Sample> {
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name),
      field("cover", &Sample::cover, Rule::Optional),
      field("count", &Sample::count, Rule::Default),
      field("size", &Sample::size),
      field("rating", &Sample::rating, Rule::Default),
      field("tags", &Sample::tags, Rule::Default),
      field("inner", &Sample::inner, Rule::Optional),
      field("flag", &Sample::flag, Rule::OptionalDefaultNone),
      field("ends_at", &Sample::ends_at, Rule::OptionalDefaultNone, Write::OmitWhenNone),
  };
};

namespace {

using manager::json::read_text;

// One reading case: a label printed on failure, the input text, and whether `read_text<Sample>`
// must succeed.
struct ReadCase {
  const char* what;
  std::string_view text;
  bool ok;
};

using namespace std::string_view_literals;

// A record's fields among `width` other members ("k0", "k1", ...), left open for a last member.
std::string wide_record(std::size_t width) {
  // The open object starts with the two required fields, so `wide_record(2)` is
  // `{"name":"a","size":1,"k0":0,"k1":1`. Callers append `}` or one more member, such as a late
  // duplicate.
  std::string text = R"({"name":"a","size":1)";
  for (std::size_t i = 0; i < width; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return text;
}

// Wide enough to reach the way a wide object is searched for a repeated key, unlike the widths 3
// and 17 used in the order test below.
constexpr std::size_t kWide = 200000;

TEST(RecordReading, AcceptsAndRefusesByTheRules) {
  // The cases hold `string_view`s, so these texts must outlive the array; `static` keeps them
  // alive and builds each 200000-member text once per process.
  static const std::string wide = wide_record(kWide) + "}";
  // The repeated `k0` comes 200000 members after the first one, so a duplicate check that only
  // looks at recent keys would miss it.
  static const std::string wide_late_duplicate = wide_record(kWide) + R"(,"k0":0})";
  static const std::string wide_late_duplicate_field = wide_record(kWide) + R"(,"name":"b"})";
  // In the object form unknown keys are skipped at any depth, and null gives none only for
  // Optional rules. A Default field refuses null, a repeated key is refused at every level, and
  // only white space may follow the value. An unsigned field accepts plain digits only, so `1.0`
  // and `1e3` fail.
  const ReadCase cases[] = {
      {"object with required fields only", R"({"name":"a","size":1})", true},
      {"unknown keys are skipped, even nested", R"({"name":"a","size":1,"x":{"y":[1,2]},"inner":{"id":"i","z":0}})",
       true},
      {"optional null is none", R"({"name":"a","size":1,"cover":null,"inner":null,"flag":null})", true},
      {"whitespace around the value", " \n\t{\"name\":\"a\",\"size\":1} \r\n", true},
      {"required missing", R"({"size":1})", false},
      {"required null", R"({"name":null,"size":1})", false},
      {"default refuses null", R"({"name":"a","size":1,"count":null})", false},
      {"duplicate key", R"({"name":"a","size":1,"name":"b"})", false},
      {"duplicate key nested", R"({"name":"a","size":1,"inner":{"id":"x","id":"y"}})", false},
      {"duplicate key in an unknown value", R"({"name":"a","size":1,"x":{"k":1,"k":2}})", false},
      {"same key in sibling objects is fine", R"({"name":"a","size":1,"x":[{"k":1},{"k":2}]})", true},
      {"a wide object", wide, true},
      {"a late duplicate in a wide object", wide_late_duplicate, false},
      {"a late duplicate of a field in a wide object", wide_late_duplicate_field, false},
      {"trailing text", R"({"name":"a","size":1} x)", false},
      {"second value", R"({"name":"a","size":1} {})", false},
      {"trailing comma", R"({"name":"a","size":1,})", false},
      // A NUL is no white space: the bytes after it are not ignored.
      {"a NUL and bytes after the value", "{\"name\":\"a\",\"size\":1}\0GARBAGE"sv, false},
      {"a NUL after the value", "{\"name\":\"a\",\"size\":1}\0"sv, false},
      {"a NUL inside trailing white space", "{\"name\":\"a\",\"size\":1} \0 \n"sv, false},
      {"a NUL before the value", "\0{\"name\":\"a\",\"size\":1}"sv, false},
      // An editor may save a byte-order mark first.
      {"a leading byte-order mark", "\xef\xbb\xbf{\"name\":\"a\",\"size\":1}", true},
      {"a byte-order mark and a NUL after the value", "\xef\xbb\xbf{\"name\":\"a\",\"size\":1}\0x"sv, false},
      {"unsigned refuses negative", R"({"name":"a","size":-1})", false},
      {"unsigned refuses fraction", R"({"name":"a","size":1.5})", false},
      {"unsigned refuses exponent", R"({"name":"a","size":1e3})", false},
      {"unsigned refuses 1.0", R"({"name":"a","size":1.0})", false},
      {"unsigned beyond 64 bits", R"({"name":"a","size":18446744073709551616})", false},
      {"unsigned at the top of 64 bits", R"({"name":"a","size":18446744073709551615})", true},
      {"signed refuses fraction", R"({"name":"a","size":1,"count":1.5})", false},
      {"signed accepts negative", R"({"name":"a","size":1,"count":-5})", true},
      {"signed beyond its range", R"({"name":"a","size":1,"count":9223372036854775808})", false},
      {"float accepts integer", R"({"name":"a","size":1,"rating":4})", true},
      {"text refuses number", R"({"name":1,"size":1})", false},
      {"boolean refuses text", R"({"name":"a","size":1,"flag":"true"})", false},
      {"one bad list element fails all", R"({"name":"a","size":1,"tags":["x",2]})", false},
      {"bad nested value fails all", R"({"name":"a","size":1,"inner":{"id":3}})", false},
      {"not an object or array", R"("a")", false},
      {"invalid UTF-8 in text", "{\"name\":\"\xff\",\"size\":1}", false},
      // The array form: values in declared order.
      {"array with every field", R"(["a",null,1,2,3.5,["t"],["i"],true,9])", true},
      {"array stopping after a plain optional", R"(["a",null,1,2,0,[],null])", true},
      {"array stopping before a plain optional", R"(["a",null,1,2])", false},
      {"array needs its plain optional", R"(["a"])", false},
      {"array may end after a plain optional", R"(["a",null])", false},
      {"array with too many values", R"(["a",null,1,2,3.5,[],null,true,9,0])", false},
      {"array with a null for a default", R"(["a",null,null,2])", false},
  };
  // On failure the reader's error is appended, so a wrong refusal shows why it was refused.
  for (const auto& c : cases) {
    const auto r = read_text<Sample>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
  }
}

TEST(RecordReading, ObjectsKeepTheirOrderAndANameGivenTwiceIsRefusedWhateverItsValues) {
  using manager::json::parse;
  // Member order as written, at every width (a narrow object is searched differently).
  for (const std::size_t width : {std::size_t{3}, std::size_t{17}, kWide}) {
    // A parsed object holds `name`, `size` and the `width` extra members, hence `width + 2`;
    // iteration must give them back in the order written.
    const auto read = parse(wide_record(width) + "}");
    ASSERT_TRUE(read.ok()) << width;
    ASSERT_EQ(read->size(), width + 2);
    auto member = read->items().begin();
    EXPECT_EQ(member.key(), "name");
    EXPECT_EQ((++member).key(), "size");
    for (std::size_t i = 0; i < width; ++i) {
      ++member;
      ASSERT_EQ(member.key(), "k" + std::to_string(i));
      // Member `k<i>` was written with the value `i`, so both key and value must line up.
      ASSERT_EQ(member.value(), i);
    }
  }
  // The error names the repeated key whatever its two values are (scalar, array or object) and
  // however deep the object sits.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"a":1,"a":{"b":2}})", "duplicate field `a`"},
      {R"({"a":1,"a":[2]})", "duplicate field `a`"},
      {R"({"a":[1],"a":{"b":{"c":3}}})", "duplicate field `a`"},
      {R"({"a":{"b":1},"a":2})", "duplicate field `a`"},
      {R"({"x":{"a":1,"a":{"b":2,"b":3}}})", "duplicate field `a`"},
      {R"([{"a":1,"a":{"b":2}},{"c":1}])", "duplicate field `a`"},
      {wide_record(kWide) + R"(,"k0":{"b":2}})", "duplicate field `k0`"},
      {wide_record(kWide) + R"(,"k199999":[1]})", "duplicate field `k199999`"},
  };
  for (const auto& r : refused) {
    const auto read = parse(r.text);
    // Only the first 40 characters are shown, since some texts are more than a megabyte long.
    ASSERT_FALSE(read.ok()) << r.text.substr(0, 40);
    EXPECT_EQ(read.error(), r.error) << r.text.substr(0, 40);
  }
  // What comes first still wins: text that cannot be read after the name given twice.
  EXPECT_NE(parse(R"({"a":1,"a":{"b":2} x)").error(), "duplicate field `a`");
}

// Wraps `inner` in `levels` pairs of brackets: `nested(2, "1")` is `[[1]]`.
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(RecordReading, RefusesNestingPastTheLimitAsItReads) {
  using manager::json::kDepthLimit;
  using manager::json::parse;
  // A value copied or destroyed recurses once per level: these end the process unless the reader
  // refuses them before it builds them (a member after the deep value grows its object, which
  // copies the members before it).
  const std::size_t deep = 100'000;
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nested(kDepthLimit, "1"), true},
      {"arrays one past it", nested(kDepthLimit + 1, "1"), false},
      {"objects at the limit, the root one included",
       std::string(kDepthLimit - 1, '[') + R"({"k":1})" + std::string(kDepthLimit - 1, ']'), true},
      {"objects one past it", std::string(kDepthLimit, '[') + R"({"k":1})" + std::string(kDepthLimit, ']'), false},
      {"at the limit inside an object, a member after it", R"({"x":)" + nested(kDepthLimit - 1) + R"(,"y":1})", true},
      {"one past it inside an object, a member after it", R"({"x":)" + nested(kDepthLimit) + R"(,"y":1})", false},
      {"deep in the middle of an object", R"({"a":1,"x":)" + nested(deep) + R"(,"y":1})", false},
      {"deep objects in the middle of an object",
       R"({"x":)" +
           [&] {
             // Builds `{"k":` 100000 times, then `1` and 100000 closing braces: a chain of objects
             // rather than arrays.
             std::string text;
             for (std::size_t i = 0; i < deep; ++i) text += R"({"k":)";
             text += "1";
             return text + std::string(deep, '}');
           }() +
           R"(,"y":1})",
       false},
      {"deep and left open", R"({"x":)" + std::string(deep, '['), false},
  };
  // A case that parses when it should not is reported through `ok` alone; a refusal must also
  // carry the depth message.
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
    if (!c.ok && !r.ok()) {
      // The expected text spells out 128, so a change to kDepthLimit needs this string changed
      // too.
      EXPECT_EQ(r.error(), "arrays and objects nested deeper than 128 levels") << c.what;
    }
  }
  // Every record reader goes through it.
  EXPECT_FALSE(read_text<Sample>(R"({"name":"a","size":1,"x":)" + nested(deep) + R"(,"tags":[]})").ok());
  // The root object plus `kDepthLimit - 1` arrays is exactly kDepthLimit levels, which is still
  // allowed.
  EXPECT_TRUE(read_text<Sample>(R"({"name":"a","size":1,"x":)" + nested(kDepthLimit - 1) + R"(,"tags":[]})").ok());
}

// `parse_keeping_deep` lets only the named member nest too deep. It is cut down to the limit,
// while depth anywhere else fails as it does in `parse`.
TEST(RecordReading, ACallKeepsDeepArgumentsDownToTheLimitAndNothingElse) {
  using manager::json::kDepthLimit;
  using manager::json::nested_deeper_than;
  using manager::json::parse_keeping_deep;
  // 100000 levels, far past kDepthLimit, whether the member holds it directly or inside an object.
  const std::string deep = nested(100'000);
  // Deep in the named member: read on past it, the member kept down to the limit.
  for (const std::string& text :
       {R"({"id":1,"args":{"x":)" + deep + R"(,"y":1},"cmd":"c"})", R"({"id":1,"cmd":"c","args":)" + deep + "}"}) {
    const auto r = parse_keeping_deep(text, "args");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["id"], 1);
    EXPECT_EQ((*r)["cmd"], "c");
    // Deeper than kDepthLimit - 1 but not than kDepthLimit: the kept document is exactly
    // kDepthLimit levels deep, counting the root.
    EXPECT_TRUE(nested_deeper_than(*r, kDepthLimit - 1));
    EXPECT_FALSE(nested_deeper_than(*r, kDepthLimit));
  }
  // Deep anywhere else: unreadable, as `parse` has it.
  for (const std::string& text :
       {R"({"id":)" + deep + R"(,"cmd":"c","args":{}})", R"({"cmd":"c","args":{},"id":)" + deep + "}",
        R"({"cmd":"c","args":{"x":1},"other":)" + deep + "}", "[" + deep + "]", deep,
        R"({"id":1,"cmd":"c","args":{"x":)" + deep + R"(},"id2":)" + deep + "}"}) {
    const auto r = parse_keeping_deep(text, "args");
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_EQ(r.error(), "arrays and objects nested deeper than 128 levels");
  }
  // The other rules stand: a duplicate key, trailing text.
  EXPECT_FALSE(parse_keeping_deep(R"({"args":{"x":)" + deep + R"(},"args":1})", "args").ok());
  EXPECT_FALSE(parse_keeping_deep(R"({"args":{"x":)" + deep + R"(}} x)", "args").ok());
  EXPECT_FALSE(parse_keeping_deep(R"({"args":{"x":)" + deep, "args").ok());
}

TEST(RecordReading, FillsDefaultsAndNones) {
  // `extra` is unknown and skipped, and every missing field takes its rule's value: `count` keeps
  // its initialiser 7, the vector stays empty, and optionals are none.
  const auto r = read_text<Sample>(R"({"name":"a","size":3,"extra":true})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->cover.has_value());
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->size, 3u);
  EXPECT_EQ(r->rating, 0.0);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->flag.has_value());

  // Eight values stop before `ends_at`, an OptionalDefaultNone field, which is left none;
  // `["i","n"]` reads `inner` in its own array form.
  const auto a = read_text<Sample>(R"(["b","c",-2,4,2.5,["x","y"],["i","n"],false])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->cover, "c");
  EXPECT_EQ(a->count, -2);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(a->inner.has_value());
  EXPECT_EQ(a->inner->id, "i");
  EXPECT_EQ(a->inner->note, "n");
  EXPECT_EQ(a->flag, false);
  EXPECT_FALSE(a->ends_at.has_value());
}

TEST(RecordWriting, CompactInDeclaredOrderWithNulls) {
  // Only the required fields are set; the rest keep their initialisers, so the expected text shows
  // how each rule writes an unset field.
  Sample s;
  s.name = "a";
  s.size = 2;
  s.rating = 4;
  // Nones are written as null in declared order, except `ends_at`, which is omitted while none. A
  // whole double is written with `.0`, so `rating` 4 becomes `4.0`.
  EXPECT_EQ(manager::json::compact(manager::json::to_json(s)),
            R"({"name":"a","cover":null,"count":7,"size":2,"rating":4.0,"tags":[],"inner":null,"flag":null})");
  // Once set, `ends_at` appears last, and the nested record writes its own none `note` as null.
  s.ends_at = -3;
  s.inner = Inner{"i", std::nullopt};
  EXPECT_EQ(
      manager::json::compact(manager::json::to_json(s)),
      R"({"name":"a","cover":null,"count":7,"size":2,"rating":4.0,"tags":[],"inner":{"id":"i","note":null},"flag":null,"ends_at":-3})");
}

TEST(RecordWriting, FloatsInShortestRoundTripForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {4.0, "4.0"},           {0.0, "0.0"},           {-2.0, "-2.0"},
      {0.1, "0.1"},           {4.35, "4.35"},         {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},        {123456.0, "123456.0"}, {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  // Whole values keep a `.0`, large values switch to exponent form (`1e+21`), and infinity and NaN
  // become `null`.
  for (const auto& c : cases) {
    EXPECT_EQ(manager::json::compact(Json(c.value)), c.text) << c.value;
    // Only finite values are read back, since `null` cannot be read as a double.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(manager::json::parse(c.text)->get<double>(), c.value) << "reads back the same";
    }
  }
}

TEST(RecordWriting, StringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(manager::json::compact(Json("q\"b\\n\n\t\x01/é✓")), R"("q\"b\\n\n\t\u0001/é✓")");
  // Bytes that are not UTF-8 (a file name, say) never make the output invalid.
  const std::string out =
      manager::json::compact(Json(std::string("a\xff"
                                              "b")));
  // The stray byte is replaced and `b` is kept after it, so the output stays valid UTF-8 and
  // `parse` accepts it.
  EXPECT_EQ(out,
            "\"a\xef\xbf\xbd"
            "b\"");
  EXPECT_TRUE(manager::json::parse(out).ok());
}

TEST(RecordWriting, PrettyTwoSpacesNoFinalNewline) {
  // The members are written in insertion order, not sorted: `list`, `empty`, `map`, `nested`.
  Json j = Json::object();
  j["list"] = Json::array({1, "x"});
  j["empty"] = Json::array();
  j["map"] = Json::object();
  j["nested"] = Json::object({{"k", nullptr}});
  // Two spaces per level with `": "` after each key, empty containers kept on one line, and no
  // newline after the closing brace.
  EXPECT_EQ(manager::json::pretty(j),
            "{\n  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"empty\": [],\n  \"map\": {},\n  \"nested\": {\n"
            "    \"k\": null\n  }\n}");
}

}  // namespace
