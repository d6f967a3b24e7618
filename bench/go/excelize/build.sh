#!/usr/bin/env bash
# Builds the excelize reference writer into $1 from the Go module proxy (the
# versions go.sum pins). The benchmarks that print excelize beside the
# service's own writer run it first; Go's build cache makes it quick after
# the first time.
set -euo pipefail
out=${1:?usage: build.sh OUTPUT}
go=$(command -v go || true)
for g in /usr/local/go/bin/go /usr/lib/go/bin/go; do
  [ -n "$go" ] || { [ -x "$g" ] && go=$g; }
done
[ -n "$go" ] || { echo "Go is needed to build the excelize reference" >&2; exit 1; }
cd "$(dirname "$0")"
GOFLAGS=-mod=readonly "$go" build -trimpath -o "$out" .
