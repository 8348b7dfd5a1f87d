#!/bin/bash
# Instructions the stand-in service spends per signed event request, counted
# by callgrind, so the figure does not depend on how busy the machine is.
#
# Runs the delivery benchmark's bare keep-alive socket loop against the
# service under callgrind twice, with two request counts, and prints the
# difference per request (start-up cancels out): for the whole process, and
# for the request path alone (the serving threads; the process total also
# holds tearing down the records at exit; 0 for a build without its own
# HTTP server).
#
#   bash bench/service_instructions.sh [BUILD_DIR] [SERVICE_BINARY]
#
# BUILD_DIR defaults to build/release; SERVICE_BINARY to the service built
# there (give another build to compare). Needs valgrind.
set -euo pipefail
build=${1:-build/release}
service=$(realpath "${2:-$build/service/nuvari-service}")
bench=$(realpath "$build/bench/nuvari_delivery_bench")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/under-callgrind" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file="$work/out/cg.%p" "$service" "\$@" 2>>"$work/valgrind.log"
EOF
chmod +x "$work/under-callgrind"

# Inclusive count of the first function matching the pattern, or 0.
inclusive() {
  local n
  n=$(callgrind_annotate --inclusive=yes "$1" 2>/dev/null | grep -E "$2" | head -1 | awk '{gsub(",", "", $1); print $1 + 0}')
  echo "${n:-0}"
}

measure() {  # requests -> "process path", averaged over the benchmark's rounds
  rm -rf "$work/out" && mkdir -p "$work/out"
  "$bench" --benchmark_filter='BarePostService/1' --service "$work/under-callgrind" --bare-requests "$1" \
    > "$work/bench.log" 2>&1 || { cat "$work/bench.log" >&2; exit 1; }
  local total=0 path=0 rounds=0 f
  for f in "$work"/out/cg.*; do
    total=$((total + $(grep -m1 '^summary:' "$f" | awk '{print $2}')))
    path=$((path + $(inclusive "$f" 'HttpServer::serve\(')))
    rounds=$((rounds + 1))
  done
  echo "$((total / rounds)) $((path / rounds))"
}

read -r total1 path1 < <(measure 1000)
read -r total2 path2 < <(measure 4000)
echo "instructions per request: process $(((total2 - total1) / 3000)), request path $(((path2 - path1) / 3000))"
