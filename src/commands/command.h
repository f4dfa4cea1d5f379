// What a command is: its name, whether it answers at once on the main thread or runs as a task,
// the arguments it reads, and its body. Modules define their commands with these types; the
// dispatcher (dispatcher.h) serves the table.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager {
struct AppState;
class Runtime;
namespace platform {
class Shell;
}
}  // namespace manager

namespace manager::commands {

using json::Json;

// What a failed command answers. Kinds: "io", "invalid", "signed-out", "shop", "network",
// "not-live", "cancelled", "migration", "account".
struct CommandError {
  std::string kind;
  std::string message;
};

// {"kind": ..., "message": ...}, exactly these keys in this order.
Json command_error_to_json(CommandError error);

// A CommandError of a fixed kind.
CommandError command_error(std::string_view kind, std::string message);

// A plain internal failure becomes kind "io" unless the step chose another kind.
inline CommandError io_error(const Failure& failure) {
  return command_error("io", failure.message);
}

// A command's own answer: its JSON value or its CommandError.
using Outcome = std::variant<Json, CommandError>;

enum class Runs { AtOnce, Task };
enum class ArgType { Text, Boolean };

struct Arg {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// The arguments of one call, already checked against the command's Arg list: a required
// argument is present with its type; an optional one is present with its type or absent.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;

 private:
  friend Result<Args> read_args(std::string_view command, const std::vector<Arg>& spec, const Json& raw);
  std::map<std::string, Json, std::less<>> values_;
};

// Reads the arguments a command takes from the call's object. The failure is the shell's text:
// "invalid args `{key}` for command `{name}`: {reason}".
Result<Args> read_args(std::string_view command, const std::vector<Arg>& spec, const Json& raw);

// How deeply a call's arguments may nest; the arguments' own object is the first level.
inline constexpr std::size_t kArgsDepthLimit = 64;
// A call is read with json::parse_keeping_deep: arguments deeper than the reader's own limit are kept
// down to it (the call's object and the arguments' object are its first two levels), which must
// still be deeper than this limit, so that they are refused here like any other too deep value.
static_assert(json::kDepthLimit - 1 > kArgsDepthLimit);

// Refuses arguments nested deeper than kArgsDepthLimit with the shell's argument text, naming the
// key that holds the too deep value (`args` when the arguments are not an object), for any command
// name. The shell and the harness call it where they read a call, before anything copies the
// arguments: copying and writing a JSON value recurse once per level, and deep enough nesting ends
// the process.
Status check_args_depth(std::string_view command, const Json& args);

// What a command's body may use.
struct Context {
  AppState& state;
  platform::Shell& shell;
  Runtime& runtime;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<Arg> args;
  std::function<Outcome(Context&, const Args&)> body;
};

}  // namespace manager::commands
