#!/usr/bin/env bash
# Runs the block-rendering differential sessions for longer than the test suite does:
# SESSIONS per rate and block size (default 100, against the suite's 12), and prints how
# many sessions matched the sample-by-sample reference bit for bit.
# Usage: scripts/soak-block-rendering.sh [SESSIONS]
# BUILD_ROOT (default: build/ in the clone) selects the build tree.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly sessions=${1:-100}
torvel_install_packages "${TORVEL_TEST_PACKAGES[@]}"
torvel_build_release TorvelProcessorTests > /dev/null || torvel_fail "the build failed"

log=$(mktemp)
trap 'rm -f "$log"; [[ -n ${TORVEL_XVFB_PID:-} ]] && kill "$TORVEL_XVFB_PID" 2> /dev/null' EXIT
torvel_start_xvfb /dev/null

TORVEL_SESSIONS_PER_CASE=$sessions "$BUILD_ROOT/release/tests/TorvelProcessorTests" \
    --gtest_filter='*BlockRendering.*' | tee "$log" | grep -E "matched|FAILED|Failure"
status=${PIPESTATUS[0]}

awk '/sessions matched/ { total += $5; cases++ }
     END { printf "%d sessions in %d cases matched the reference bit for bit\n", total, cases }' "$log"
exit "$status"
