#!/usr/bin/env bash
# Builds the default preset and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
./build/default/examples/format_demo/format-demo
