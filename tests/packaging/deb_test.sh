#!/usr/bin/env bash
# The installed layout and the .debs: `cmake --install` into a scratch
# prefix, then the two packages CPack makes (the service's, and the
# development tools' apart), unpacked into a scratch root with `dpkg -x`,
# whose programs run from there; their dependencies read from
# packaging/runtime-packages; the systemd units checked with
# `systemd-analyze verify` when that is on the machine.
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
expect_file "$SCRATCH/prefix/lib/systemd/system/tolva-topdf.service"

# --- the .debs
cpack -G DEB -B "$SCRATCH/pkg" --config "$BUILD/CPackConfig.cmake" >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log" >&2; fail "cpack"; }
DEB="$SCRATCH/pkg/tolva_${VERSION}_amd64.deb"
DEV_DEB="$SCRATCH/pkg/tolva-dev-tools_${VERSION}_amd64.deb"
made=$(cd "$SCRATCH/pkg" && ls ./*.deb | sort | tr '\n' ' ')
[ "$made" = "./tolva-dev-tools_${VERSION}_amd64.deb ./tolva_${VERSION}_amd64.deb " ] ||
  fail "cpack made: $made"
for deb in "$DEB" "$DEV_DEB"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
done
[ "$(dpkg-deb -f "$DEB" Package)" = tolva ] || fail "package name"
[ "$(dpkg-deb -f "$DEV_DEB" Package)" = tolva-dev-tools ] || fail "dev tools' package name"

# Each package's files: the development tools only in theirs.
files=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for f in ./usr/bin/tolva ./usr/bin/tolva-token ./usr/bin/tolva-topdf ./usr/bin/tolva-signatures \
         ./usr/bin/tolva-migrate ./usr/share/tolva/migrations/1_increment_type_unique.up.json \
         ./usr/lib/systemd/system/tolva.service ./usr/lib/systemd/system/tolva-topdf.service; do
  grep -qx "$f" <<<"$files" || fail "tolva lacks $f"
done
# Each listing is read whole before grep -q looks at it: under pipefail a
# grep that stops at its first match would fail the pipe with SIGPIPE.
dev_files=$(dpkg-deb -c "$DEV_DEB" | awk '{print $6}')
for f in ./usr/bin/tolva-configer ./usr/bin/tolva-seed-users; do
  ! grep -qx "$f" <<<"$files" || fail "tolva ships the development tool $f"
  grep -qx "$f" <<<"$dev_files" || fail "tolva-dev-tools lacks $f"
done

# Depends: adduser, every "tolva" entry of the list, and what shlibdeps
# found; Recommends: the conversion peer's own.
list="$(dirname "$0")/../../packaging/runtime-packages"
image_packages() { awk -v image="$1" '!/^#/ && NF { for (i = 2; i <= NF; i++) if ($i == image) print $1 }' "$list"; }
depends=$(dpkg-deb -f "$DEB" Depends)
recommends=$(dpkg-deb -f "$DEB" Recommends)
has() { [[ ", $1," == *", $2"[,\ ]* ]]; }
for d in adduser $(image_packages tolva); do
  has "$depends" "$d" || fail "Depends lacks $d: $depends"
done
for d in libreoffice-calc-nogui fonts-wqy-zenhei; do
  has "$recommends" "$d" || fail "Recommends lacks $d: $recommends"
  ! has "$depends" "$d" || fail "Depends names $d, which only the conversion peer needs"
done
grep -qw postinst <<<"$(dpkg-deb -I "$DEB")" || fail "tolva has no postinst"
! grep -qw postinst <<<"$(dpkg-deb -I "$DEV_DEB")" || fail "tolva-dev-tools has a postinst"

ROOT="$SCRATCH/root"
dpkg -x "$DEB" "$ROOT"
dpkg -x "$DEV_DEB" "$ROOT"
out=$("$ROOT/usr/bin/tolva" -version) || fail "tolva -version exited with $?"
[ "$out" = "tolva $VERSION" ] || fail "tolva -version printed: $out"
"$ROOT/usr/bin/tolva-token" -conf "$ROOT/usr/share/tolva/app.example.yaml" >"$SCRATCH/token" ||
  fail "tolva-token from the package"
grep -Eq '^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' "$SCRATCH/token" ||
  fail "tolva-token printed: $(cat "$SCRATCH/token")"

help=$("$ROOT/usr/bin/tolva-configer" --help) || fail "tolva-configer --help exited with $?"
[[ "$help" == "usage: tolva-configer "* ]] || fail "tolva-configer --help printed: $help"

UNITS="$ROOT/usr/lib/systemd/system"
grep -qx 'ExecStart=/usr/bin/tolva -conf /etc/tolva/app.yaml' "$UNITS/tolva.service" || fail "unit ExecStart"
grep -q '^ExecStart=/usr/bin/tolva-topdf -listen 127.0.0.1:3000 ' "$UNITS/tolva-topdf.service" ||
  fail "tolva-topdf unit ExecStart"
if command -v systemd-analyze >/dev/null; then
  # The units as installed, their commands pointed into the scratch root
  # (the check wants the program to exist). Any remark at all is a failure.
  mkdir -p "$SCRATCH/unit"
  for unit in tolva.service tolva-topdf.service; do
    sed "s|/usr/bin/tolva|$ROOT/usr/bin/tolva|" "$UNITS/$unit" >"$SCRATCH/unit/$unit"
  done
  remarks=$(systemd-analyze verify "$SCRATCH/unit/tolva.service" "$SCRATCH/unit/tolva-topdf.service" 2>&1) ||
    fail "systemd-analyze verify: $remarks"
  [ -z "$remarks" ] || fail "systemd-analyze verify: $remarks"
else
  echo "systemd-analyze not found: units not verified"
fi
echo "ok: $(basename "$DEB") $(basename "$DEV_DEB")"
