#!/usr/bin/env bash
# The suite's main job on its built-in PLC simulator: a simulated PLC in demo mode on a
# pseudo-terminal entered as COM 1, netbridge without its window serving it on loopback
# ports, and live values read over Modbus TCP with a real client (mbpoll); a second simulated
# PLC on COM 2 served by ddegate without its window, its values read with ddeclient; until
# interrupted. Everything lives in a temporary config folder, not the user's own.
#   MODBUS_PORT (default 15020) and LINK_PORT (UDP and TCP, default 15000) choose the ports;
#   DEMO_SECONDS stops the demo after that many seconds (0 = until Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."

modbus_port=${MODBUS_PORT:-15020}
link_port=${LINK_PORT:-15000}
seconds=${DEMO_SECONDS:-0}

dir=$(bash scripts/build.sh | tail -n 1)
bin="$PWD/$dir/bin"
work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# netbridge's settings: loopback only, no public address lookup, the PLC on COM 1, station
# box 0 (every Modbus unit reaches the PLC as station 00).
mkdir -p "$XDG_CONFIG_HOME/Oltan"
cat > "$XDG_CONFIG_HOME/Oltan/netbridge.conf" <<CONF
[Settings]
ComPort=1
Server=1
ListenAddress=127.0.0.1
WanIpUrl=
RemoteIP=127.0.0.1
UdpPort=$link_port
TcpPort=$link_port
ModbusPort=$modbus_port
StationNum=0
CONF

"$bin/plcsim" --demo --parity-bit --link "$work/plc" --com 1 > "$work/plcsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/plc" ] && break; sleep 0.1; done
cat "$work/plcsim.log"

"$bin/netbridge" --headless > "$work/netbridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "server mode" "$work/netbridge.log" && break; sleep 0.1; done
if ! grep -q "server mode" "$work/netbridge.log"; then
  cat "$work/netbridge.log" >&2
  exit 1
fi
cat "$work/netbridge.log"

# ddegate: a project of one station on COM 2 (plclink makes the parity bit itself).
"$bin/plcsim" --demo --parity-bit --link "$work/plc2" --com 2 > "$work/plcsim2.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/plc2" ] && break; sleep 0.1; done
sed 's/"COM 1"/"COM 2"/; s/a PLC on COM 1/a PLC on COM 2/' ddegate/examples/plant.json |
  "$bin/ddegate" --import - --output "$work/plant.DDE"
"$bin/ddegate" --headless "$work/plant.DDE" > "$work/ddegate.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$bin/ddeclient" request Line1.Press D0 >/dev/null 2>&1 && break; sleep 0.1; done
if ! "$bin/ddeclient" request Line1.Press D0 >/dev/null 2>&1; then
  cat "$work/ddegate.log" >&2
  exit 1
fi

# One mbpoll read: prints the values of its "[n]: value" lines on one line.
read_values() {
  mbpoll -m tcp -p "$modbus_port" -a 1 -0 -1 -o 2 "$@" 127.0.0.1 2>/dev/null |
    awk -F'\t' '/^\[[0-9]+\]:/ { printf "%s ", $2 }'
}

echo "Modbus TCP on 127.0.0.1:$modbus_port through netbridge to the PLC on COM 1; Ctrl+C stops."
echo "D0 counts up (registers carry the PLC's bytes low byte first, so it counts in the high"
echo "byte: 0x0100, 0x0200, ...), M0 blinks (coil 512), X0-X7 walk (inputs 0-7)."
echo "ddegate serves the PLC on COM 2 as topic Line1.Press (ddeclient request Line1.Press D0)."
start=$(date +%s)
while :; do
  d0=$(read_values -t 4:hex -r 0 -c 1)
  m0=$(read_values -t 0 -r 512 -c 1)
  x=$(read_values -t 1 -r 0 -c 8)
  dd0=$("$bin/ddeclient" request Line1.Press D0 2>/dev/null || echo "?")
  dm0=$("$bin/ddeclient" request Line1.Press M0 2>/dev/null || echo "?")
  printf '%s  Modbus: D0=%s M0=%s X0-X7=%s   ddegate: D0=%s M0=%s\n' \
    "$(date +%T)" "${d0% }" "${m0% }" "${x% }" "$dd0" "$dm0"
  if [ "$seconds" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$seconds" ]; then
    break
  fi
  sleep 1
done
