#!/usr/bin/env bash
# Measures what the app's window costs: the app runs on a JACK server of its own (dummy
# driver) with its window on an Xvfb of its own, and the CPU time of its threads and of
# the Xvfb is read from /proc over a window of 30 s in each of three cases:
#   1. empty lanes (a first start);
#   2. a full bank of six lanes playing (six 30 s lanes of pink noise in the bank file);
#   3. the same with lane 1 overdubbing and lane 2 armed for the next sync boundary.
# Prints, per case, the GUI (message) thread's, the audio thread's and the whole app's
# share of one core, and the Xvfb's.
# Usage: scripts/measure-window-cost.sh [SECONDS]   (default 30)
# BUILD_ROOT (default: build/ in the clone) selects the build tree; TORVEL_APP=PATH
# measures that app instead, without building (an older build, to compare).
# TORVEL_SHOTS=DIR keeps a screenshot of the screen at the end of each case.
# TORVEL_SMOKE=1 runs every case in a few seconds, with lanes of 3 s: the suite checks
# that the script still works, and its figures mean little.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app-session.sh"

if [[ -n "${TORVEL_SMOKE:-}" ]]; then
    readonly windowSeconds=${1:-2} laneSeconds=3 listenSeconds=5
else
    readonly windowSeconds=${1:-30} laneSeconds=30 listenSeconds=25
fi
readonly period=256 rate=48000
readonly noiseVolume=0.25

torvel_install_packages "${TORVEL_RUN_PACKAGES[@]}" xvfb xdotool fonts-dejavu-core jackd2 sox python3
[[ -n "${TORVEL_SHOTS:-}" ]] && torvel_install_packages imagemagick

torvel_app_or_build
readonly app

workDir=$(mktemp -d)
readonly home=$workDir/home

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
torvel_on_exit cleanup

readonly ticksPerSecond=$(getconf CLK_TCK)

#==============================================================================
# CPU ticks (user + system) of a process or one of its threads. The command name in
# field 2 may hold spaces ("JUCE Timer"), so the fields are counted after its ')'.
cpu_ticks()
{
    local stat
    stat=$(< "$1") || return 1
    stat=${stat##*) }
    awk '{ print $12 + $13 }' <<< "$stat"
}

# Every thread of the app as "TID TICKS", and the Xvfb's and the whole app's ticks.
sample_ticks()
{
    local task
    for task in "/proc/$TORVEL_APP_PID/task/"*; do
        echo "${task##*/} $(cpu_ticks "$task/stat")"
    done
    echo "process $(cpu_ticks "/proc/$TORVEL_APP_PID/stat")"
    echo "xvfb $(cpu_ticks "/proc/$TORVEL_XVFB_PID/stat")"
}

# Prints one case's line. The GUI thread is the main thread (JUCE's message thread); the
# audio thread is JACK's process thread, the busiest of the others that JUCE did not name.
measure_case()
{
    local -r label=$1
    local -r before=$workDir/before.ticks after=$workDir/after.ticks names=$workDir/names

    local task
    for task in "/proc/$TORVEL_APP_PID/task/"*; do
        echo "${task##*/} $(< "$task/comm")"
    done > "$names"

    sample_ticks > "$before"
    local -r start=$(torvel_now_ns)
    sleep "$windowSeconds"
    sample_ticks > "$after"
    local -r elapsedMs=$(torvel_ms_between "$start" "$(torvel_now_ns)")

    torvel_session_app_runs || torvel_fail "the app quit during the case \"$label\""

    if [[ -n "${TORVEL_SHOTS:-}" ]]; then
        mkdir -p "$TORVEL_SHOTS" && import -window root "$TORVEL_SHOTS/${label%%.*}.png"
    fi

    awk -v main="$TORVEL_APP_PID" -v hz="$ticksPerSecond" -v ms="$elapsedMs" -v label="$label" '
        FILENAME == ARGV[1] { name[$1] = substr ($0, length ($1) + 2); next }
        FILENAME == ARGV[2] { start[$1] = $2; next }
        { used[$1] = $2 - start[$1] }
        END {
            audio = 0
            for (id in used)
                if (id != main && id != "process" && id != "xvfb" && name[id] !~ /^JUCE/ && used[id] > audio)
                    audio = used[id]
            share = 100 * 1000 / (hz * ms)
            printf "%-44s GUI %5.1f %%   audio %5.1f %%   process %5.1f %%   Xvfb %5.1f %%\n",
                   label, used[main] * share, audio * share, used["process"] * share, used["xvfb"] * share
        }' "$names" "$before" "$after"
}

#==============================================================================
torvel_session_start_xvfb "$workDir/xvfb.log" || torvel_fail "Xvfb did not start"
torvel_session_start_jack "$period" "$workDir/jackd.log" "$rate" || torvel_fail "the JACK server did not start"

echo "App: $app"
echo "JACK dummy driver at $rate Hz, $period frames; $windowSeconds s per case; % of one core"

# 1. A first start: empty lanes. The window settles before the measure starts.
torvel_session_write_settings "$home" "$rate" || torvel_fail "could not write the settings"
torvel_session_launch "$app" "$home" "$workDir/app.log" || torvel_fail "the app did not start"
sleep 3
measure_case "1. empty lanes"
torvel_session_close || torvel_fail "the app did not quit"

# 2. The bank file that start wrote, with a full bank in it.
torvel_session_write_noise_bank "$(torvel_session_bank_file "$home")" "$laneSeconds" "$rate" "$noiseVolume" "$workDir" \
    || torvel_fail "the bank could not be written"

torvel_session_launch "$app" "$home" "$workDir/app.log" || torvel_fail "the app did not start"

# The loops start together once the bank is in, which is also where the sync period (a
# lane's length) starts: the first sound marks its phase.
torvel_session_record "$workDir/start.wav" "$listenSeconds" TORVEL:out_1 TORVEL:out_2 || torvel_fail "could not record the app"
readonly recordStart=$(torvel_now_ns)
torvel_session_wait_recording "$workDir/start.wav" || torvel_fail "the recording failed"
read -r _ firstSample _ < <(torvel_session_py first-sound "$workDir/start.wav")
[[ "$firstSample" =~ ^[0-9]+$ ]] || torvel_fail "the loops did not play within $listenSeconds s"
readonly loopsStartNs=$(( recordStart + firstSample * 1000000000 / rate ))

measure_case "2. six lanes playing"

# 3. Lane 1 overdubs at once (sync off for that press), then, just after a boundary, lane 2
# is armed to mute at the next one: armed through the whole window when it is shorter than
# the period (a lane's length).
sleep_until_ns()
{
    local -r remainingMs=$(( ($1 - $(torvel_now_ns)) / 1000000 ))
    (( remainingMs > 0 )) && sleep "$(awk -v ms="$remainingMs" 'BEGIN { printf "%.3f", ms / 1000 }')"
}

readonly periodNs=$(( laneSeconds * 1000000000 ))
nextBoundaryNs=$(( loopsStartNs + periodNs ))
while (( nextBoundaryNs < $(torvel_now_ns) + 3000000000 )); do
    nextBoundaryNs=$(( nextBoundaryNs + periodNs ))
done

torvel_session_toggle_sync
sleep 0.3
torvel_session_pedal "$TORVEL_RECORD_PEDAL"
sleep 0.3
torvel_session_toggle_sync
sleep_until_ns $(( nextBoundaryNs + 200000000 ))
torvel_session_card 1
sleep 0.1
torvel_session_pedal "$TORVEL_PLAY_PEDAL"
sleep 0.1
measure_case "3. six playing, one overdubbing, one armed"

torvel_session_close 120 || torvel_fail "the app did not quit"
