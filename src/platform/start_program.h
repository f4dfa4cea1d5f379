// Starting other programs. Every program the Manager starts, and the Manager started again in its
// own place, goes through here, so that each gets only its standard streams: a started program
// (the browser above all, which may stay open for hours and outlive the Manager) would otherwise
// hold the Manager's files and its connections to the shop open for as long as it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/result.h"

namespace manager::platform {

struct ProgramStart {
  // The program and its arguments; a program named without a "/" is looked up in PATH.
  std::vector<std::string> argv;
  // The caller's descriptor that becomes the program's standard output; /dev/null when none.
  std::optional<int> output;
};

// Starts the program with its standard input on /dev/null, its standard output as asked, the
// Manager's standard error, no other descriptor of the Manager's, and every signal unblocked and at
// its default action. Answers its process id,
// which the caller must wait for; the failure is the system's text for why it could not start.
Result<pid_t> start_program(const ProgramStart& start);

// Runs `program` in place of this process with `argv` (its name first), handing it only the
// standard streams and no blocked signal. Answers only when it could not: this process then runs
// on as it was.
Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace manager::platform
