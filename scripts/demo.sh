#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds qxlink and runs
# `qxlink demo`, which sends the bundled sample caches to a simulated receiver and shows what
# the receiver stored. Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}

scripts/setup-deps.sh
# A build directory that scripts/test.sh (or the user) configured keeps its build type, so the
# two scripts can run in either order without rebuilding everything each time.
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target qxlink
"$build_dir/tools/qxlink" demo
