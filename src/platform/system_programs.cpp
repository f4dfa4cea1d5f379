#include "platform/system_programs.h"

#include "json/record.h"

namespace manager::platform {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string computer_name(SystemPrograms& programs) {
  auto output = programs.computer_name_output();
  if (!output || !json::is_utf8(*output)) return std::string(kUnnamedComputer);
  std::string_view name = *output;
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::string(kUnnamedComputer);
  return std::string(name);
}

}  // namespace manager::platform
