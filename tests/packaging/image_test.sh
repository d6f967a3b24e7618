#!/usr/bin/env bash
# The images as a cluster would run them: scripts/image builds both (the
# Debian layers are kept under the build folder and reused by the next
# run), the OCI layouts are checked blob by blob, and then the service and
# the conversion peer start from their images' file systems (chroot in a
# mount namespace of their own, as uid 10001, on the host's network) against
# the test peers on loopback: /readyz answers 200, and a purchase bill
# downloads as xlsx (A4, landscape; its order time in the TZ the pod is
# given, which only the image's tzdata can tell) and as a PDF the peer's
# image printed on A4. Skips (77) where it is not root or lacks mmdebstrap.
#
#   image_test.sh <source-dir> <build-dir>
set -euo pipefail
SRC=$1
BUILD=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: chroot and mmdebstrap need root"; exit 77; }
for tool in mmdebstrap unshare chroot nats-server redis-server ferretdb curl pdfinfo python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done

SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
  # The programs run from the images first (unshare passes no signal on:
  # each writes its own pid), then the peers.
  for f in "$SCRATCH"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$SCRATCH"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1 ($2)"
}

# --- the images
started=$SECONDS
BUILD_DIR="$BUILD" "$SRC/scripts/image" tolva topdf || fail "scripts/image"
echo "images built in $((SECONDS - started)) s"
TOLVA_ROOT="$BUILD/image/tolva/rootfs"
TOPDF_ROOT="$BUILD/image/topdf/rootfs"
VERSION=$(chroot "$TOLVA_ROOT" /usr/bin/tolva -version) || fail "tolva -version in its image"
echo "in the image: $VERSION"

python3 - "$BUILD/image" <<'PY' || fail "OCI layouts"
import gzip, hashlib, json, os, sys
root = sys.argv[1]
def blob(oci, digest):
    path = os.path.join(oci, "blobs", *digest.split(":"))
    data = open(path, "rb").read()
    assert "sha256:" + hashlib.sha256(data).hexdigest() == digest, "blob %s is not its digest" % digest
    return data
for name, entry in (("tolva", "/usr/bin/tolva"), ("topdf", "/usr/bin/tolva-topdf")):
    oci = os.path.join(root, name, "oci")
    assert json.load(open(os.path.join(oci, "oci-layout")))["imageLayoutVersion"] == "1.0.0"
    (m,) = json.load(open(os.path.join(oci, "index.json")))["manifests"]
    manifest = json.loads(blob(oci, m["digest"]))
    config = json.loads(blob(oci, manifest["config"]["digest"]))
    assert config["config"]["User"] == "10001:10001", config["config"]
    assert config["config"]["Entrypoint"] == [entry], config["config"]
    diff_ids = ["sha256:" + hashlib.sha256(gzip.decompress(blob(oci, l["digest"]))).hexdigest()
                for l in manifest["layers"]]
    assert diff_ids == config["rootfs"]["diff_ids"], "diff_ids"
    size = sum(l["size"] for l in manifest["layers"])
    print("%s: %s, %d layers, %.0f MiB compressed" % (name, m["annotations"]["org.opencontainers.image.ref.name"],
                                                     len(diff_ids), size / 2**20))
PY
for root in "$TOLVA_ROOT" "$TOPDF_ROOT"; do
  grep -qx 'tolva:x:10001:10001:tolva:/var/lib/tolva:/usr/sbin/nologin' "$root/etc/passwd" ||
    fail "no user tolva (10001) in $root"
  [ -f "$root/usr/share/zoneinfo/Asia/Shanghai" ] || fail "no tzdata in $root"
done
[ -x "$TOPDF_ROOT/usr/bin/soffice" ] || fail "no LibreOffice in the peer's image"
[ ! -e "$TOLVA_ROOT/usr/bin/soffice" ] || fail "LibreOffice in the service's image"

# --- the peers on loopback
NATS_PORT=$(free_port) MONGO_PORT=$(free_port) REDIS_PORT=$(free_port)
mkdir -p "$SCRATCH/nats" "$SCRATCH/ferretdb"
nats-server -a 127.0.0.1 -p "$NATS_PORT" -js -sd "$SCRATCH/nats" >"$SCRATCH/nats.out" 2>&1 &
PIDS+=($!)
DO_NOT_TRACK=1 ferretdb --handler=sqlite --sqlite-url="file:$SCRATCH/ferretdb/" \
  --listen-addr="127.0.0.1:$MONGO_PORT" --state-dir="$SCRATCH/ferretdb" --debug-addr=- \
  --telemetry=disable >"$SCRATCH/ferretdb.out" 2>&1 &
PIDS+=($!)
redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' >"$SCRATCH/redis.out" 2>&1 &
PIDS+=($!)
wait_port "$NATS_PORT" nats-server
wait_port "$MONGO_PORT" ferretdb
wait_port "$REDIS_PORT" redis-server
# The configuration service the service asks for the store settings at
# start (the development stand-in, from the build).
DSN="mongodb://127.0.0.1:$MONGO_PORT/tessary?connectTimeoutMS=5000"
printf 'tessary-mongo: "%s"\ntessary-redis: "127.0.0.1:%s#0"\n' "$DSN" "$REDIS_PORT" >"$SCRATCH/values.yaml"
"$BUILD/tolva-configer" -nats "nats://127.0.0.1:$NATS_PORT" -file "$SCRATCH/values.yaml" \
  >"$SCRATCH/configer.out" 2>&1 &
PIDS+=($!)

# run_from ROOT NAME COMMAND...: COMMAND inside the image's file system as
# uid 10001, with /proc, /dev, a fresh /tmp and /var/lib/tolva, and the
# test's configuration folder as /etc/tolva, all gone with the namespace.
run_from() {
  local root=$1 name=$2
  shift 2
  unshare --mount --propagation private --fork sh -c '
    root=$1 conf=$2 pidfile=$3; shift 3
    echo $$ >"$pidfile"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o uid=10001,gid=10001,mode=0750 tmpfs "$root/var/lib/tolva"
    mount --bind "$conf" "$root/etc/tolva"
    exec chroot --userspec=10001:10001 "$root" /bin/sh -c "cd /var/lib/tolva && exec \"\$@\"" sh "$@"
  ' sh "$root" "$SCRATCH/conf" "$SCRATCH/$name.pid" "$@" >"$SCRATCH/$name.out" 2>&1 &
  PIDS+=($!)
}

# The init container's migrations, from the image: applied, then nothing
# pending, both a success.
for round in applied "up to date"; do
  chroot --userspec=10001:10001 "$TOLVA_ROOT" env \
    MONGO_MIGRATIONS="/usr/share/tolva/migrations==$DSN" /usr/bin/tolva-migrate \
    >"$SCRATCH/migrate.out" 2>&1 || fail "tolva-migrate in the image ($round): $(cat "$SCRATCH/migrate.out")"
done
grep -q 'mongo-migration up err=>no change' "$SCRATCH/migrate.out" || fail "tolva-migrate: $(cat "$SCRATCH/migrate.out")"
echo "tolva-migrate from the image: applied, then no change"

mkdir -p "$SCRATCH/conf"
PORT=$(free_port) TOPDF_PORT=$(free_port)
sed -e "s/^Port: .*/Port: $PORT/" "$SRC/app.example.yaml" >"$SCRATCH/conf/app.yaml"
chmod 0644 "$SCRATCH/conf/app.yaml"

run_from "$TOPDF_ROOT" topdf env TMPDIR=/tmp /usr/bin/tolva-topdf -listen "127.0.0.1:$TOPDF_PORT"
run_from "$TOLVA_ROOT" tolva env TZ=Asia/Shanghai NATS="nats://127.0.0.1:$NATS_PORT" \
  TOPDF_ADDR="http://127.0.0.1:$TOPDF_PORT" \
  /usr/bin/tolva -conf /etc/tolva/app.yaml
wait_port "$TOPDF_PORT" tolva-topdf
wait_port "$PORT" tolva

API="http://127.0.0.1:$PORT/tolva"
ready=""
for _ in $(seq 1 100); do
  ready=$(curl -s -o "$SCRATCH/readyz" -w '%{http_code}' "http://127.0.0.1:$PORT/readyz" || true)
  [ "$ready" = 200 ] && break
  sleep 0.2
done
[ "$ready" = 200 ] || fail "/readyz answered $ready: $(cat "$SCRATCH/readyz")"
echo "/readyz: $ready $(cat "$SCRATCH/readyz")"

# --- a bill, raised by the clerk, downloaded both ways
"$BUILD/tolva-seed-users" -mongo "$DSN" >"$SCRATCH/seed.out" 2>&1 || fail "tolva-seed-users"
TOKEN=$("$BUILD/tolva-token" -conf "$SCRATCH/conf/app.yaml" -user dev-clerk) || fail "tolva-token"
cate=$(curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"name":"纸张采购","letterName":"CG"}' "$API/cates/create")
[[ "$cate" == *'"errorNo":200'* ]] || fail "category create answered: $cate"
created=$(curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"packId":"650000000000000000000001","planId":"650000000000000000000002","supplierId":"650000000000000000000003","supplier":"镜像纸业","type":"纸张采购","sendTo":"一号库","papers":[{"name":"白卡纸","norm":"350","price":1.2,"orderCount":1100}]}' \
  "$API/bill/purchase/create")
BILL=$(python3 -c 'import json,sys; e=json.loads(sys.argv[1]); assert e["errorNo"]==200, e; print(e["result"])' "$created") ||
  fail "bill create answered: $created"
curl -s -H "Authorization: Bearer $TOKEN" "$API/bill/purchase/detail/$BILL" >"$SCRATCH/detail.json"
curl -s -o "$SCRATCH/bill.xlsx" "$API/bill/purchase/download?id=$BILL"
curl -s -o "$SCRATCH/bill.pdf" "$API/bill/purchase/download?id=$BILL&isPdf=true"

# Debian's python3 carries openpyxl (python3-openpyxl).
/usr/bin/python3 - "$SCRATCH/bill.xlsx" "$SCRATCH/detail.json" <<'PY' || fail "the downloaded workbook"
import datetime, json, re, sys, zoneinfo
import openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
assert ws.page_setup.orientation == "landscape", ws.page_setup.orientation
assert int(ws.page_setup.paperSize) == 9, ws.page_setup.paperSize
created = json.load(open(sys.argv[2]))["result"]["createTime"]
t = datetime.datetime.fromisoformat(created.replace("Z", "+00:00")).astimezone(zoneinfo.ZoneInfo("Asia/Shanghai"))
want = t.strftime("%Y年%m月%d号 %H:%M:%S")
texts = [str(c.value) for row in ws.iter_rows() for c in row if c.value]
printed = [m for s in texts for m in re.findall(r"\d{4}年\d\d月\d\d号 \d\d:\d\d:\d\d", s)]
assert want in printed, "order time %s (Asia/Shanghai of %s) not among %s" % (want, created, printed)
print("xlsx: A4 landscape, order time %s for %s" % (want, created))
PY
[ "$(head -c 5 "$SCRATCH/bill.pdf")" = '%PDF-' ] || fail "the PDF download is no PDF: $(head -c 200 "$SCRATCH/bill.pdf")"
page=$(pdfinfo "$SCRATCH/bill.pdf" | sed -n 's/^Page size: *//p')
# A4 landscape: 842 x 595 points (297 x 210 mm), which pdfinfo names A4.
read -r width _ height _ <<<"$page"
[[ "$page" == *"(A4)"* ]] && awk -v w="$width" -v h="$height" 'BEGIN { exit !(w > h) }' ||
  fail "the PDF's page is $page, not A4 landscape"
echo "pdf: $(stat -c %s "$SCRATCH/bill.pdf") bytes, page $page"
echo "ok: $VERSION from its image, $((SECONDS - started)) s in all"
