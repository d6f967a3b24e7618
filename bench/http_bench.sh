#!/usr/bin/env bash
# Load figures of the HTTP service on loopback, each side by side with its
# reference in one run, 64 connections throughout:
#
#  1. a refused-token request (GET /tolva/units/list without a token: the
#     whole middleware chain and the verifier, no store work) against nginx
#     serving a small static JSON file;
#  2. GET /tolva/units/list (page 1, size 10 of 10,000 units, with a token)
#     against the raw libmongoc find + count of the same page on the same
#     FerretDB, as many threads as connections (LIST_CONNS, default 16: the
#     SQLite-backed FerretDB of the dev stack answers a count over 10,000
#     documents in tens of milliseconds, so 64 callers only queue on it);
#
#  3. side by side with the Go reference (bench/go/gin: gin and the
#     official Go MongoDB driver, built here from the Go module proxy) on
#     the same store, the CPU time each server process spends per request
#     (the run time of all its threads, /proc/<pid>/task/*/schedstat in
#     nanoseconds, over a wrk run, divided by the requests wrk completed;
#     neither server ends threads while it serves): a refused token, a list
#     page of the 20-record "cates", page 1 of 10 of the 10,000 "units", and a small
#     create of a unit (CPU_CONNS connections, default 16; CPU_SECONDS
#     each, default 10);
#
# and the service's peak resident memory (VmHWM). Prints figures; it is not
# a test and gates nothing.
#
#   bench/http_bench.sh [build-dir]      (default: build; SECONDS_PER_RUN=10)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build}
DUR=${SECONDS_PER_RUN:-10}
CONNS=64
LIST_CONNS=${LIST_CONNS:-16}
LIST_DUR=${LIST_SECONDS:-20}
THREADS=${WRK_THREADS:-8}
CPU_CONNS=${CPU_CONNS:-16}
CPU_DUR=${CPU_SECONDS:-10}
export PATH="$ROOT/.deps/bin:$PATH"
GO=${GO:-$(command -v go || echo /usr/local/go/bin/go)}

cmake --build "$BUILD" --target tolva_http_bench >/dev/null
GIN_REF="$ROOT/$BUILD/bench/tolva-gin-ref"
(cd bench/go/gin && "$GO" build -o "$GIN_REF" .)
WORK=$(mktemp -d)
chmod 755 "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The service, fed commands through a fifo.
mkfifo "$WORK/cmd"
"$BUILD/bench/tolva_http_bench" <"$WORK/cmd" >/dev/null 2>"$WORK/svc.err" &
SVC=$!
pids+=($SVC)
exec 3>"$WORK/cmd"
for _ in $(seq 1 600); do grep -q '^TOKEN ' "$WORK/svc.err" && break; sleep 0.1; done
PORT=$(awk '/^PORT /{print $2}' "$WORK/svc.err")
TOKEN=$(awk '/^TOKEN /{print $2}' "$WORK/svc.err")
MONGO_DSN=$(awk '/^MONGO /{print $2}' "$WORK/svc.err")
[ -n "$PORT" ] || { cat "$WORK/svc.err" >&2; exit 1; }

# The Go reference on the same store, its access lines dropped as ours are.
GIN_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$GIN_REF" -listen "127.0.0.1:$GIN_PORT" -mongo "$MONGO_DSN" -key http-bench-signing-key >"$WORK/gin.out" 2>"$WORK/gin.err" &
GIN=$!
pids+=($GIN)
for _ in $(seq 1 100); do grep -q '^listening' "$WORK/gin.out" && break; sleep 0.1; done
grep -q '^listening' "$WORK/gin.out" || { cat "$WORK/gin.err" >&2; exit 1; }
: >"$WORK/gin.out"

# nginx on a free port, in the foreground, with a file of the same size as
# the refusal answer.
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$PORT/tolva/units/list" >"$WORK/www/refused.json"
chmod -R a+rX "$WORK/www"
cat >"$WORK/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx-access.log combined buffer=64k;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $WORK/www; default_type application/json; }
  }
}
CONF
mkdir -p "$WORK/tmp"
nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!)
for _ in $(seq 1 100); do (exec 4<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break; sleep 0.1; done

# wrk's requests/s and its p50 / p99 latency in ms.
wrk_run() {
  local conns=$1 dur=$2 threads=$THREADS out
  shift 2
  [ "$threads" -gt "$conns" ] && threads=$conns
  out=$(wrk -t"$threads" -c"$conns" -d"${dur}s" --timeout 60s --latency "$@")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/{printf "%s ", $0}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") ${errs}"
}
to_ms() {
  awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v }'
}
row() { printf "%-44s %12s req/s   p50 %8s ms   p99 %8s ms  %s\n" "$1" "$2" "$3" "$4" "${5:-}"; }

echo "== refused token vs nginx static file ($CONNS connections, ${DUR}s each)"
read -r T_RPS T_P50 T_P99 T_ERR <<<"$(wrk_run "$CONNS" "$DUR" "http://127.0.0.1:$PORT/tolva/units/list")" || true
read -r N_RPS N_P50 N_P99 N_ERR <<<"$(wrk_run "$CONNS" "$DUR" "http://127.0.0.1:$NGINX_PORT/refused.json")" || true
row "tolva GET /tolva/units/list, no token" "$T_RPS" "$T_P50" "$T_P99" "$T_ERR"
row "nginx GET /refused.json" "$N_RPS" "$N_P50" "$N_P99" "$N_ERR"
awk -v a="$T_RPS" -v b="$N_RPS" 'BEGIN{printf "ratio tolva/nginx: %.2f (target >= 0.5)\n", a/b}'

echo "== /units/list page of 10 of 10,000 vs raw find+count ($LIST_CONNS connections / threads, ${LIST_DUR}s each)"
# Both sides run on a store warmed by the same short raw run first.
echo "raw $LIST_CONNS 3 WARM" >&3
for _ in $(seq 1 600); do grep -q '^WARM ' "$WORK/svc.err" && break; sleep 0.1; done
read -r L_RPS L_P50 L_P99 L_ERR <<<"$(wrk_run "$LIST_CONNS" "$LIST_DUR" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/tolva/units/list?page=1&size=10")" || true
HWM=$(awk '/VmHWM/{print $2, $3}' "/proc/$SVC/status")
echo "raw $LIST_CONNS $LIST_DUR" >&3
for _ in $(seq 1 $((LIST_DUR * 10 + 600))); do grep -q '^RAW ' "$WORK/svc.err" && break; sleep 0.1; done
read -r _ R_RPS R_P50 R_P99 R_FAIL <<<"$(grep '^RAW ' "$WORK/svc.err")"
row "tolva GET /tolva/units/list?page=1&size=10" "$L_RPS" "$L_P50" "$L_P99" "$L_ERR"
row "raw libmongoc find+count" "$R_RPS" "$R_P50" "$R_P99" "$R_FAIL"
awk -v a="$L_RPS" -v b="$R_RPS" 'BEGIN{printf "ratio tolva/raw: %.2f (target >= 0.8)\n", a/b}'
echo "tolva peak RSS (VmHWM, before the raw run): $HWM"

# The CPU time a process's threads have run, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{t += $1} END{printf "%.0f\n", t}'; }
cat >"$WORK/create.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"箱"}'
wrk.headers["Content-Type"] = "application/json"
LUA
# One wrk run against `pid`'s port: "<req/s> <requests> <CPU us per request> <errors>".
cpu_run() {
  local pid=$1 url=$2 t0 t1 out reqs rps errs threads=$THREADS
  shift 2
  [ "$threads" -gt "$CPU_CONNS" ] && threads=$CPU_CONNS
  t0=$(cpu_ns "$pid")
  out=$(wrk -t"$threads" -c"$CPU_CONNS" -d"${CPU_DUR}s" --timeout 60s "$@" "$url")
  t1=$(cpu_ns "$pid")
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/{printf "%s ", $0}' <<<"$out")
  awk -v r="$rps" -v n="$reqs" -v d=$((t1 - t0)) -v e="$errs" \
    'BEGIN{printf "%s %s %.1f %s\n", r, n, n ? d / 1e3 / n : 0, e}'
}
echo "== CPU per request, tolva vs the Go reference (gin + Go driver), same store ($CPU_CONNS connections, ${CPU_DUR}s each)"
printf "%-34s %12s %12s %14s %14s %8s\n" "" "tolva req/s" "gin req/s" "tolva us/req" "gin us/req" "ratio"
cpu_case() {
  local label=$1 path=$2 a b
  shift 2
  read -r A_RPS _ A_CPU A_ERR <<<"$(cpu_run "$SVC" "http://127.0.0.1:$PORT$path" "$@")" || true
  read -r B_RPS _ B_CPU B_ERR <<<"$(cpu_run "$GIN" "http://127.0.0.1:$GIN_PORT$path" "$@")" || true
  awk -v l="$label" -v ar="$A_RPS" -v br="$B_RPS" -v a="$A_CPU" -v b="$B_CPU" \
    'BEGIN{printf "%-34s %12s %12s %14.1f %14.1f %8.2f\n", l, ar, br, a, b, (b > 0 ? a / b : 0)}'
  [ -z "$A_ERR$B_ERR" ] || echo "   (errors: tolva ${A_ERR:-none}; gin ${B_ERR:-none})"
}
AUTH=(-H "Authorization: Bearer $TOKEN")
cpu_case "refused token (/units/list)" "/tolva/units/list"
cpu_case "/cates/list, 20 records" "/tolva/cates/list?page=1&size=20" "${AUTH[@]}"
cpu_case "/units/list page 1 of 10, 10,000" "/tolva/units/list?page=1&size=10" "${AUTH[@]}"
cpu_case "/units/create" "/tolva/units/create" "${AUTH[@]}" -s "$WORK/create.lua"
echo "target: ratio (tolva CPU / gin CPU per request) <= 0.5 on every line"
echo "quit" >&3
exec 3>&-
wait "$SVC" 2>/dev/null || true
