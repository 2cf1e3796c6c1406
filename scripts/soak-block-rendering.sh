#!/usr/bin/env bash
# Runs the block-rendering differential sessions for longer than the test suite does:
# SESSIONS per rate and block size (default 100, against the suite's 12), and prints how
# many sessions matched the sample-by-sample reference bit for bit.
# Usage: scripts/soak-block-rendering.sh [SESSIONS]
# BUILD_ROOT (default: build/ in the clone) selects the build tree; TORVEL_PROCESSOR_TESTS=PATH
# runs that test program instead, without building. TORVEL_SMOKE=1 runs 2 sessions per
# case unless SESSIONS is given: the suite checks that the script still works.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [[ -n "${TORVEL_SMOKE:-}" ]]; then
    readonly sessions=${1:-2}
else
    readonly sessions=${1:-100}
fi
torvel_install_packages "${TORVEL_TEST_PACKAGES[@]}"
if [[ -n "${TORVEL_PROCESSOR_TESTS:-}" ]]; then
    readonly tests=$TORVEL_PROCESSOR_TESTS
else
    torvel_build_release TorvelProcessorTests > /dev/null || torvel_fail "the build failed"
    readonly tests=$BUILD_ROOT/release/tests/TorvelProcessorTests
fi
[[ -x "$tests" ]] || torvel_fail "no test program at $tests"

log=$(mktemp)
torvel_on_exit 'rm -f "$log"; torvel_stop_xvfb'
torvel_start_xvfb /dev/null || torvel_fail "Xvfb did not start"

TORVEL_SESSIONS_PER_CASE=$sessions "$tests" \
    --gtest_filter='*BlockRendering.*' | tee "$log" | grep -E "matched|FAILED|Failure"
status=${PIPESTATUS[0]}

awk '/sessions matched/ { total += $5; cases++ }
     END { printf "%d sessions in %d cases matched the reference bit for bit\n", total, cases }' "$log"
exit "$status"
