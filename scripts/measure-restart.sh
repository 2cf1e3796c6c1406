#!/usr/bin/env bash
# Measures what a full loop bank costs the app across a restart: six lanes of 30 s of
# stereo audio at 48 kHz saved at quit. The bank is written into the bank file of a first
# start (pink noise, which compresses about as badly as a recorded guitar), then the app
# is started on a JACK server of its own (dummy driver) and timed from launch to the loops
# playing again. The app is then closed, which makes it save the bank itself, and started
# once more from the files it wrote. Last, the same bank is put into the settings file as
# earlier versions kept it, and the start that moves it into the bank file is timed.
# Prints the files' sizes, the times to the window, to the audio ports and to the loops
# playing, the time the close button takes, what the app says each step took, and the
# app's peak memory.
# Usage: scripts/measure-restart.sh [JACK_PERIOD]   (default 256 frames)
# BUILD_ROOT (default: build/ in the clone) selects the build tree; TORVEL_APP=PATH
# measures that app instead, without building; RECORD_SECONDS (default 10) how long the
# output is recorded for the loops to start. TORVEL_SMOKE=1 does it all with lanes of 3 s:
# the suite checks that the script still works, and its figures mean little.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app-session.sh"

readonly period=${1:-256}
readonly rate=48000 lanes=6
if [[ -n "${TORVEL_SMOKE:-}" ]]; then
    readonly laneSeconds=3 recordSeconds=${RECORD_SECONDS:-5}
else
    readonly laneSeconds=30 recordSeconds=${RECORD_SECONDS:-10}
fi
readonly noiseVolume=0.25

torvel_install_packages "${TORVEL_RUN_PACKAGES[@]}" xvfb xdotool fonts-dejavu-core jackd2 sox python3
torvel_app_or_build
readonly app

workDir=$(mktemp -d)
readonly home=$workDir/home
readonly settings=$home/.config/TORVEL.settings
readonly bank=$(torvel_session_bank_file "$home")

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
torvel_on_exit cleanup

seconds()
{
    awk -v ms="$1" 'BEGIN { printf "%.2f s", ms / 1000 }'
}

file_size()
{
    [[ -f "$1" ]] || { echo "none"; return; }
    awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%d bytes (%.1f MB)", b, b / 1e6 }'
}

files()
{
    echo "  settings file       $(file_size "$settings")"
    echo "  bank file           $(file_size "$bank")"
}

#==============================================================================
# Starts the app, records its output until the loops play, and prints the times from
# the launch.
measure_start()
{
    torvel_session_time_start "$app" "$home" "$workDir/app.log" "$workDir/start.wav" "$recordSeconds" \
        || torvel_fail "the start failed"

    echo "$1:"
    echo "  window shown        $(seconds "$TORVEL_WINDOW_MS") after the launch"
    echo "  audio ports open    $(seconds "$TORVEL_PORTS_MS")"
    echo "  loops playing       $(seconds "$TORVEL_PLAYING_MS") (within $TORVEL_PLAYING_WITHIN_MS ms)"
    echo "  the app's steps    $TORVEL_START_STEPS"
    echo "  peak memory         $(awk '/^VmHWM:/ { printf "%d MB", $2 / 1024 }' "/proc/$TORVEL_APP_PID/status")"
}

measure_quit()
{
    torvel_session_close 120 || torvel_fail "the app did not quit"
    echo "Close button with the full bank: $(seconds "$TORVEL_QUIT_MS") until the app had quit"
    echo "  the app's steps     $(torvel_session_quit_steps "$workDir/app.log")"
    echo "Files the app wrote:"
    files
}

#==============================================================================
torvel_session_display "$workDir/xvfb.log" || torvel_fail "no X display and no Xvfb"
torvel_session_start_jack "$period" "$workDir/jackd.log" "$rate" || torvel_fail "the JACK server did not start"

# A first start gives the settings and the bank file with the default parameters.
torvel_session_write_settings "$home" "$rate" || torvel_fail "could not write $settings"
torvel_session_launch "$app" "$home" "$workDir/app.log" || torvel_fail "the app did not start"
torvel_session_close || torvel_fail "the app did not quit"

torvel_session_write_noise_bank "$bank" "$laneSeconds" "$rate" "$noiseVolume" "$workDir" \
    || torvel_fail "the bank could not be written"

echo "Bank: $lanes lanes x $laneSeconds s of stereo pink noise at $rate Hz, all playing; JACK period $period frames"
files
measure_start "Start with that bank file"
measure_quit
torvel_session_py state "$bank" | awk -v n="$(( laneSeconds * rate ))" '
    $1 == "lane" { ++lanes; if ($4 == n && $6 == 1) ++full }
    END { printf "  holding %d of %d lanes full and playing\n", full, lanes }'

measure_start "Start with the files the app wrote"
measure_quit

# The layout of earlier versions: the bank inside the settings, no bank file.
torvel_session_py to-settings "$bank" "$settings" && rm "$bank" || torvel_fail "could not move the bank into $settings"
echo "The same bank in the settings file, as earlier versions kept it:"
files
measure_start "Start that moves it into the bank file"
echo "  then                $(file_size "$settings") of settings, bank file $(file_size "$bank")"
measure_quit
