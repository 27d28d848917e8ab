#!/usr/bin/env bash
# Builds every preset and runs every test: the default build, ASan + UBSan,
# TSan, 32-bit ARM under qemu-user, and the time-bounded fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=(${STACKTALLY_PRESETS:-default asan tsan armhf fuzz})
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
