#!/usr/bin/env bash
# The installed layout and the .deb: `cmake --install` into a scratch
# prefix, then the package CPack makes, unpacked into a scratch root with
# `dpkg -x`, whose tolva and tolva-token run from there; the systemd unit
# is checked with `systemd-analyze verify` when that is on the machine.
# Skips (77) where cpack or dpkg are missing.
#
#   deb_test.sh <build-dir> <version>
set -euo pipefail
BUILD=$1
VERSION=$2
for tool in cpack dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }

# --- cmake --install
cmake --install "$BUILD" --prefix "$SCRATCH/prefix" >/dev/null
for f in bin/tolva bin/tolva-token bin/tolva-configer bin/tolva-seed-users bin/tolva-topdf; do
  [ -x "$SCRATCH/prefix/$f" ] || fail "cmake --install: $f missing or not executable"
done
expect_file "$SCRATCH/prefix/share/tolva/app.example.yaml"
expect_file "$SCRATCH/prefix/lib/systemd/system/tolva.service"

# --- the .deb
cpack -G DEB -B "$SCRATCH/pkg" --config "$BUILD/CPackConfig.cmake" >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log" >&2; fail "cpack"; }
debs=("$SCRATCH"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
DEB=${debs[0]}
[ "$(dpkg-deb -f "$DEB" Package)" = tolva ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version $(dpkg-deb -f "$DEB" Version)"
depends=$(dpkg-deb -f "$DEB" Depends)
for d in adduser libmongoc libnats; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

ROOT="$SCRATCH/root"
dpkg -x "$DEB" "$ROOT"
out=$("$ROOT/usr/bin/tolva" -version) || fail "tolva -version exited with $?"
[ "$out" = "tolva $VERSION" ] || fail "tolva -version printed: $out"
"$ROOT/usr/bin/tolva-token" -conf "$ROOT/usr/share/tolva/app.example.yaml" >"$SCRATCH/token" ||
  fail "tolva-token from the package"
grep -Eq '^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' "$SCRATCH/token" ||
  fail "tolva-token printed: $(cat "$SCRATCH/token")"

UNIT="$ROOT/usr/lib/systemd/system/tolva.service"
expect_file "$UNIT"
grep -qx 'ExecStart=/usr/bin/tolva -conf /etc/tolva/app.yaml' "$UNIT" || fail "unit ExecStart"
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, its command pointed into the scratch root (the
  # check wants the program to exist). Any remark at all is a failure.
  mkdir -p "$SCRATCH/unit"
  sed "s|/usr/bin/tolva|$ROOT/usr/bin/tolva|" "$UNIT" >"$SCRATCH/unit/tolva.service"
  remarks=$(systemd-analyze verify "$SCRATCH/unit/tolva.service" 2>&1) ||
    fail "systemd-analyze verify: $remarks"
  [ -z "$remarks" ] || fail "systemd-analyze verify: $remarks"
else
  echo "systemd-analyze not found: unit not verified"
fi
echo "ok: $(basename "$DEB")"
