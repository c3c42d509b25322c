#!/usr/bin/env bash
# The suite's main job on its built-in PLC simulator: a simulated PLC in demo mode on a
# pseudo-terminal entered as COM 1, and its counter D0 read through the suite's link code
# until interrupted. Everything lives in a temporary config folder, not the user's own.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(bash scripts/build.sh | tail -n 1)
bin="$PWD/$dir/bin"
work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$bin/plcsim" --demo --link "$work/plc" --com 1 > "$work/plcsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/plc" ] && break; sleep 0.1; done
cat "$work/plcsim.log"
echo "Reading D0 (counts up), C200 (counts down) and X0 (walking bit) from COM 1; Ctrl+C stops."
"$bin/linkcli" --port 1 --station 1 --repeat 0 --interval 500 D0 C200 X0
