#!/usr/bin/env bash
# The test command: installs everything the suite needs, checks the code (the format of
# every C++ file, then clang-tidy over source/ through the sanitizer tree's compile
# database: scripts/check-code.sh), then builds and runs
#   1. the Release tree (app, plug-ins, tests, benchmarks): every test, the real-host
#      ones included, and a short run of each benchmark;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer tree (clang): the GoogleTest
#      suites and a short run of each benchmark, then the state fuzzer and the audio import
#      fuzzer for about a minute each;
#   3. a ThreadSanitizer tree (clang): the thread tests only.
# Everything that needs a display uses one private Xvfb. A later run reuses the trees.
# BUILD_ROOT (default: build/ in the clone) selects where the trees live; TORVEL_JOBS
# overrides the number of parallel jobs; TORVEL_CHECK_FORMAT=0 leaves the format check
# out. Exits non-zero when anything failed.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$TORVEL_ROOT/scripts/setup.sh" test || exit 1

readonly jobs=$(torvel_jobs)
readonly releaseTree=$BUILD_ROOT/release
readonly asanTree=$BUILD_ROOT/asan
readonly tsanTree=$BUILD_ROOT/tsan
readonly clangCompilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

# The peak resident sizes of each tree's six heaviest tests, in MB, largest first, as
# scripts/measure-test-memory.sh measured them, rounded up: a tree runs as many tests at
# once as the memory available when they start holds were the heaviest to meet.
readonly releaseTestMegabytes=(3900 1900 1700 1700 1700 1600)
readonly asanTestMegabytes=(2200 2000 2000 1900 1900 1800)
readonly tsanTestMegabytes=(1600 1200 1000 900 800 800)

# A hung test fails after this long instead of stalling the run.
readonly testTimeoutSeconds=600
readonly fuzzSeconds=60
readonly fuzzInputTimeoutSeconds=25
readonly fuzzMaxInputBytes=65536
readonly fuzzMemoryLimitMegabytes=2048

# Readable sanitizer reports, and a failing exit status on the first one.
export PATH=/usr/lib/llvm-14/bin:$PATH
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

#==============================================================================
# Runs the tests of a tree, as many at once as the memory holds for the sizes of its
# heaviest tests (the name of an array of them); a tree without tests fails too.
# testLauncher, when a caller sets it, is the command that runs ctest.
testLauncher=()

run_tests()
{
    local -r tree=$1
    local -n heaviestTests=$2
    shift 2
    local -r testJobs=$(torvel_test_jobs "${heaviestTests[@]}")
    echo "running the tests of $tree, $testJobs at a time"
    ( cd "$tree" && "${testLauncher[@]}" ctest --output-on-failure --no-tests=error \
          --timeout "$testTimeoutSeconds" -j "$testJobs" "$@" )
}

release_tree()
{
    torvel_configure "$releaseTree" -DCMAKE_BUILD_TYPE=Release -DTORVEL_PLUGINS=ON \
        -DTORVEL_TESTS=ON -DTORVEL_BENCHMARKS=ON -DTORVEL_FUZZ=OFF -DTORVEL_SANITIZE= \
        && cmake --build "$releaseTree" -j "$jobs" \
        && run_tests "$releaseTree" releaseTestMegabytes
}

configure_asan_tree()
{
    torvel_configure "$asanTree" "${clangCompilers[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTORVEL_SANITIZE=address,undefined -DTORVEL_PLUGINS=OFF -DTORVEL_TESTS=ON \
        -DTORVEL_BENCHMARKS=ON -DTORVEL_FUZZ=ON
}

asan_tree()
{
    configure_asan_tree \
        && cmake --build "$asanTree" -j "$jobs" \
        && run_tests "$asanTree" asanTestMegabytes
}

# The format and clang-tidy checks, through the compile database of the sanitizer tree
# (clang), which only needs configuring for them.
code_checks()
{
    configure_asan_tree > /dev/null && "$TORVEL_ROOT/scripts/check-code.sh" "$asanTree"
}

# Seeds a fuzzer's corpus with its own seeds (plug-in states, audio files), which it writes itself
# (-torvel_write_seeds=DIR; the seeds have fixed names, so seeding again only refreshes
# them). A fuzzer without that mode would take the flag for an unknown one and start
# fuzzing, so it is only asked when it has it. The corpus directory is kept between
# runs, so what the fuzzer finds adds up.
seed_fuzzer_corpus()
{
    local -r fuzzer=$1 corpus=$2
    local -r seedFlag=-torvel_write_seeds=

    if grep -q -- "$seedFlag" "$fuzzer"; then
        "$fuzzer" "$seedFlag$corpus"
    else
        echo "$fuzzer writes no seeds; fuzzing from an empty input"
    fi
}

state_fuzzer()
{
    run_fuzzer TorvelStateFuzzer fuzz-corpus fuzz-artifacts
}

# Reads hostile and valid WAV and AIFF files through the import; its dictionary holds the
# chunk names, so that mutations build chunks rather than only break them.
import_fuzzer()
{
    run_fuzzer TorvelImportFuzzer import-fuzz-corpus import-fuzz-artifacts \
        -dict="$TORVEL_ROOT/tests/plugin/import_fuzzer.dict"
}

# Fuzzes one target of the sanitizer tree for fuzzSeconds from its seeds and the corpus
# it kept from earlier runs.
run_fuzzer()
{
    local -r fuzzer=$asanTree/tests/$1
    local -r corpus=$asanTree/$2
    local -r artifacts=$asanTree/$3
    shift 3

    [[ -x "$fuzzer" ]] || { echo "$fuzzer was not built"; return 1; }
    mkdir -p "$corpus" "$artifacts" || return 1
    seed_fuzzer_corpus "$fuzzer" "$corpus" || return 1

    "$fuzzer" -max_total_time="$fuzzSeconds" -timeout="$fuzzInputTimeoutSeconds" \
        -max_len="$fuzzMaxInputBytes" -rss_limit_mb="$fuzzMemoryLimitMegabytes" \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$corpus"
}

# Only the thread tests are built here; the other suites' executables are absent, and
# their placeholder tests (named *_NOT_BUILT) are left out. The runtime of clang 14 needs
# a fixed address layout on kernels with more address randomisation, so ASLR is off.
tsan_tree()
{
    local testLauncher=()
    setarch "$(uname -m)" -R true 2> /dev/null && testLauncher=(setarch "$(uname -m)" -R)

    torvel_configure "$tsanTree" "${clangCompilers[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTORVEL_SANITIZE=thread -DTORVEL_PLUGINS=OFF -DTORVEL_TESTS=ON \
        -DTORVEL_BENCHMARKS=OFF -DTORVEL_FUZZ=OFF \
        && cmake --build "$tsanTree" --target TorvelThreadTests -j "$jobs" \
        && run_tests "$tsanTree" tsanTestMegabytes -E '_NOT_BUILT$'
}

#==============================================================================
stageNames=()
stageResults=()
stageSeconds=()

run_stage()
{
    local -r name=$1 function=$2
    local -r start=$SECONDS

    torvel_log "$name"
    "$function"
    local -r status=$?

    stageNames+=("$name")
    stageSeconds+=($(( SECONDS - start )))
    if (( status == 0 )); then stageResults+=(passed); else stageResults+=(FAILED); fi
}

finish()
{
    torvel_stop_xvfb
}

trap finish EXIT

mkdir -p "$BUILD_ROOT" || torvel_fail "cannot create $BUILD_ROOT"
torvel_start_xvfb "$BUILD_ROOT/xvfb.log" || torvel_fail "could not start Xvfb (see $BUILD_ROOT/xvfb.log)"
echo "Xvfb runs on display $DISPLAY; building with $jobs jobs"

run_stage "Code checks: format and clang-tidy" code_checks
run_stage "Release tree: build and run all tests" release_tree
run_stage "Sanitizer tree (address, undefined): build and run the tests" asan_tree
run_stage "Sanitizer tree (address, undefined): fuzz the state reader for ${fuzzSeconds} s" state_fuzzer
run_stage "Sanitizer tree (address, undefined): fuzz the audio file import for ${fuzzSeconds} s" import_fuzzer
run_stage "Sanitizer tree (thread): build and run the thread tests" tsan_tree

torvel_log "Summary"
failed=0
for i in "${!stageNames[@]}"; do
    printf '  %-7s %5d s  %s\n' "${stageResults[i]}" "${stageSeconds[i]}" "${stageNames[i]}"
    [[ "${stageResults[i]}" == passed ]] || failed=1
done
printf '  total   %5d s\n' "$SECONDS"

exit "$failed"
