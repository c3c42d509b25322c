#!/usr/bin/env bash
# Builds the suite's .deb and prints its path. The package has a build folder of its own,
# made with Debian's build flags (dpkg-buildflags with every hardening feature: fortified
# functions, stack protector, read-only relocations bound at start), without tests or
# benchmarks.
#   scripts/package.sh [BUILD_DIR]     default build-deb/; the .deb lands in BUILD_DIR/package
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-deb}
bash scripts/install-deps.sh >&2
if [ ! -f "$dir/CPackConfig.cmake" ]; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  # CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with the compiler's.
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOLTAN_TESTS=OFF -DOLTAN_BENCH=OFF "${launcher[@]}" >&2
fi
cmake --build "$dir" -- -j"$(nproc)" >&2
out="$dir/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$dir" && cpack -G DEB -B "$(pwd)/package" >&2)
ls "$out"/*.deb
