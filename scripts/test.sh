#!/usr/bin/env bash
# Builds the suite and runs its tests, then the same tests in the ASan + UBSan build.
# The tests run in a network namespace of their own with only loopback up, so nothing can
# leave the machine even by mistake.
#   scripts/test.sh            both builds, the package check, then every fuzzer for 30 s
#                              (FUZZ_SECONDS=N) on its corpus, two at a time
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
  echo "== fuzzers on their corpora, ${FUZZ_SECONDS:-30} s each, two at a time"
  cmake -S . -B build-fuzz -G Ninja -DOLTAN_FUZZ=ON -DOLTAN_TESTS=OFF -DOLTAN_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-fuzz --target fuzzers -- -j"$(nproc)" >/dev/null
  # Each fuzzer runs on a scratch copy of its corpus. Run locally, what it found that adds
  # coverage is merged back into the checked-in corpus; CI (CI set) keeps the tree as it is.
  fuzz_one() {
    local f=$1 name corpus scratch
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    [ -d "$corpus" ] || { echo "no corpus for $name" >&2; return 1; }
    scratch=$(mktemp -d)
    cp -r "$corpus"/. "$scratch"/
    if ! run_isolated "$f" "$scratch" -max_total_time="${FUZZ_SECONDS:-30}" -seed=1 \
        -print_final_stats=1 >/dev/null 2>"$scratch.log"; then
      cat "$scratch.log" >&2
      return 1
    fi
    if [ -z "${CI:-}" ]; then
      "$f" -merge=1 "$corpus" "$scratch" >/dev/null 2>&1 || true
    fi
    echo "$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch.log" | grep -o '[0-9]*$') runs, no fault"
    rm -rf "$scratch" "$scratch.log"
  }
  export -f fuzz_one run_isolated
  ls build-fuzz/bin/fuzz_* | xargs -P 2 -I{} bash -c 'fuzz_one "$@"' _ {}
fi
