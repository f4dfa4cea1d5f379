// The argument reader and the shape of a failed command.
#include <gtest/gtest.h>

#include "commands/command.h"

namespace {

using namespace manager::commands;

TEST(ReadArgs, RefusesWithTheShellsText) {
  // slug is required text, sim is optional text (the third field set to true), and on is a
  // required boolean.
  const std::vector<Arg> spec = {{"slug", ArgType::Text}, {"sim", ArgType::Text, true}, {"on", ArgType::Boolean}};
  struct Case {
    const char* what;
    const char* args;
    const char* error;  // empty when the call is accepted
  };
  // Errors name the first bad key in spec order: with {"sim":1}, slug is both missing and first,
  // so it is reported although sim has the wrong type; arguments that are not an object read as
  // having no keys.
  const Case cases[] = {
      {"all given", R"({"slug":"a","sim":"xp12","on":true})", ""},
      {"optional missing", R"({"slug":"a","on":false})", ""},
      {"optional null", R"({"slug":"a","sim":null,"on":false})", ""},
      {"keys it does not take are ignored", R"({"slug":"a","on":false,"other":1})", ""},
      {"required missing", R"({"on":true})",
       "invalid args `slug` for command `cmd`: command cmd missing required key slug"},
      {"required null", R"({"slug":null,"on":true})",
       "invalid args `slug` for command `cmd`: invalid type: null, expected a string"},
      {"boolean given as text", R"({"slug":"a","on":"true"})",
       "invalid args `on` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"text given as number", R"({"slug":5,"on":true})",
       "invalid args `slug` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"optional of the wrong type", R"({"slug":"a","sim":["x"],"on":true})",
       "invalid args `sim` for command `cmd`: invalid type: sequence, expected a string"},
      {"first bad key in declared order wins", R"({"sim":1})",
       "invalid args `slug` for command `cmd`: command cmd missing required key slug"},
      {"arguments that are not an object", "null",
       "invalid args `slug` for command `cmd`: command cmd missing required key slug"},
  };
  for (const auto& c : cases) {
    // Every case text is valid JSON, so the parse result is dereferenced directly.
    const auto args = read_args("cmd", spec, *manager::json::parse(c.args));
    // An empty error marks a call that must be accepted.
    if (*c.error == '\0') {
      ASSERT_TRUE(args.ok()) << c.what << ": " << args.error();
      EXPECT_EQ(args->text("slug"), "a") << c.what;
    } else {
      ASSERT_FALSE(args.ok()) << c.what;
      EXPECT_EQ(args.error(), c.error) << c.what;
    }
  }
}

TEST(ReadArgs, TypedAccess) {
  const std::vector<Arg> spec = {{"q", ArgType::Text}, {"askFeed", ArgType::Boolean, true}, {"on", ArgType::Boolean}};
  // askFeed is optional and left out, so reading still succeeds.
  auto args = read_args("c", spec, *manager::json::parse(R"({"q":"x","on":false})"));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->text("q"), "x");
  EXPECT_FALSE(args->boolean("on"));
  EXPECT_FALSE(args->opt_boolean("askFeed").has_value());
  // A name the spec lacks gives an empty optional rather than an error.
  EXPECT_FALSE(args->opt_text("missing").has_value());
}

TEST(CommandErrorJson, HasExactlyKindThenMessage) {
  EXPECT_EQ(manager::json::compact(command_error_to_json(command_error("signed-out", "Sign in first"))),
            R"({"kind":"signed-out","message":"Sign in first"})");
  // io_error keeps the failure's message as it is, under the kind "io".
  EXPECT_EQ(manager::json::compact(command_error_to_json(io_error(manager::fail("disk full")))),
            R"({"kind":"io","message":"disk full"})");
}

}  // namespace
