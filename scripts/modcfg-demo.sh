#!/usr/bin/env bash
# Finds and configures simulated PX-ENET modules from the command line on a throw-away test
# network: namespaces joined by a bridge, addresses from 198.51.100.0/24 only, removed again
# at the end. Needs root and a build (bash scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/bin}
p=mcdemo$$
export XDG_CONFIG_HOME=$(mktemp -d)   # demo settings only
cleanup() {
  [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null || true
  for n in h m br; do ip netns delete "$p$n" 2>/dev/null || true; done
  rm -rf "$XDG_CONFIG_HOME"
}
trap cleanup EXIT

ip netns add "${p}br"; ip netns add "${p}h"; ip netns add "${p}m"
ip -n "${p}br" link add br0 type bridge && ip -n "${p}br" link set br0 up
for n in h m; do
  ip -n "${p}br" link add "v$n" type veth peer name eth0 netns "$p$n"
  ip -n "${p}br" link set "v$n" master br0 && ip -n "${p}br" link set "v$n" up
  ip -n "$p$n" link set lo up && ip -n "$p$n" link set eth0 up
done
ip -n "${p}h" address add 198.51.100.1/24 dev eth0
for a in 20 21 22; do ip -n "${p}m" address add "198.51.100.$a/24" dev eth0; done
ip netns exec "${p}m" sysctl -qw net.ipv4.icmp_echo_ignore_all=1   # only the simulator answers

mkdir -p "$XDG_CONFIG_HOME/Oltan"
printf '[Settings]\nBroadcastAddress=198.51.100.255\nNameQueryAddress=198.51.100.255\n' \
  > "$XDG_CONFIG_HOME/Oltan/modcfg.conf"
ip netns exec "${p}m" "$bin/enetsim" --icmp --netbios 137 --modules 3 --ip 198.51.100.20 \
  --restart-ms 500 > /dev/null &
sim=$!
sleep 0.5

run() { echo "\$ modcfg $*"; ip netns exec "${p}h" "$bin/modcfg" "$@" || echo "(exit $?)"; echo; }
run --discover
run --set 198.51.100.21 host=enet3                       # refused: the name is taken
run --set 198.51.100.21 host=line4 remark="north hall" protocol=modbus-tcp
sleep 0.6                                                # the module restarts
run --discover --remote 198.51.100.21 --json
run --save 198.51.100.21 "$XDG_CONFIG_HOME/LINE4.CFG"
