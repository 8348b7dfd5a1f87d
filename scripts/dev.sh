#!/usr/bin/env bash
# Developer entry point. Installs missing Debian packages, builds, and runs:
#   bash scripts/dev.sh demo [--keep] - the command-line host on the shipped
#                                scenario, against the embedded stand-in service;
#                                --keep leaves the service and its inspector page
#                                up afterwards, until Enter or Ctrl-C
#   bash scripts/dev.sh test   - the whole test suite (debug preset)
#   bash scripts/dev.sh test-preset NAME - the tests of one preset (asan, tsan, ...)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config libsqlite3-dev zlib1g-dev
  libcurl4-openssl-dev libssl-dev libplist-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# For the tests only: the inspector page's browser test.
TEST_PACKAGES=(python3 chromium)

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
  *)
    echo "usage: $0 demo [--keep] | test | test-preset NAME" >&2
    exit 2
    ;;
esac
