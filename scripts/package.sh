#!/usr/bin/env bash
# Builds the suite's .deb from the release build (made first when missing) and prints its path.
#   scripts/package.sh [BUILD_DIR]     default build/
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
if [ ! -f "$dir/CPackConfig.cmake" ]; then
  dir=$(bash scripts/build.sh | tail -n 1)
else
  cmake --build "$dir" -- -j"$(nproc)" >&2
fi
out="$dir/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$dir" && cpack -G DEB -B "$(pwd)/package" >&2)
ls "$out"/*.deb
