// The system programs the Manager runs: the opener for addresses, files and folders, and the
// question for the computer's name. The running shell hands out its instance
// (`Shell::programs()`); the Linux one is make_system_programs() in src/platform/linux.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::platform {

class SystemPrograms {
 public:
  virtual ~SystemPrograms() = default;

  // Opens an address, a file or a folder with the user's default program and waits for the
  // opener to end. The address is always passed after "--", so it can never be read as an option.
  // The failure is the system's description: the opener could not start, or its exit status.
  virtual Status open(std::string_view address) = 0;

  // What the system's name program prints for the computer's name, untrimmed; the failure when it
  // cannot run or ends with a non-zero status. See computer_name() for the Manager's rule.
  virtual Result<std::string> computer_name_output() = 0;
};

// The computer's name as the Manager shows and sends it: the name program's output trimmed of
// surrounding whitespace when it ran, is valid UTF-8 and is not empty; else "this Mac".
std::string computer_name(SystemPrograms& programs);

// The fallback name.
inline constexpr std::string_view kUnnamedComputer = "this Mac";

}  // namespace manager::platform
