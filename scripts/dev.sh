#!/usr/bin/env bash
# Developer entry point. Installs missing Debian packages, builds, and runs:
#   bash scripts/dev.sh demo [--keep] - the command-line host on the shipped
#                                scenario, against the embedded stand-in service;
#                                --keep leaves the service and its inspector page
#                                up afterwards, until Enter or Ctrl-C
#   bash scripts/dev.sh test   - the whole test suite (debug preset)
#   bash scripts/dev.sh test-preset NAME - the tests of one preset (asan, tsan, ...)
#   bash scripts/dev.sh fuzz [SECONDS] [TARGET...] - builds the fuzz preset and runs
#                                each fuzz target (default: all) for SECONDS (30)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config libsqlite3-dev zlib1g-dev
  libcurl4-openssl-dev libssl-dev libplist-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# For the tests only: the inspector page's browser test, the Python example,
# and the fuzz preset (clang with its libFuzzer and sanitizer runtimes).
TEST_PACKAGES=(python3 chromium clang libclang-rt-14-dev)

install_missing() {
  local missing=()
  local wanted=("${PACKAGES[@]}")
  if [ "${1:-}" = "--for-tests" ]; then wanted+=("${TEST_PACKAGES[@]}"); fi
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
  fi
}

build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
}

# Runs the fuzz targets built by the fuzz preset, each for $1 seconds, on a
# working corpus in build/fuzz/runs/<name> seeded from fuzz/corpus/<name>.
# Fails when any target finds a crash, a sanitizer report or a broken check.
run_fuzzers() {
  local seconds=$1
  shift
  local targets=("$@") failed=()
  if ((${#targets[@]} == 0)); then
    for bin in build/fuzz/fuzz/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
  fi
  for name in "${targets[@]}"; do
    local work="build/fuzz/runs/$name"
    mkdir -p "$work/corpus"
    echo "fuzz $name: ${seconds} s" >&2
    if UBSAN_OPTIONS=print_stacktrace=1 "./build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$name" \
        >"$work/log" 2>&1; then
      sed -n 's/^stat::number_of_executed_units: */  executions: /p' "$work/log" >&2
    else
      echo "fuzz $name FAILED; the log and the input are in $work" >&2
      tail -n 40 "$work/log" >&2
      failed+=("$name")
    fi
  done
  ((${#failed[@]} == 0))
}

case "${1:-}" in
  demo)
    keep=()
    if [ "${2:-}" = "--keep" ]; then keep=(--keep-serving); fi
    install_missing
    build release --target nuvari-host nuvari-service
    data=$(mktemp -d)
    trap 'rm -rf "$data"' EXIT
    # First launch, events, revenue, background and foreground, a kill and a
    # relaunch 20 seconds later; the embedded stand-in service then reports
    # what it received and answered.
    ./build/release/host/nuvari-host --data-dir "$data" --time-scale 20 "${keep[@]}" \
      examples/first-launch.scenario
    ;;
  test)
    install_missing --for-tests
    build debug
    ctest --preset debug
    ;;
  test-preset)
    install_missing --for-tests
    build "$2"
    ctest --preset "$2"
    ;;
  fuzz)
    install_missing --for-tests
    build fuzz
    seconds=${2:-30}
    shift $(($# < 2 ? $# : 2))
    run_fuzzers "$seconds" "$@"
    ;;
  *)
    echo "usage: $0 demo [--keep] | test | test-preset NAME | fuzz [SECONDS] [TARGET...]" >&2
    exit 2
    ;;
esac
