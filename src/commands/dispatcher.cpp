/*
 * Looks a call's name up in the command table, then either runs it at once on the calling thread
 * or hands the whole call to the runtime as a task. Both paths go through run_command, so an
 * argument refusal, a CommandError or a value each becomes exactly one Answer given to the reply.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "lib/runtime.h"

namespace manager::commands {
namespace {

const Command* find_command(std::string_view name) {
  const auto& table = command_table();
  // Byte for byte and case-sensitive.
  const auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

Answer run_command(const Command& command, Context& context, const Json& raw) {
  auto args = read_args(command.name, command.args, raw);
  // The body never runs on bad arguments; the answer is the shell's refusal text as a JSON string.
  if (!args) return Answer{false, Json(args.error())};
  Outcome outcome = command.body(context, *args);
  if (auto* error = std::get_if<CommandError>(&outcome)) {
    return Answer{false, command_error_to_json(std::move(*error))};
  }
  return Answer{true, std::move(std::get<Json>(outcome))};
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(Context& context, std::string_view name, const Json& args, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (command->runs == Runs::AtOnce) {
    reply(run_command(*command, context, args));
    return true;
  }
  // The task owns the whole call; nobody waits for it.
  context.runtime.spawn(
      [command, context, args, reply = std::move(reply)]() mutable { reply(run_command(*command, context, args)); });
  return true;
}

}  // namespace manager::commands
