#!/usr/bin/env bash
# Installs what is missing and builds the suite.
#   scripts/build.sh              release build with tests in build/, with Debian's build
#                                 flags as the package has them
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
# The release tree is built with Debian's build flags (every hardening feature), as the
# package is, so that the package check can pack this tree instead of building another.
# CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with the compiler's.
# They take effect when the tree is first configured.
if [ "$build_dir" = build ] && [ ! -f "$build_dir/CMakeCache.txt" ]; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CXXFLAGS LDFLAGS
fi
cmake -S . -B "$build_dir" "${cmake_args[@]}" >&2
cmake --build "$build_dir" -- -j"$(nproc)" >&2
echo "$build_dir"
