#!/usr/bin/env bash
# Builds the suite and runs its tests, then the same tests in the ASan + UBSan build.
# The tests run in a network namespace of their own with only loopback up, so nothing can
# leave the machine even by mistake.
#   scripts/test.sh            both builds, then a short run of every fuzzer on its corpus
#   scripts/test.sh --quick    the release build only
set -euo pipefail
cd "$(dirname "$0")/.."

builds=(release sanitize)
[ "${1:-}" = "--quick" ] && builds=(release)

run_isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && "$@"' isolated "$@"
  else
    echo "test.sh: cannot make a network namespace (needs root); running without it" >&2
    "$@"
  fi
}

for b in "${builds[@]}"; do
  if [ "$b" = sanitize ]; then
    dir=$(bash scripts/build.sh --sanitize | tail -n 1)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    dir=$(bash scripts/build.sh | tail -n 1)
  fi
  echo "== tests of the $b build ($dir)"
  run_isolated ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
  if [ "$b" = release ]; then
    echo "== the package and an installed tree"
    run_isolated bash scripts/check-package.sh "$dir"
  fi
done

if [ "${1:-}" != "--quick" ]; then
  echo "== fuzzers on their corpora"
  cmake -S . -B build-fuzz -G Ninja -DOLTAN_FUZZ=ON -DOLTAN_TESTS=OFF -DOLTAN_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-fuzz --target fuzzers -- -j"$(nproc)" >/dev/null
  for f in build-fuzz/bin/fuzz_*; do
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    [ -d "$corpus" ] || { echo "no corpus for $name" >&2; exit 1; }
    scratch=$(mktemp -d)
    cp -r "$corpus"/. "$scratch"/
    run_isolated "$f" "$scratch" -runs=20000 -seed=1 >/dev/null 2>"$scratch.log" ||
      { cat "$scratch.log" >&2; exit 1; }
    echo "$name: 20000 runs, no fault"
    rm -rf "$scratch" "$scratch.log"
  done
fi
