#!/usr/bin/env bash
# Builds the suite and runs its tests, then the same tests in the ASan + UBSan build.
# The tests run in a network namespace of their own with only loopback up, so nothing can
# leave the machine even by mistake.
#   scripts/test.sh            both builds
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
done
