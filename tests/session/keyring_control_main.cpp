// keyring-control lock|unlock: locks or unlocks the login keyring of scripts/with-session.sh, as the
// desktop's keyring manager would, for the end-to-end tests (which have no D-Bus client of their
// own).
#include <cstdio>
#include <exception>
#include <string_view>

#include "keyring_control.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: keyring-control lock|unlock\n", stderr);
    return 2;
  }
  const std::string_view what = argv[1];
  try {
    manager::testing::KeyringControl keyring;
    if (what == "lock") {
      keyring.lock();
    } else if (what == "unlock") {
      keyring.unlock();
    } else {
      std::fputs("usage: keyring-control lock|unlock\n", stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keyring-control: %s\n", e.what());
    return 1;
  }
  return 0;
}
