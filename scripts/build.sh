#!/usr/bin/env bash
# Installs what is missing and builds the suite.
#   scripts/build.sh              release build with tests in build/
#   scripts/build.sh --sanitize   ASan + UBSan build in build-asan/ (tests only: benchmarks
#                                 measure the release build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_dir=build-asan
                cmake_args+=(-DOLTAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DOLTAN_BENCH=OFF) ;;
    *) echo "build.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh >&2
cmake -S . -B "$build_dir" "${cmake_args[@]}" >&2
cmake --build "$build_dir" -- -j"$(nproc)" >&2
echo "$build_dir"
