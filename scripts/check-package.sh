#!/usr/bin/env bash
# Checks the installable suite without installing it on this machine: builds the .deb, checks
# its contents, installs the build into a DESTDIR staging tree and runs the programs there
# (--version and --help of each, a simulated PLC read with linkcli and through plclink with
# plccli, whose component registration comes from the staged tree).
#   scripts/check-package.sh [BUILD_DIR]     default build/
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
deb=$(bash scripts/package.sh "$dir" | tail -n 1)
scratch=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

echo "== contents of $(basename "$deb")"
dpkg -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$scratch/contents"
for path in /usr/bin/plcsim /usr/bin/linkcli /usr/bin/plccli /usr/bin/plcreg /usr/bin/ddeclient \
            /usr/bin/linkdemo /usr/lib/libplatform.so /usr/lib/libplclink.so /usr/lib/libddecore.so \
            /usr/share/man/man1/plcsim.1.gz /usr/share/man/man1/plccli.1.gz \
            /usr/share/doc/oltan-suite/README.md /usr/lib/systemd/system/netbridge@.service \
            /usr/lib/sysusers.d/oltan-netbridge.conf \
            /usr/bin/netbridge /usr/bin/ddegate /usr/bin/modcfg /usr/bin/enetsim /usr/bin/progload \
            /usr/share/man/man1/netbridge.1.gz /usr/share/man/man1/ddegate.1.gz \
            /usr/share/man/man1/modcfg.1.gz /usr/share/man/man1/enetsim.1.gz \
            /usr/share/man/man1/progload.1.gz \
            /usr/lib/systemd/user/ddegate.service; do
  grep -qx "$path" "$scratch/contents" || fail "the package lacks $path"
done
info=$(dpkg-deb -I "$deb")
grep -q 'Depends:.*libqt6core6' <<<"$info" || fail "the package names no Qt dependency"

echo "== staged install"
stage="$scratch/root"
DESTDIR="$stage" cmake --install "$dir" --prefix /usr >/dev/null
bin="$stage/usr/bin"
for program in "$bin"/*; do
  name=$(basename "$program")
  version=$(QT_QPA_PLATFORM=offscreen "$program" --version) || fail "$name --version failed"
  case "$version" in "$name "[0-9]*) ;; *) fail "$name --version said: $version" ;; esac
  help=$(QT_QPA_PLATFORM=offscreen "$program" --help) || fail "$name --help failed"
  grep -q "Exit status" <<<"$help" || fail "$name --help lists no exit status"
  # The staged program must use the staged libraries, not the build tree's.
  libs=$(ldd "$program")
  if grep -q "$(cd "$dir" && pwd)" <<<"$libs"; then fail "$name still loads from the build tree"; fi
done

echo "== a simulated PLC read through the staged programs"
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$bin/plcsim" --port 3 --station 1 --link "$scratch/plc" > "$scratch/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q "COM 3" "$scratch/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q "COM 3" "$scratch/sim.out" || fail "plcsim did not start"
"$bin/linkcli" --port 3 --station 1 D0 | grep -qx "D0=0" || fail "linkcli could not read D0"
"$bin/plccli" --port 3 --station 1 write D10=1234 || fail "plccli could not write"
"$bin/plccli" --port 3 --station 1 read D10 | grep -qx "D10=1234" || fail "plccli could not read"
grep -q "$stage/usr/lib/libplclink.so" "$XDG_CONFIG_HOME/Oltan/components.conf" ||
  fail "the component was not registered from the staged tree"

echo "== a project through the staged ddegate's JSON form"
"$bin/ddegate" --import ddegate/examples/plant.json --output "$scratch/plant.dde" ||
  fail "ddegate could not import ddegate/examples/plant.json"
"$bin/ddegate" --export "$scratch/plant.dde" > "$scratch/plant.json" || fail "ddegate could not export"
grep -q '"channels"' "$scratch/plant.json" || fail "ddegate's export holds no channels"
echo "package and staged tree: good"
