// The sample build of the Manager: the same program, pointed at the sample shop on the loopback
// address and trusting the sample shop's own certificate besides the system's; `app_info` answers
// `fixtures` true so that the page says it shows sample data. The released program (src/main.cpp)
// keeps the shop's constant address and takes no such flags.
//
//   darodevev-manager-sample [--shop URL] [--ca FILE]
//
// Without flags it looks for the sample shop where `sample-shop` listens by default, with the
// certificate this build made. Every other argument (--autostart, --automation) is the Manager's.
#include <string_view>

#include "app/run.h"

int main(int argc, char** argv) {
  manager::startup::Options options;
  options.base_url = SAMPLE_SHOP_URL;
  options.ca_file = SAMPLE_CA_FILE;
  options.fixtures = true;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--shop") {
      options.base_url = argv[++i];
    } else if (flag == "--ca") {
      options.ca_file = argv[++i];
    }
  }
  manager::run(options);
}
