#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: once on the release build and once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

for preset in release asan; do
  echo "=== build: $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== tests: $preset"
  scripts/with-session.sh ctest --preset "$preset" -j "$jobs"
done
