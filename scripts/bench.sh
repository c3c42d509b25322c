#!/usr/bin/env bash
# Runs every benchmark and prints one table: what, figure, unit, and the figure of the same
# run it is compared with where there is one. Figures only: nothing passes or fails on time.
#   scripts/bench.sh           short runs, a minute or two in all
#   scripts/bench.sh --full    the benchmarks' full lengths (several minutes)
# Builds the release tree (build/) first when it is missing or out of date. Runs in a network
# namespace of its own with only loopback up when it can (root), like the tests; each
# benchmark's own output goes to build/bench-logs/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=short
for arg in "$@"; do
  case "$arg" in
    --full) mode=full ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

build=build
targets=(plclink_bench dde_bench ddegate_bench netbridge_bench progload_bench modcfg_bench)
bash scripts/install-deps.sh >&2
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >&2
fi
cmake --build "$build" --target "${targets[@]}" -- -j"$(nproc)" >&2

bin=$(pwd)/$build/bin
logs=$(pwd)/$build/bench-logs
mkdir -p "$logs"

# Arguments per benchmark: short, then full (the benchmark's defaults).
declare -A short full
short[plclink]="--seconds 3"
full[plclink]=""
short[dde]="--requests 2000 --request-rounds 5 --clients 5 --items 500 --rounds 20"
full[dde]="--request-rounds 10"
short[ddegate]="--stations 4 --items 200 --seconds 3"
full[ddegate]=""
short[netbridge]="--count 300 --rounds 3 --modbus-count 300 --seconds 1 --cycles 500"
full[netbridge]="--rounds 6"
short[progload]="--baud 38400 --pages 16"
full[progload]=""
short[modcfg]="--modules 50 --refreshes 2"
full[modcfg]=""

# A namespace with loopback, and a veth pair holding an address of the test network that
# leads nowhere: ser2net (netbridge's reference) will not resolve even 127.0.0.1 where no
# interface but loopback has an address. All traffic still goes to 127.0.0.1.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up
      if ip link add bench0 type veth peer name bench1 2>/dev/null; then
        ip addr add 198.51.100.1/24 dev bench0 && ip link set bench0 up && ip link set bench1 up
      fi
      "$@"' isolated "$@"
  else
    "$@"
  fi
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for name in plclink dde ddegate netbridge progload modcfg; do
  if [ "$mode" = full ]; then args=${full[$name]}; else args=${short[$name]}; fi
  if [ "$name" = modcfg ] && [ "$(id -u)" -ne 0 ]; then
    printf '@row\t%s\t-\t-\tskipped: needs root for its test network\n' "modcfg discovery" >>"$rows"
    continue
  fi
  echo "== ${name}_bench $args" >&2
  t0=$(date +%s)
  # shellcheck disable=SC2086
  if ! isolated "$bin/${name}_bench" $args >"$logs/$name.log" 2>&1; then
    printf '@row\t%s\t-\t-\tfailed, see %s\n' "${name}_bench" "$logs/$name.log" >>"$rows"
  fi
  grep -a '^@row' "$logs/$name.log" >>"$rows" || true
  echo "   $(( $(date +%s) - t0 )) s" >&2
done

echo "Benchmarks ($mode), $started, $(nproc) cores, $(uname -r); best of rounds where a row"
echo "has a reference, measured in the same run. Logs: $logs"
echo
{
  printf 'what\tfigure\tunit\treference in the same run\n'
  cut -f2- "$rows"
} | awk -F'\t' '
  { for (i = 1; i <= 3; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
    cell[NR, 4] = $4 }
  END {
    for (r = 1; r <= NR; r++) {
      printf "%-" w[1] "s  %" w[2] "s  %-" w[3] "s  %s\n", cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4]
      if (r == 1) {
        line = ""; for (i = 0; i < w[1] + w[2] + w[3] + 6 + 25; i++) line = line "-"; print line
      }
    }
  }'
