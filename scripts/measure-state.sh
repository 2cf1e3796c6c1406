#!/usr/bin/env bash
# Compares what saving and restoring a full loop bank costs before and after a change:
# bench/StateBench.cpp of this tree is built at BASE_REV (in a temporary worktree under
# /tmp, with that bench source and bench/BenchRun.h copied in) and at this tree's working
# copy, and the two are run back to back on the same machine. Prints each figure before
# and after: the save's wall time and the calling thread's CPU time, the snapshot copy,
# the state's size, and for 64-, 256- and 1024-sample blocks the time from
# setStateInformation until the loops sound and until the restore is over, with the worst
# block as a share of its period.
# Usage: scripts/measure-state.sh [BASE_REV]   (default: the merge base with main)
# BUILD_ROOT (default: build/ in the clone) selects this tree's build (its release tree);
# TORVEL_STATE_BENCH=PATH runs that benchmark program as this tree's, without building.
# TORVEL_SMOKE=1 builds no base: it runs this tree's save and its restore at 256-sample
# blocks once and prints them in both columns, so the suite checks that the script works.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly smoke=${TORVEL_SMOKE:-}
if [[ -n "$smoke" ]]; then
    readonly base=HEAD
else
    readonly base=${1:-$(git -C "$TORVEL_ROOT" merge-base HEAD main)}
fi
readonly baseName=$(git -C "$TORVEL_ROOT" rev-parse --short "$base")
readonly benchFlags=(-DCMAKE_BUILD_TYPE=Release -DTORVEL_PLUGINS=OFF -DTORVEL_TESTS=OFF -DTORVEL_BENCHMARKS=ON
                     -DTORVEL_FUZZ=OFF -DTORVEL_SANITIZE=)

torvel_install_packages "${TORVEL_BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev python3

workDir=$(mktemp -d /tmp/torvel-measure-state.XXXXXX)
readonly baseTree=$workDir/base
cleanup()
{
    git -C "$TORVEL_ROOT" worktree remove --force "$baseTree" 2> /dev/null || true
    rm -rf "$workDir"
}
torvel_on_exit cleanup

build_bench()
{
    local -r source=$1 tree=$2 log=$3
    local launcher=()
    command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    { cmake -S "$source" -B "$tree" "${launcher[@]}" "${benchFlags[@]}" \
        && cmake --build "$tree" --target TorvelStateBench -j "$(torvel_jobs)"; } > "$log" 2>&1 \
        || { tail -40 "$log"; torvel_fail "could not build the state benchmark in $source"; }
}

if [[ -z "$smoke" ]]; then
    torvel_log "Building the state benchmark at $baseName"
    git -C "$TORVEL_ROOT" worktree add --detach "$baseTree" "$base" > /dev/null
    cp "$TORVEL_ROOT/bench/StateBench.cpp" "$TORVEL_ROOT/bench/BenchRun.h" "$baseTree/bench/"
    build_bench "$baseTree" "$baseTree/build" "$workDir/base-build.log"
fi

if [[ -n "${TORVEL_STATE_BENCH:-}" ]]; then
    readonly headBench=$TORVEL_STATE_BENCH
else
    torvel_log "Building the state benchmark of this tree"
    torvel_build_release TorvelStateBench > "$workDir/head-build.log" 2>&1 \
        || { tail -40 "$workDir/head-build.log"; torvel_fail "could not build the state benchmark of this tree"; }
    readonly headBench=$BUILD_ROOT/release/bench/TorvelStateBench
fi
[[ -x "$headBench" ]] || torvel_fail "no state benchmark at $headBench"

benchOptions=(--benchmark_format=json --benchmark_out_format=json)
[[ -n "$smoke" ]] && benchOptions+=("--benchmark_filter=^(SaveFullBank|RestoreFullBank/256)/")

for side in base head; do
    [[ -n "$smoke" && $side == base ]] && continue
    if [[ $side == base ]]; then bench=$baseTree/build/bench/TorvelStateBench; else bench=$headBench; fi
    torvel_log "Running it ($side)"
    "$bench" "${benchOptions[@]}" --benchmark_out="$workDir/$side.json" > /dev/null \
        || torvel_fail "the $side benchmark failed"
done
[[ -n "$smoke" ]] && cp "$workDir/head.json" "$workDir/base.json"

python3 - "$workDir/base.json" "$workDir/head.json" "$baseName" << 'PY'
import json, sys

def figures(path):
    runs = json.load(open(path))["benchmarks"]
    return {r["name"].split("/iterations")[0]: r for r in runs}

before, after = figures(sys.argv[1]), figures(sys.argv[2])
rows = [
    ("SaveFullBank", "save_wall_ms", "save: wall", "ms"),
    ("SaveFullBank", "save_thread_cpu_ms", "save: calling thread CPU", "ms"),
    ("SaveFullBank", "capture_wall_ms", "  of which capture() alone", "ms"),
    ("SaveFullBank", "state_MB", "state size (raw %.2f MB)" % after["SaveFullBank"]["raw_MB"], "MB"),
]
for block in (64, 256, 1024):
    name = "RestoreFullBank/%d" % block
    rows += [
        (name, "set_call_ms", "%4d-sample blocks: setStateInformation call" % block, "ms"),
        (name, "to_sound_ms", "%4d-sample blocks: until the loops sound" % block, "ms"),
        (name, "to_restored_ms", "%4d-sample blocks: until isRestoring() is false" % block, "ms"),
        (name, "worst_block_pct", "%4d-sample blocks: worst block while restoring" % block, "% of period"),
        (name, "worst_playing_block_pct", "%4d-sample blocks: worst of 2000 playing after it" % block, "% of period"),
    ]

print("\nFull bank: six lanes of 30 s stereo pink noise at 48 kHz, all playing")
print("%-52s %12s %12s" % ("", sys.argv[3], "this tree"))
for bench, key, label, unit in rows:
    b = before.get(bench, {}).get(key)
    a = after.get(bench, {}).get(key)
    show = lambda v: "-" if v is None else ("%.2f" % v if unit == "MB" else "%.1f" % v if v < 1000 else "%.0f" % v)
    print("%-52s %12s %12s  %s" % (label, show(b), show(a), unit))

# A figure that this tree's benchmark ran without giving means the two no longer agree.
missing = [label.strip() for bench, key, label, unit in rows if bench in after and key not in after[bench]]
if missing:
    sys.exit("this tree's benchmark gave no figure for: " + ", ".join(missing))
PY
