#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: once on the release build and once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
# As many jobs as processors this process may use (nproc honours the CPU affinity), but never more
# than three: the machine may be small or shared, and each test brings servers and threads of its
# own. Tests that run several threads tell ctest so (PROCESSORS), and it counts them in full.
cpus="$(nproc)"
jobs=$(( cpus < 3 ? cpus : 3 ))

for preset in release asan; do
  echo "=== build: $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== tests: $preset"
  scripts/with-session.sh ctest --preset "$preset" -j "$jobs"
done
