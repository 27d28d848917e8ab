#!/usr/bin/env bash
# Builds the default preset and runs the main job: stacktally-run on a small
# program that leaks descriptors along two code paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
out=$(mktemp -d "${TMPDIR:-/tmp}/stacktally-demo.XXXXXX")
exec ./build/default/tools/stacktally-run/stacktally-run -o "$out" -- \
  ./build/default/examples/fd_leaks/fd-leaks
