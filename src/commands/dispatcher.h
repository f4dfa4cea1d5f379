// The one entry from the page to the native side: a command name and a JSON object of arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"

namespace manager::commands {

// How a call settles for the shell: ok with the command's value, or failed with either the
// CommandError object or the shell's own refusal text (a JSON string).
struct Answer {
  bool ok = false;
  Json payload;
};

// Called exactly once per accepted call, on the main thread for commands that answer at once and
// on the task's thread otherwise.
using Reply = std::function<void(Answer)>;

// Every command the dispatcher serves, in table order.
const std::vector<Command>& command_table();

// Routes one call. Answers false when the name is not in the table (the shell then refuses the
// call with command_not_found_text); otherwise `reply` is called exactly once: before this returns
// for a command that answers at once, from the task's thread for a task command.
bool dispatch_command(Context& context, std::string_view name, const Json& args, Reply reply);

// The shell's refusal of a name that no command has.
std::string command_not_found_text(std::string_view name);

}  // namespace manager::commands
