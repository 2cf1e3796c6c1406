# shellcheck shell=bash
# Shared by the project's scripts: paths, build settings, package installation, a
# private X server and a private JACK server. Sourced, never run on its own.

TORVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${BUILD_ROOT:-$TORVEL_ROOT/build}

TORVEL_APP_RELATIVE=Torvel_artefacts/Release/Standalone/TORVEL
TORVEL_LV2_RELATIVE=Torvel_artefacts/Release/LV2/TORVEL.lv2
TORVEL_VST3_RELATIVE=Torvel_artefacts/Release/VST3/TORVEL.vst3

# What a clone needs to build the app and the plug-ins. JUCE's own package already
# depends on everything its GUI, audio and LV2 code includes; patch mends its VST3 wrapper;
# python3 puts the LV2 bundle's choice scale points at their plain values after JUCE writes it.
TORVEL_BUILD_PACKAGES=(cmake g++ make patch juce-modules-source libjack-jackd2-dev zlib1g-dev python3)

# xdpyinfo tells the run command whether a display can be opened.
TORVEL_RUN_PACKAGES=("${TORVEL_BUILD_PACKAGES[@]}" x11-utils)

# The suite: GoogleTest, Google Benchmark, clang with its sanitizer and fuzzer
# runtimes (llvm-14 brings the symbolizer for readable reports), clang-format and
# clang-tidy for the code checks and Universal Ctags for the function lengths, a virtual
# display with its tools, fonts for the editor's text, the real hosts the plug-in runs in,
# and valgrind, which watches the VST3 read damaged states.
TORVEL_TEST_PACKAGES=("${TORVEL_RUN_PACKAGES[@]}"
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev llvm-14 clang-format-14 clang-tidy-14 universal-ctags
    xvfb xdotool imagemagick fonts-dejavu-core
    jackd2 jalv lilv-utils sox valgrind time)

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

# The app the measuring scripts run: TORVEL_APP when the caller built it (the suite's
# short runs), else the Release tree's, built first. Sets app.
torvel_app_or_build()
{
    if [[ -n "${TORVEL_APP:-}" ]]; then
        app=$TORVEL_APP
    else
        torvel_build_release Torvel_Standalone > /dev/null || torvel_fail "the build failed"
        app=$BUILD_ROOT/release/$TORVEL_APP_RELATIVE
    fi
    [[ -x "$app" ]] || torvel_fail "no app at $app"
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
# Test scripts: the cleanup runs on a normal exit, on SIGTERM and SIGINT (a ctest timeout
# that signals, Ctrl-C), and when the script's own budget runs out. CTest 3.25 ends a test
# that times out with SIGKILL, which no trap sees and which would leave its JACK server's
# slot behind, so each test gives up by itself a little before its CTest TIMEOUT. Bash
# runs a trap once the foreground command ends, one more reason why every JACK call is
# bounded (torvel_jack_call). The budget is the given one, else TORVEL_BUDGET_SECONDS
# (which the suite sets for the measuring scripts), else none.
# Usage: torvel_on_exit CLEANUP_COMMAND [BUDGET_SECONDS]
torvel_on_exit()
{
    trap "$1" EXIT
    trap 'echo "stopped by SIGTERM" >&2; exit 143' TERM
    trap 'echo "stopped by SIGINT" >&2; exit 130' INT

    local -r budget=${2:-${TORVEL_BUDGET_SECONDS:-}} owner=$BASHPID
    [[ "$budget" =~ ^[0-9]+$ ]] || return 0
    # The watchdog ends with its script, even one killed outright.
    (
        trap - TERM INT EXIT
        for (( second = 0; second < budget; ++second )); do
            sleep 1
            kill -0 "$owner" 2> /dev/null || exit 0
        done
        echo "error: gave up after the test's budget of $budget s" >&2
        kill -TERM "$owner" 2> /dev/null
    ) > /dev/null &
    TORVEL_WATCHDOG_PID=$!
}

#==============================================================================
# A JACK server of the caller's own on the dummy driver (no sound card); its clients find
# it through JACK_DEFAULT_SERVER. It runs synchronously (-S): each cycle waits for every
# client, so on a busy machine the audio runs late instead of losing or shifting periods
# in what jack_rec records. Clients never start a server themselves: one started behind
# the caller's back would outlive it. Waits until the server answers; sets
# TORVEL_JACK_PID. The project's servers are all named torvel-*, which is how what a
# killed one left behind is told from other people's servers.
# Usage: torvel_start_jack NAME RATE PERIOD [LOG]
readonly TORVEL_JACK_PREFIX=torvel-

# Every JACK client the scripts run is bounded: a jack2 client can deadlock in
# jack_client_close on a loaded machine and would hang its script for good.
# torvel_jack_call is for a call that does one thing (jack_connect), torvel_jack_poll for
# a call in a loop that asks again (jack_lsp), torvel_jack_run SECONDS for a client that
# runs for a while (jack_rec, a tone, jalv); -k 2 ends a client stuck after the signal.
# The bounds are there to end a deadlock, not a slow call on a loaded machine: a client
# killed halfway may leave the server a client that no longer answers.
TORVEL_JACK_CALL_SECONDS=${TORVEL_JACK_CALL_SECONDS:-20}
TORVEL_JACK_POLL_SECONDS=${TORVEL_JACK_POLL_SECONDS:-8}

torvel_jack_call()
{
    timeout -k 2 "$TORVEL_JACK_CALL_SECONDS" "$@"
}

torvel_jack_poll()
{
    timeout -k 2 "$TORVEL_JACK_POLL_SECONDS" "$@"
}

torvel_jack_run()
{
    local -r runSeconds=$1
    shift
    timeout -k 2 "$runSeconds" "$@"
}

# Whether a process exists and has not ended (a zombie has).
torvel_process_runs()
{
    local stat
    { stat=$(< "/proc/$1/stat"); } 2> /dev/null || return 1
    stat=${stat##*) }
    [[ "${stat:0:1}" != Z ]]
}

# Whether a jackd of this user runs under the given server name.
torvel_jack_server_runs()
{
    local -r serverName=$1
    local process pid command argument previous
    # /proc rather than pgrep: a minimal system has no procps.
    for process in /proc/[0-9]*; do
        [[ -O "$process" ]] || continue
        { command=$(< "$process/comm"); } 2> /dev/null || continue
        [[ "$command" == jackd ]] || continue
        pid=${process#/proc/}
        previous=
        while IFS= read -r -d '' argument; do
            [[ ( "$previous" == -n || "$previous" == --name ) && "$argument" == "$serverName" ]] && return 0
            [[ "$argument" == "--name=$serverName" ]] && return 0
            previous=$argument
        done < "/proc/$pid/cmdline" 2> /dev/null
    done
    return 1
}

# The names of this project's servers that have something in /dev/shm: a slot in
# jack2's registry of servers (a killed server's slot is only given back to a server of
# the same name; after eight no server starts), a socket or semaphores.
torvel_jack_shm_names()
{
    local -r uid=$(id -u)
    {
        if [[ -r /dev/shm/jack-shm-registry ]]; then
            # The registry: a 24-byte header, then eight slots of a pid and "jack-UID:NAME:".
            python3 -c '
import sys
uid, prefix, path = sys.argv[1:]
data = open (path, "rb").read (24 + 8 * 264)
head = "jack-%s:%s" % (uid, prefix)
for slot in range (8):
    name = data[28 + slot * 264 : 24 + (slot + 1) * 264].split (b"\0", 1)[0].decode ("utf-8", "replace")
    if name.startswith (head) and name.endswith (":"):
        print (name[len ("jack-%s:" % uid) : -1])
' "$uid" "$TORVEL_JACK_PREFIX" /dev/shm/jack-shm-registry 2> /dev/null
        fi
        local entry
        for entry in /dev/shm/jack_"$TORVEL_JACK_PREFIX"*_"$uid"_* /dev/shm/jack_sem."$uid"_"$TORVEL_JACK_PREFIX"*; do
            [[ -e "$entry" ]] || continue
            entry=${entry#/dev/shm/}
            # The project's server names hold no '_', which ends them here.
            case $entry in
                jack_sem.*) entry=${entry#jack_sem."$uid"_} ;;
                *)          entry=${entry#jack_} ;;
            esac
            echo "${entry%%_*}"
        done
    } | sort -u
}

# Gives back what servers of this project that no longer run left in /dev/shm. A server
# started under a dead one's name takes over its registry slot, replaces its socket and
# semaphores, frees the shared memory of dead servers, and gives it all back when it stops.
torvel_jack_clear_leftovers()
{
    local -r uid=$(id -u)
    local leftover
    while IFS= read -r leftover; do
        [[ "$leftover" == "$TORVEL_JACK_PREFIX"* && "$leftover" =~ ^[A-Za-z0-9.-]+$ ]] || continue
        torvel_jack_server_runs "$leftover" && continue

        echo "clearing what the stopped JACK server $leftover left in /dev/shm" >&2
        local TORVEL_JACK_PID= TORVEL_JACK_NAME=
        torvel_launch_jackd "$leftover" 48000 1024 /dev/null && torvel_stop_jack
        torvel_jack_server_runs "$leftover" || torvel_jack_remove_files "$leftover"
    done < <(torvel_jack_shm_names)
}

# Removes the socket and the semaphores (its own and its clients') of a server that has
# stopped: a client that was killed leaves its semaphore behind.
torvel_jack_remove_files()
{
    [[ "$1" == "$TORVEL_JACK_PREFIX"?* && "$1" != *_* ]] || return 0
    local -r uid=$(id -u)
    rm -f /dev/shm/jack_"$1"_"$uid"_* /dev/shm/jack_sem."$uid"_"$1"_*
}

torvel_start_jack()
{
    local -r jackServerName=$1 jackServerRate=$2 jackServerPeriod=$3 jackServerLog=${4:-/dev/null}

    if [[ -n "${TORVEL_JACK_PID:-}" ]]; then
        echo "a JACK server of this script already runs (process $TORVEL_JACK_PID)" >&2
        return 1
    fi
    [[ "$jackServerName" == "$TORVEL_JACK_PREFIX"* ]] \
        || { echo "the JACK server's name $jackServerName does not start with $TORVEL_JACK_PREFIX" >&2; return 1; }

    export JACK_NO_AUDIO_RESERVATION=1
    export JACK_NO_START_SERVER=1

    torvel_jack_clear_leftovers
    torvel_launch_jackd "$jackServerName" "$jackServerRate" "$jackServerPeriod" "$jackServerLog" || return 1
    export JACK_DEFAULT_SERVER=$jackServerName
}

# Starts jackd and waits until it answers; sets TORVEL_JACK_PID.
torvel_launch_jackd()
{
    local -r jackServerName=$1 jackServerRate=$2 jackServerPeriod=$3 jackServerLog=$4

    # A client given 10 s (not 0.5 s) to answer is not dropped, nor refused at connection,
    # while a loaded machine keeps it from running.
    JACK_NO_AUDIO_RESERVATION=1 \
        jackd -S --no-realtime -t 10000 -n "$jackServerName" -d dummy -r "$jackServerRate" -p "$jackServerPeriod" \
        > "$jackServerLog" 2>&1 &
    TORVEL_JACK_PID=$! TORVEL_JACK_NAME=$jackServerName

    # A loaded machine can take seconds to bring the server up.
    local jackAttempt
    for (( jackAttempt = 0; jackAttempt < 300; ++jackAttempt )); do
        kill -0 "$TORVEL_JACK_PID" 2> /dev/null || break
        JACK_NO_START_SERVER=1 torvel_jack_poll jack_lsp -s "$jackServerName" > /dev/null 2>&1 && return 0
        sleep 0.1
    done

    torvel_stop_jack
    return 1
}

# SIGTERM and a wait for the process to end, never SIGKILL: a killed server keeps its
# slot in JACK's shared registry, and once eight slots are taken no server starts. A
# server still there a minute after SIGTERM is left running, and said so.
torvel_stop_jack()
{
    [[ -n "${TORVEL_JACK_PID:-}" ]] || return 0

    kill -TERM "$TORVEL_JACK_PID" 2> /dev/null
    local waited
    for (( waited = 0; waited < 600; ++waited )); do
        torvel_process_runs "$TORVEL_JACK_PID" || break
        sleep 0.1
    done
    if torvel_process_runs "$TORVEL_JACK_PID"; then
        echo "the JACK server (process $TORVEL_JACK_PID) did not stop within 60 s of SIGTERM" >&2
    else
        wait "$TORVEL_JACK_PID" 2> /dev/null
        torvel_jack_server_runs "$TORVEL_JACK_NAME" || torvel_jack_remove_files "$TORVEL_JACK_NAME"
    fi
    TORVEL_JACK_PID= TORVEL_JACK_NAME=
}

# Stops a client process of the script: SIGTERM, then SIGKILL when it has not ended within
# the given seconds (default 10). A client, unlike the server, may be killed: the server
# takes back what a dead client held. Never used for jackd.
torvel_stop_process()
{
    local -r pid=$1 graceSeconds=${2:-10}
    kill -TERM "$pid" 2> /dev/null
    local waited
    for (( waited = 0; waited < graceSeconds * 10; ++waited )); do
        torvel_process_runs "$pid" || break
        sleep 0.1
    done
    if torvel_process_runs "$pid"; then
        echo "process $pid ($(cat "/proc/$pid/comm" 2> /dev/null)) did not end within $graceSeconds s of SIGTERM; killing it" >&2
        kill -KILL "$pid" 2> /dev/null
    fi
    wait "$pid" 2> /dev/null
}
