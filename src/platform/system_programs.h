// The system programs the Manager runs: the opener for addresses, files and folders, and the
// question for the computer's name. The running shell hands out its instance
// (`Shell::programs()`); the Linux one is make_system_programs() in src/platform/linux.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace manager::platform {

class SystemPrograms {
 public:
  virtual ~SystemPrograms() = default;

  // Opens an address, a file or a folder with the user's default program. Answers within about a
  // second, whatever the opened program does: an opener still running then counts as opened (it
  // may be the browser itself, open for hours), is left running and is reaped when it ends, a later
  // failure only logged. Safe on the main thread. An address that could be read as an option never
  // is. The failure is the system's description: the opener could not start, or its exit status.
  virtual Status open(std::string_view address) = 0;

  // What the system's name program prints for the computer's name, untrimmed; the failure when it
  // cannot run or ends with a non-zero status. See computer_name() for the Manager's rule.
  virtual Result<std::string> computer_name_output() = 0;

  // What the system's version program (/usr/bin/sw_vers) prints for `flag` ("-productVersion" or
  // "-buildVersion"), untrimmed; the failure when it is missing, cannot run, ends with a non-zero
  // status or prints something that is not UTF-8.
  virtual Result<std::string> os_version_output(std::string_view flag);
};

// Runs `program` with `arguments`, its standard input on /dev/null, and answers what it printed
// on standard output; the failure when it cannot start or ends with a non-zero status.
Result<std::string> run_for_output(const std::string& program, const std::vector<std::string>& arguments);

// The computer's name as the Manager shows and sends it: the name program's output trimmed of
// surrounding whitespace when it ran, is valid UTF-8 and is not empty; else "this Mac".
std::string computer_name(SystemPrograms& programs);

// The fallback name.
inline constexpr std::string_view kUnnamedComputer = "this Mac";

}  // namespace manager::platform
