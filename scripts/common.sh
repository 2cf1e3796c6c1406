# shellcheck shell=bash
# Shared by the project's scripts: paths, build settings, package installation, a
# private X server and a private JACK server. Sourced, never run on its own.

TORVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${BUILD_ROOT:-$TORVEL_ROOT/build}

TORVEL_APP_RELATIVE=Torvel_artefacts/Release/Standalone/TORVEL
TORVEL_LV2_RELATIVE=Torvel_artefacts/Release/LV2/TORVEL.lv2
TORVEL_VST3_RELATIVE=Torvel_artefacts/Release/VST3/TORVEL.vst3

# What a clone needs to build the app and the plug-ins. JUCE's own package already
# depends on everything its GUI, audio and LV2 code includes; patch mends its VST3 wrapper.
TORVEL_BUILD_PACKAGES=(cmake g++ make patch juce-modules-source libjack-jackd2-dev zlib1g-dev)

# xdpyinfo tells the run command whether a display can be opened.
TORVEL_RUN_PACKAGES=("${TORVEL_BUILD_PACKAGES[@]}" x11-utils)

# The suite: GoogleTest, Google Benchmark, clang with its sanitizer and fuzzer
# runtimes (llvm-14 brings the symbolizer for readable reports), a virtual display
# with its tools, fonts for the editor's text, the real hosts the plug-in runs in, and
# valgrind, which watches the VST3 read damaged states.
TORVEL_TEST_PACKAGES=("${TORVEL_RUN_PACKAGES[@]}"
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev llvm-14
    xvfb xdotool imagemagick fonts-dejavu-core
    jackd2 jalv lilv-utils sox python3 valgrind)

# The screenshot: the app on a virtual display with a JACK server of its own.
TORVEL_SCREENSHOT_PACKAGES=("${TORVEL_RUN_PACKAGES[@]}" xvfb xdotool imagemagick fonts-dejavu-core jackd2)

torvel_log()
{
    printf '\n==> %s\n' "$*"
}

torvel_fail()
{
    printf 'error: %s\n' "$*" >&2
    exit 1
}

#==============================================================================
# Parallel jobs: one per core, but no more than the memory holds (the largest JUCE
# unit needs about 1.7 GB to compile under the sanitizers) and no more than 6, beyond
# which the few large JUCE units leave nothing to gain. TORVEL_JOBS overrides it.
torvel_jobs()
{
    if [[ -n "${TORVEL_JOBS:-}" ]]; then
        echo "$TORVEL_JOBS"
        return
    fi

    local -r maxJobs=6
    local -r megabytesPerJob=2000
    local cores memory byMemory jobs
    cores=$(nproc 2>/dev/null || echo 1)
    memory=$(awk '/^MemAvailable:/ { print int ($2 / 1024) }' /proc/meminfo 2>/dev/null)
    byMemory=$(( ${memory:-$megabytesPerJob} / megabytesPerJob ))
    jobs=$cores
    (( byMemory < jobs )) && jobs=$byMemory
    (( maxJobs < jobs )) && jobs=$maxJobs
    (( jobs < 1 )) && jobs=1
    echo "$jobs"
}

# Parallel tests of a tree, chosen when they start: as many as torvel_jobs allows by cores,
# but only as many as the memory available then holds were the heaviest of them to run at
# once, with a tenth of it left to the rest of the machine. The arguments are the peak
# resident sizes of the tree's heaviest tests in megabytes, largest first
# (scripts/measure-test-memory.sh measures them). TORVEL_JOBS overrides it.
torvel_test_jobs()
{
    if [[ -n "${TORVEL_JOBS:-}" ]]; then
        echo "$TORVEL_JOBS"
        return
    fi

    local -r maxJobs=6
    local -r sizes=("$@")
    local cores memory budget jobs=0 megabytes
    cores=$(nproc 2>/dev/null || echo 1)
    memory=$(awk '/^MemAvailable:/ { print int ($2 / 1024) }' /proc/meminfo 2>/dev/null)
    budget=$(( ${memory:-0} * 9 / 10 ))

    # Beyond the listed sizes, each further test counts as the last of them.
    while (( jobs < cores && jobs < maxJobs )); do
        megabytes=${sizes[jobs < ${#sizes[@]} ? jobs : ${#sizes[@]} - 1]}
        (( megabytes <= budget )) || break
        budget=$(( budget - megabytes ))
        jobs=$(( jobs + 1 ))
    done

    (( jobs < 1 )) && jobs=1
    echo "$jobs"
}

#==============================================================================
torvel_is_installed()
{
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

torvel_missing_packages()
{
    local package
    for package in "$@"; do
        torvel_is_installed "$package" || printf '%s\n' "$package"
    done
}

# Installs those of the given Debian packages that are not installed yet, with sudo
# when not run as root.
torvel_install_packages()
{
    local missing
    mapfile -t missing < <(torvel_missing_packages "$@")

    (( ${#missing[@]} == 0 )) && return 0

    local asRoot=()
    if (( EUID != 0 )); then
        command -v sudo > /dev/null \
            || torvel_fail "installing ${missing[*]} needs root; run this as root or install sudo"
        asRoot=(sudo)
    fi

    torvel_log "Installing ${missing[*]}"
    "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q \
        && "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive \
               apt-get install -y -q --no-install-recommends "${missing[@]}" \
        || torvel_fail "could not install ${missing[*]}"
}

#==============================================================================
# Configures one build tree. Re-running it on an existing tree with the same options
# changes nothing, so the next build only compiles what changed.
torvel_configure()
{
    local -r tree=$1
    shift

    local launcher=()
    if [[ "${TORVEL_CCACHE:-1}" != 0 ]] && command -v ccache > /dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi

    cmake -S "$TORVEL_ROOT" -B "$tree" "${launcher[@]}" "$@"
}

# Configures the Release tree and builds the given targets of it. The test command uses
# the same tree, so its tests and benchmarks stay configured whenever their libraries are
# installed.
torvel_build_release()
{
    local -r tree=$BUILD_ROOT/release
    local withSuite=OFF
    if torvel_is_installed libgtest-dev && torvel_is_installed libgmock-dev \
        && torvel_is_installed libbenchmark-dev; then
        withSuite=ON
    fi

    torvel_configure "$tree" -DCMAKE_BUILD_TYPE=Release -DTORVEL_PLUGINS=ON \
        -DTORVEL_TESTS=$withSuite -DTORVEL_BENCHMARKS=$withSuite -DTORVEL_FUZZ=OFF -DTORVEL_SANITIZE= \
        && cmake --build "$tree" --target "$@" -j "$(torvel_jobs)"
}

#==============================================================================
# A private X server on a free display, found by the server itself (-displayfd), so
# runs side by side never collide. Sets TORVEL_XVFB_PID and exports DISPLAY.
#
# JUCE looks up the ICCCM atoms a window manager creates (WM_PROTOCOLS, WM_STATE) without
# creating them, and uses them unchecked when it opens a window. Without a window manager
# they do not exist; the app ignores the resulting X errors, but any other program (a
# test) is ended by Xlib's default error handler. So the server gets these atoms at
# start and keeps them (-noreset: no reset, which would drop them, when the last client
# leaves).
readonly TORVEL_WINDOW_MANAGER_ATOMS=(WM_PROTOCOLS WM_STATE WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE)

# Usage: torvel_start_xvfb [LOG [WIDTHxHEIGHT]] (a 1280 x 1024 screen unless given).
torvel_start_xvfb()
{
    local -r numberFile=$(mktemp)
    local -r log=${1:-/dev/null} screenSize=${2:-1280x1024}

    Xvfb -displayfd 3 -noreset -screen 0 "${screenSize}x24" -nolisten tcp 3> "$numberFile" > "$log" 2>&1 &
    TORVEL_XVFB_PID=$!

    local attempt
    for (( attempt = 0; attempt < 100; ++attempt )); do
        [[ -s "$numberFile" ]] && break
        kill -0 "$TORVEL_XVFB_PID" 2> /dev/null || break
        sleep 0.1
    done

    local number
    number=$(tr -dc '0-9' < "$numberFile")
    rm -f "$numberFile"

    if [[ -z "$number" ]]; then
        torvel_stop_xvfb
        return 1
    fi

    export DISPLAY=:$number

    local ready=0
    for (( attempt = 0; attempt < 100; ++attempt )); do
        xdpyinfo > /dev/null 2>&1 && { ready=1; break; }
        sleep 0.1
    done

    local atom
    for atom in "${TORVEL_WINDOW_MANAGER_ATOMS[@]}"; do
        (( ready )) && xprop -root -f _TORVEL_ATOM 32a -set _TORVEL_ATOM "$atom" || ready=0
    done
    (( ready )) && xprop -root -remove _TORVEL_ATOM && return 0

    torvel_stop_xvfb
    return 1
}

torvel_stop_xvfb()
{
    if [[ -n "${TORVEL_XVFB_PID:-}" ]]; then
        kill "$TORVEL_XVFB_PID" 2> /dev/null
        wait "$TORVEL_XVFB_PID" 2> /dev/null
        TORVEL_XVFB_PID=
    fi
}

#==============================================================================
# A JACK server of the caller's own on the dummy driver (no sound card); its clients find
# it through JACK_DEFAULT_SERVER. It runs synchronously (-S): each cycle waits for every
# client, so on a busy machine the audio runs late instead of losing or shifting periods
# in what jack_rec records. Clients never start a server themselves: one started behind
# the caller's back would outlive it. Waits until the server answers; sets
# TORVEL_JACK_PID.
# Usage: torvel_start_jack NAME RATE PERIOD [LOG]
torvel_start_jack()
{
    local -r jackServerName=$1 jackServerRate=$2 jackServerPeriod=$3 jackServerLog=${4:-/dev/null}

    if [[ -n "${TORVEL_JACK_PID:-}" ]]; then
        echo "a JACK server of this script already runs (process $TORVEL_JACK_PID)" >&2
        return 1
    fi

    export JACK_DEFAULT_SERVER=$jackServerName
    export JACK_NO_AUDIO_RESERVATION=1
    export JACK_NO_START_SERVER=1

    # A client given 10 s (not 0.5 s) to answer is not dropped, nor refused at connection,
    # while a loaded machine keeps it from running.
    jackd -S --no-realtime -t 10000 -n "$jackServerName" -d dummy -r "$jackServerRate" -p "$jackServerPeriod" \
        > "$jackServerLog" 2>&1 &
    TORVEL_JACK_PID=$!

    # A loaded machine can take seconds to bring the server up.
    local jackAttempt
    for (( jackAttempt = 0; jackAttempt < 300; ++jackAttempt )); do
        kill -0 "$TORVEL_JACK_PID" 2> /dev/null || break
        jack_lsp -s "$jackServerName" > /dev/null 2>&1 && return 0
        sleep 0.1
    done

    torvel_stop_jack
    return 1
}

# SIGTERM and a wait for the process to end, never SIGKILL: a killed server keeps its
# slot in JACK's shared registry, and once eight slots are taken no server starts.
torvel_stop_jack()
{
    [[ -n "${TORVEL_JACK_PID:-}" ]] || return 0

    kill -TERM "$TORVEL_JACK_PID" 2> /dev/null
    wait "$TORVEL_JACK_PID" 2> /dev/null
    # wait returns at once when the server is not this shell's child (a subshell's).
    while kill -0 "$TORVEL_JACK_PID" 2> /dev/null; do
        sleep 0.1
    done
    TORVEL_JACK_PID=
}
