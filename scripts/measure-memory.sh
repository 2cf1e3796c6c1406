#!/usr/bin/env bash
# Prints what one processor instance takes in memory: anonymous memory (RssAnon), resident
# memory (VmRSS) and the peak (VmHWM), read by bench/MemoryProbe.cpp from /proc/self/status,
# each case in a process of its own so that no peak carries over. At 44.1, 48, 96 and
# 192 kHz: the bare program (no instance), an empty prepared instance, six full 30 s lanes
# recorded through processBlock, the same with three 2 s overdub passes on every lane, and
# a full-bank restore over six full lanes (the peak while restoring, with the state the
# host holds, and the steady state after it). Then the audio the lanes hold and the ratios
# the memory goals are read by, and, unless told not to, TorvelEngineTests' run time.
# Usage: scripts/measure-memory.sh [--before TREE | --before-rev REV] [--no-engine-tests]
#   --before TREE     also measures a configured build tree of an earlier revision (one that
#                     has the probe), side by side: its probe is built there first;
#   --before-rev REV  the same for a revision, built in a temporary worktree with this
#                     tree's probe copied in (and its target added where it is missing).
# BUILD_ROOT (default: build/ in the clone) selects this tree's build (its release tree);
# TORVEL_MEMORY_PROBE=PATH runs that probe as this tree's, without building. A temporary
# worktree goes under TMPDIR (default /tmp): one under the compiler cache's base directory
# builds from the cache. TORVEL_SMOKE=1 measures 48 kHz only, with lanes of 3 s and no
# second build or engine tests, and fails when a figure is missing: the suite checks that
# the script works.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly smoke=${TORVEL_SMOKE:-}
beforeTree='' beforeRev='' engineTests=1
while (( $# > 0 )); do
    case $1 in
        --before) beforeTree=$(cd "${2:?--before needs a build tree}" && pwd); shift 2 ;;
        --before-rev) beforeRev=$(git -C "$TORVEL_ROOT" rev-parse --verify "${2:?--before-rev needs a revision}^{commit}"); shift 2 ;;
        --no-engine-tests) engineTests=; shift ;;
        *) torvel_fail "usage: scripts/measure-memory.sh [--before TREE | --before-rev REV] [--no-engine-tests]" ;;
    esac
done
[[ -n "$beforeTree" && -n "$beforeRev" ]] && torvel_fail "give --before or --before-rev, not both"

if [[ -n "$smoke" ]]; then
    readonly rates=(48000) laneSeconds=3
    beforeTree='' beforeRev='' engineTests=''
else
    readonly rates=(44100 48000 96000 192000) laneSeconds=30
fi
readonly cases=(bare empty lanes layers restore)
readonly caseSeconds=600 testSeconds=900
readonly releaseFlags=(-DCMAKE_BUILD_TYPE=Release -DTORVEL_PLUGINS=ON -DTORVEL_TESTS=ON -DTORVEL_BENCHMARKS=ON
                       -DTORVEL_FUZZ=OFF -DTORVEL_SANITIZE=)

torvel_install_packages "${TORVEL_BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev python3

workDir=$(mktemp -d "${TMPDIR:-/tmp}/torvel-measure-memory.XXXXXX")
readonly workDir baseTree=$workDir/base
cleanup()
{
    [[ -d "$baseTree" ]] && git -C "$TORVEL_ROOT" worktree remove --force "$baseTree" 2> /dev/null
    rm -rf "$workDir"
}
torvel_on_exit cleanup

#==============================================================================
# Builds targets of a configured tree, its log kept in the work folder; fails saying where.
build_in()
{
    local -r tree=$1 log=$2
    shift 2
    cmake --build "$tree" --target "$@" -j "$(torvel_jobs)" > "$log" 2>&1 \
        || { tail -40 "$log"; torvel_fail "could not build $* in $tree (a tree without the probe: use --before-rev;
without the tests: --no-engine-tests)"; }
}

# A temporary worktree of the revision, with this tree's probe and its target.
prepare_revision()
{
    torvel_log "Building the probe at $(git -C "$TORVEL_ROOT" rev-parse --short "$beforeRev")"
    git -C "$TORVEL_ROOT" worktree add --detach "$baseTree" "$beforeRev" > /dev/null
    cp "$TORVEL_ROOT/bench/MemoryProbe.cpp" "$baseTree/bench/"
    grep -q TorvelMemoryProbe "$baseTree/bench/CMakeLists.txt" \
        || sed -n '/^# Not a Google Benchmark program/,/^target_link_libraries (TorvelMemoryProbe/p' \
               "$TORVEL_ROOT/bench/CMakeLists.txt" >> "$baseTree/bench/CMakeLists.txt"

    local launcher=()
    command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # build/release, as in a clone, so that the compiler cache finds this tree's objects.
    cmake -S "$baseTree" -B "$baseTree/build/release" "${launcher[@]}" "${releaseFlags[@]}" > "$workDir/base-configure.log" 2>&1 \
        || { tail -40 "$workDir/base-configure.log"; torvel_fail "could not configure $beforeRev"; }
    beforeTree=$baseTree/build/release
}

# Runs one case of a probe in the work folder; its figures go to OUT as "NAME KILOBYTES".
run_case()
{
    local -r probe=$1 name=$2 rate=$3 state=$4 out=$5
    ( cd "$workDir" && timeout -k 5 "$caseSeconds" "$probe" "$name" "$rate" "$laneSeconds" "$state" ) > "$out.raw" 2> "$out.err" \
        || { cat "$out.err" >&2; echo "error: $probe $name $rate failed" >&2; }
    sed -n 's/^figure //p' "$out.raw" > "$out"
}

# Every case at every rate for one side (before or head), into work/SIDE-RATE-CASE.
measure_side()
{
    local -r side=$1 probe=$2
    local rate name
    for rate in "${rates[@]}"; do
        torvel_log "Measuring $side at $rate Hz"
        for name in "${cases[@]}"; do
            run_case "$probe" "$name" "$rate" "$workDir/$side-$rate.state" "$workDir/$side-$rate-$name"
        done
        rm -f "$workDir/$side-$rate.state"
    done
}

# TorvelEngineTests' wall time in seconds, in a folder of its own, into work/SIDE-engine-tests.
time_engine_tests()
{
    local -r side=$1 tests=$2 folder=$workDir/$1-engine-tests.run
    mkdir -p "$folder"
    local -r start=$(date +%s%N)
    ( cd "$folder" && timeout -k 5 "$testSeconds" "$tests" --gtest_brief=1 ) > "$folder/log" 2>&1 \
        || { tail -20 "$folder/log" >&2; torvel_fail "TorvelEngineTests failed ($side)"; }
    awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.1f\n", ns / 1e9 }' > "$workDir/$side-engine-tests"
}

#==============================================================================
[[ -n "$beforeRev" ]] && prepare_revision
if [[ -n "$beforeTree" ]]; then
    targets=(TorvelMemoryProbe)
    [[ -n "$engineTests" ]] && targets+=(TorvelEngineTests)
    torvel_log "Building ${targets[*]} in $beforeTree"
    build_in "$beforeTree" "$workDir/before-build.log" "${targets[@]}"
    beforeName=$(git -C "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$beforeTree/CMakeCache.txt")" rev-parse --short HEAD 2> /dev/null || echo before)
fi

headTargets=()
[[ -z "${TORVEL_MEMORY_PROBE:-}" ]] && headTargets+=(TorvelMemoryProbe)
[[ -n "$engineTests" ]] && headTargets+=(TorvelEngineTests)
if (( ${#headTargets[@]} > 0 )); then
    torvel_log "Building ${headTargets[*]} of this tree"
    torvel_build_release "${headTargets[@]}" > "$workDir/head-build.log" 2>&1 \
        || { tail -40 "$workDir/head-build.log"; torvel_fail "could not build ${headTargets[*]} of this tree"; }
fi
readonly headProbe=${TORVEL_MEMORY_PROBE:-$BUILD_ROOT/release/bench/TorvelMemoryProbe}
[[ -x "$headProbe" ]] || torvel_fail "no memory probe at $headProbe"

sides=(head)
[[ -n "$beforeTree" ]] && sides=(before head)
for side in "${sides[@]}"; do
    if [[ $side == before ]]; then tree=$beforeTree probe=$beforeTree/bench/TorvelMemoryProbe; else tree=$BUILD_ROOT/release probe=$headProbe; fi
    [[ -x "$probe" ]] || torvel_fail "no memory probe at $probe"
    measure_side "$side" "$probe"
    if [[ -n "$engineTests" ]]; then
        torvel_log "Timing TorvelEngineTests ($side)"
        time_engine_tests "$side" "$tree/tests/TorvelEngineTests"
    fi
done

python3 "$TORVEL_ROOT/scripts/memory_table.py" "$workDir" "$laneSeconds" "${beforeName:-}" "${rates[@]}"
