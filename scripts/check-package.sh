#!/usr/bin/env bash
# Checks the installable suite without installing it on this machine: builds the .deb with
# Debian's build flags (scripts/package.sh), has lintian check it (any error or warning
# fails), checks its contents, the desktop entries, the systemd units (systemd-analyze verify,
# and an exposure score of at most 2.5 from systemd-analyze security), installs the package's
# build into a DESTDIR staging tree and runs the programs there (--version and --help of
# each, a simulated PLC read with linkcli and through plclink with plccli, whose component
# registration comes from the staged tree).
#   scripts/check-package.sh [BUILD_DIR]     packs BUILD_DIR (default build) when it was built
#                                            with Debian's flags, else builds BUILD_DIR-deb
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
dir=${dir%/}
# A tree configured with Debian's build flags (scripts/build.sh's release tree) is packed as it
# is; any other gets a package tree of its own beside it.
hardened() {
  [ -f "$1/CMakeCache.txt" ] &&
    grep -q '^CMAKE_CXX_FLAGS:STRING=.*_FORTIFY_SOURCE' "$1/CMakeCache.txt" &&
    grep -q '^CMAKE_EXE_LINKER_FLAGS:STRING=.*-z,now' "$1/CMakeCache.txt"
}
if ! hardened "$dir"; then
  case "$dir" in *-deb) ;; *) dir="$dir-deb" ;; esac
fi
deb=$(bash scripts/package.sh "$dir" | tail -n 1)
scratch=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch/oltan-suite

echo "== lintian $(basename "$deb")"
# Run as root, lintian says so on stderr; that is not a finding about the package.
lintian --fail-on error,warning --display-level '>=warning' "$deb" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian.err" >&2; fail "lintian found errors or warnings"; }

echo "== contents of $(basename "$deb")"
dpkg -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$scratch/contents"
for path in /usr/bin/plcsim /usr/bin/linkcli /usr/bin/plccli /usr/bin/plcreg /usr/bin/ddeclient \
            /usr/bin/linkdemo $libdir/libplatform.so $libdir/libplclink.so $libdir/libddecore.so \
            /usr/share/man/man1/plcsim.1.gz /usr/share/man/man1/plccli.1.gz \
            /usr/share/doc/oltan-suite/README.md /usr/lib/systemd/system/netbridge@.service \
            /usr/lib/sysusers.d/oltan-netbridge.conf \
            /usr/bin/netbridge /usr/bin/ddegate /usr/bin/modcfg /usr/bin/enetsim /usr/bin/progload \
            /usr/share/man/man1/netbridge.1.gz /usr/share/man/man1/ddegate.1.gz \
            /usr/share/man/man1/modcfg.1.gz /usr/share/man/man1/enetsim.1.gz \
            /usr/share/man/man1/progload.1.gz \
            /usr/lib/systemd/user/ddegate.service /usr/share/doc/oltan-suite/copyright \
            /usr/share/doc/oltan-suite/changelog.gz /usr/share/doc/oltan-suite/examples/ports.conf \
            /usr/share/doc/oltan-suite/examples/netbridge.conf \
            /usr/share/doc/oltan-suite/examples/plant.json \
            /usr/share/doc/oltan-suite/examples/sample.PKG \
            /usr/share/bash-completion/completions/plccli \
            /usr/share/applications/oltan-netbridge.desktop \
            /usr/share/icons/hicolor/scalable/apps/oltan-netbridge.svg \
            /usr/share/icons/hicolor/48x48/apps/oltan-netbridge.png; do
  grep -qx "$path" "$scratch/contents" || fail "the package lacks $path"
done
info=$(dpkg-deb -I "$deb")
grep -q 'Depends:.*libqt6core6' <<<"$info" || fail "the package names no Qt dependency"
if grep -q '^/usr/share/doc/oltan-suite/README.md$' "$scratch/contents"; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/oltan-suite/README.md > "$scratch/README.md"
  if grep -q 'build/bin' "$scratch/README.md"; then fail "the installed README speaks of build/bin"; fi
fi

echo "== maintainer scripts"
# With stand-ins for the system's tools: a failing systemd-sysusers fails the install.
fakebin="$scratch/fakebin"
mkdir -p "$fakebin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$scratch" > "$fakebin/$tool"
done
printf '#!/bin/sh\necho "systemd-sysusers $*" >> "%s/calls"\nexit "${SYSUSERS_EXIT:-0}"\n' \
  "$scratch" > "$fakebin/systemd-sysusers"
chmod +x "$fakebin"/*
PATH="$fakebin:$PATH" sh systemd/postinst configure || fail "postinst failed"
grep -qx "systemd-sysusers oltan-netbridge.conf" "$scratch/calls" || fail "postinst made no user"
if SYSUSERS_EXIT=1 PATH="$fakebin:$PATH" sh systemd/postinst configure 2>/dev/null; then
  fail "postinst hid a failure of systemd-sysusers"
fi
PATH="$fakebin:$PATH" sh systemd/prerm upgrade || fail "prerm failed"
if grep -q "stop" "$scratch/calls"; then fail "prerm stopped the gateways for an upgrade"; fi

echo "== desktop entries and icons"
desktop=$(grep -c '^/usr/share/applications/.*\.desktop$' "$scratch/contents" || true)
[ "$desktop" -eq 5 ] || fail "the package holds $desktop desktop entries, not one per window program"
for entry in docs/desktop/*.desktop; do
  desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  for size in scalable/apps/$icon.svg 48x48/apps/$icon.png; do
    grep -qx "/usr/share/icons/hicolor/$size" "$scratch/contents" || fail "$entry: no icon $size"
  done
done

echo "== systemd units"
units="$scratch/units"
mkdir -p "$units"
cp systemd/netbridge@.service "$units/netbridge@check.service"
cp ddegate/ddegate.service "$units/ddegate.service"
# verify looks for the program each unit starts; the staged tree's stands in for /usr/bin.
stage="$scratch/root"
DESTDIR="$stage" cmake --install "$dir" --prefix /usr >/dev/null
sed -i "s|ExecStart=/usr/bin/|ExecStart=$stage/usr/bin/|" "$units"/*.service
# verify reports a directive it does not know without failing: any word from it is a fault.
quiet() { local said; said=$("$@" 2>&1) && [ -z "$said" ] || { echo "$said" >&2; return 1; }; }
quiet systemd-analyze verify --man=no "$units/netbridge@check.service" ||
  fail "systemd-analyze verify found faults in netbridge@.service"
mkdir -p "$scratch/run" && chmod 700 "$scratch/run"
XDG_RUNTIME_DIR="$scratch/run" quiet systemd-analyze --user verify --man=no "$units/ddegate.service" ||
  fail "systemd-analyze verify found faults in ddegate.service"
score() { sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
netbridge_score=$(systemd-analyze security --offline=yes --no-pager --threshold=25 \
  "$units/netbridge@check.service" | score) || fail "netbridge@.service scores above 2.5"
ddegate_score=$(XDG_RUNTIME_DIR="$scratch/run" systemd-analyze security --user --offline=yes \
  --no-pager --threshold=25 "$units/ddegate.service" | score) || fail "ddegate.service scores above 2.5"
echo "exposure: netbridge@.service $netbridge_score, ddegate.service $ddegate_score (at most 2.5)"

echo "== staged install"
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

for name in netbridge ddegate progload modcfg linkdemo plccli; do
  page="$stage/usr/share/man/man1/$name.1.gz"
  for section in FILES EXAMPLES "SEE ALSO"; do
    zcat "$page" | grep -q "^\.SH \"\?$section" || fail "man $name has no $section section"
  done
done
zcat "$stage/usr/share/man/man1/netbridge.1.gz" > "$scratch/netbridge.1"
for word in 'netbridge@' '/etc/oltan' 'Modbus'; do
  grep -q "$word" "$scratch/netbridge.1" || fail "man netbridge does not name $word"
done
for completion in "$stage"/usr/share/bash-completion/completions/*; do
  bash -n "$completion" || fail "$(basename "$completion"): not a bash script"
done
grep -q -- '--com' "$stage/usr/share/bash-completion/completions/plccli" ||
  fail "plccli's completion does not offer --com"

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
grep -q "$stage$libdir/libplclink.so" "$XDG_CONFIG_HOME/Oltan/components.conf" ||
  fail "the component was not registered from the staged tree"

echo "== a project through the staged ddegate's JSON form"
"$bin/ddegate" --import ddegate/examples/plant.json --output "$scratch/plant.dde" ||
  fail "ddegate could not import ddegate/examples/plant.json"
"$bin/ddegate" --export "$scratch/plant.dde" > "$scratch/plant.json" || fail "ddegate could not export"
grep -q '"channels"' "$scratch/plant.json" || fail "ddegate's export holds no channels"
echo "== the examples, as an admin would use them"
# The service's folder from the commented examples, on loopback and ports free for a check.
line1="$scratch/etc/oltan/netbridge/line1"
mkdir -p "$line1" "$scratch/state"
sed 's/^ModbusPort=502$/ModbusPort=15502/; s/^UdpPort=1000$/UdpPort=15000/; s/^TcpPort=1000$/TcpPort=15000/; s/^#ListenAddress=.*/ListenAddress=127.0.0.1/' \
  docs/examples/netbridge.conf > "$line1/netbridge.conf"
cp docs/examples/ports.conf "$line1/"
"$bin/netbridge" --headless --settings-dir "$line1" --data-dir "$scratch/state" > "$scratch/nb.out" 2>&1 &
nb_pid=$!
for _ in $(seq 100); do grep -q "/dev/ttyUSB0" "$scratch/nb.out" && break; sleep 0.1; done
kill "$nb_pid" 2>/dev/null || true
wait "$nb_pid" 2>/dev/null || true
grep -q "server mode, UDP 15000, TCP 15000, Modbus 15502, COM 1" "$scratch/nb.out" ||
  { cat "$scratch/nb.out" >&2; fail "netbridge did not take the example settings"; }
grep -q "/dev/ttyUSB0" "$scratch/nb.out" || fail "netbridge did not take the example port map"
"$bin/progload" --info "$stage/usr/share/doc/oltan-suite/examples/sample.PKG" --json |
  grep -q '"typeName"' || fail "progload could not read the example package"
"$bin/ddegate" --import "$stage/usr/share/doc/oltan-suite/examples/plant.json" \
  --output "$scratch/example.dde" || fail "ddegate could not import the example project"
echo "package and staged tree: good"
