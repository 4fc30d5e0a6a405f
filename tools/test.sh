#!/usr/bin/env bash
# Configures and builds the host build (which builds the image build beside
# it) and runs every test through ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVIK_BUILD_DIR:-$top/build}
"$top/tools/setup.sh"
cmake -S "$top" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_DEPS_DIR="$build/deps"
cmake --build "$build/host" -j "$(nproc)"
cd "$build/host"
ctest --output-on-failure -j "$(nproc)" "$@"
