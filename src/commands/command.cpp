/*
 * Turns a command's raw JSON arguments into typed values and its failures into JSON. read_args
 * checks the raw value against a spec of keys, each a string or a boolean and required or
 * optional, and stops at the first problem. The Args accessors then read only the values it kept.
 * check_args_depth limits how deeply the arguments may nest.
 */
#include "commands/command.h"

#include <fmt/format.h>

namespace manager::commands {
namespace {

// The argument reader's reason for a value of the wrong type, in the reader's own words.
std::string invalid_type(const Json& found, std::string_view expected) {
  // Arrays, and any type not listed above, are called a "sequence".
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = fmt::format("boolean `{}`", found.get<bool>()); break;
    case Json::value_t::string: what = "string " + json::compact(found); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = fmt::format("integer `{}`", json::compact(found)); break;
    case Json::value_t::number_float: what = fmt::format("floating point `{}`", json::compact(found)); break;
    case Json::value_t::object: what = "map"; break;
    default: what = "sequence"; break;
  }
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

}  // namespace

Json command_error_to_json(CommandError error) {
  Json object = Json::object();
  object["kind"] = std::move(error.kind);
  object["message"] = std::move(error.message);
  return object;
}

CommandError command_error(std::string_view kind, std::string message) {
  return CommandError{std::string(kind), std::move(message)};
}

// Reads the value without checking that the key is there, so it is meant for a required Text key
// that read_args accepted.
const std::string& Args::text(std::string_view key) const {
  return values_.find(key)->second.get_ref<const std::string&>();
}

// The optional forms return empty when the key was absent or null.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second.get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  return values_.find(key)->second.get<bool>();
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second.get<bool>();
}

// Keys that are not in the spec are ignored. When the raw value is not an object, every key counts
// as missing.
Result<Args> read_args(std::string_view command, const std::vector<Arg>& spec, const Json& raw) {
  Args args;
  for (const Arg& arg : spec) {
    const Json* value = nullptr;
    if (raw.is_object()) {
      const auto it = raw.find(arg.key);
      if (it != raw.end()) value = &*it;
    }
    auto refuse = [&](const std::string& reason) {
      return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, reason));
    };
    // A null counts as absent only for an optional key. A required null goes on to the type check,
    // which gives "invalid type: null, expected a string".
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return refuse(fmt::format("command {} missing required key {}", command, arg.key));
    }
    const bool fits = arg.type == ArgType::Text ? value->is_string() : value->is_boolean();
    if (!fits) return refuse(invalid_type(*value, arg.type == ArgType::Text ? "a string" : "a boolean"));
    args.values_.emplace(std::string(arg.key), *value);
  }
  return args;
}

Status check_args_depth(std::string_view command, const Json& args) {
  const auto refuse = [&](std::string_view key) {
    return fail(fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded", key, command));
  };
  // A value that is not an object is checked as a whole and reported as "args". An object's
  // members are each checked one level shallower, because they sit inside the object, and a
  // failure names the member's key.
  if (!args.is_object()) return json::nested_deeper_than(args, kArgsDepthLimit) ? Status(refuse("args")) : Status{};
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (json::nested_deeper_than(it.value(), kArgsDepthLimit - 1)) return refuse(it.key());
  }
  return {};
}

}  // namespace manager::commands
