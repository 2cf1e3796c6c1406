#!/usr/bin/env bash
# Prints the peak resident memory of each test of a configured and built tree, as ctest
# runs it (one process per test), the heaviest last, and then the largest of them: the
# figure the test command budgets a tree's parallel tests by (run_tests in scripts/test.sh).
# The tests run one at a time unless JOBS says otherwise; a test's own result is ignored.
# Usage: scripts/measure-test-memory.sh TREE [CTEST_ARGS...]   (e.g. -R Editor, -E _NOT_BUILT$)
# Tests that need a display get the caller's DISPLAY: run it under a private Xvfb.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

(( $# >= 1 )) || torvel_fail "usage: scripts/measure-test-memory.sh TREE [CTEST_ARGS...]"
readonly tree=$(cd "$1" && pwd) || exit 1
shift

command -v /usr/bin/time > /dev/null || torvel_fail "/usr/bin/time is missing (Debian package time)"

export PATH=/usr/lib/llvm-14/bin:$PATH
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

readonly workDir=$(mktemp -d /tmp/torvel-test-memory.XXXXXX)
trap 'rm -rf "$workDir"' EXIT

# Each test as ctest would run it: its command, its working directory, its environment.
( cd "$tree" && ctest --show-only=json-v1 "$@" ) > "$workDir/tests.json" || torvel_fail "ctest could not list the tests"

python3 - "$workDir/tests.json" "$workDir/commands" <<'PYTHON' || torvel_fail "could not read ctest's list"
import json, os, shlex, sys

tests = json.load (open (sys.argv[1]))["tests"]
with open (sys.argv[2], "w") as out:
    for number, test in enumerate (tests):
        if "command" not in test:
            continue
        properties = { p["name"]: p["value"] for p in test.get ("properties", []) }
        environment = " ".join (shlex.quote (e) for e in properties.get ("ENVIRONMENT", []))
        directory = properties.get ("WORKING_DIRECTORY", os.path.dirname (test["command"][0]))
        command = " ".join (shlex.quote (c) for c in test["command"])
        name = test["name"].split ("  # GetParam()")[0]
        out.write ("%d\t%s\tcd %s && env %s %s\n" % (number, name, shlex.quote (directory), environment, command))
PYTHON

measure_one()
{
    local -r number=$1 name=$2 command=$3
    local -r record=$workDir/$number.rss
    timeout 900 /usr/bin/time -f '%M' -o "$record" bash -c "$command" > /dev/null 2>&1
    printf '%s\t%s\n' "$(tail -1 "$record" 2> /dev/null || echo 0)" "$name"
}
export -f measure_one
export workDir

while IFS=$'\t' read -r number name command; do
    printf '%s\0%s\0%s\0' "$number" "$name" "$command"
done < "$workDir/commands" \
    | xargs -0 -n 3 -P "${JOBS:-1}" bash -c 'measure_one "$@"' _ > "$workDir/peaks"

[[ -s "$workDir/peaks" ]] || torvel_fail "no test was measured"
awk -F '\t' '$1 == 0 { found = 1 } END { exit found }' "$workDir/peaks" \
    || torvel_fail "no peak was recorded for some tests: /usr/bin/time could not run them"

sort -n "$workDir/peaks" | awk -F '\t' '{ printf "%8.0f MB  %s\n", $1 / 1024, $2 }'
sort -n "$workDir/peaks" | tail -1 | awk -F '\t' '{ printf "heaviest: %.0f MB (%s)\n", $1 / 1024, $2 }'
