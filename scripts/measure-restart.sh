#!/usr/bin/env bash
# Measures what a full loop bank costs the app across a restart: six lanes of 30 s of
# stereo audio at 48 kHz saved at quit. The bank is written into the settings file of a
# first start (pink noise, which compresses about as badly as a recorded guitar), then
# the app is started on a JACK server of its own (dummy driver) and timed from launch to
# the loops playing again. The app is then closed, which makes it save the bank itself,
# and started once more from the file it wrote.
# Prints the settings file's size, the times to the window, to the audio ports and to
# the loops playing, the time the close button takes, and the app's peak memory.
# Usage: scripts/measure-restart.sh [JACK_PERIOD]   (default 256 frames)
# BUILD_ROOT (default: build/ in the clone) selects the build tree.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app-session.sh"

readonly period=${1:-256}
readonly rate=48000 laneSeconds=30 lanes=6
readonly restoreBudget=4096   # samples the app restores per audio block
readonly noiseVolume=0.25

torvel_install_packages "${TORVEL_RUN_PACKAGES[@]}" xvfb xdotool fonts-dejavu-core jackd2 sox python3
torvel_build_release Torvel_Standalone > /dev/null || torvel_fail "the build failed"
readonly app=$BUILD_ROOT/release/$TORVEL_APP_RELATIVE

workDir=$(mktemp -d)
readonly home=$workDir/home
readonly settings=$home/.config/TORVEL.settings

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
trap cleanup EXIT

seconds()
{
    awk -v ms="$1" 'BEGIN { printf "%.2f s", ms / 1000 }'
}

# The import runs a fixed number of samples per audio block, so its time follows the
# period size.
readonly bankSamples=$(( lanes * laneSeconds * rate ))
readonly restoreBlocks=$(( (bankSamples + restoreBudget - 1) / restoreBudget ))
readonly restoreMs=$(( restoreBlocks * period * 1000 / rate ))
readonly recordSeconds=$(( restoreMs / 1000 + 20 ))

#==============================================================================
# Starts the app, records its output until well after the import must have finished,
# and prints the times from the launch.
measure_start()
{
    local -r label=$1
    torvel_session_launch "$app" "$home" "$workDir/app.log" || torvel_fail "the app did not start"

    local -r recordStart=$(torvel_now_ns)
    torvel_session_record "$workDir/start.wav" "$recordSeconds" TORVEL:out_1 TORVEL:out_2 \
        || torvel_fail "could not record the app"
    local -r recordConnected=$(torvel_now_ns)
    torvel_session_wait_recording "$workDir/start.wav" || torvel_fail "the recording failed"

    local first frames
    read -r _ first _ < <(torvel_session_py first-sound "$workDir/start.wav")
    [[ "$first" =~ ^[0-9]+$ ]] || torvel_fail "the loops did not play within $recordSeconds s of the audio ports"
    local -r playingMs=$(( ($(torvel_ms_between "$TORVEL_LAUNCH_NS" "$recordStart")) + first * 1000 / rate ))
    local -r uncertaintyMs=$(torvel_ms_between "$recordStart" "$recordConnected")

    echo "$label:"
    echo "  window shown        $(seconds "$TORVEL_WINDOW_MS") after the launch"
    echo "  audio ports open    $(seconds "$TORVEL_PORTS_MS")"
    echo "  loops playing       $(seconds "$playingMs") (within $uncertaintyMs ms; the import alone takes $restoreBlocks blocks of $period frames, $(seconds "$restoreMs"))"
    echo "  peak memory         $(awk '/^VmHWM:/ { printf "%d MB", $2 / 1024 }' "/proc/$TORVEL_APP_PID/status")"
}

settings_size()
{
    local -r bytes=$(stat -c %s "$settings")
    awk -v b="$bytes" 'BEGIN { printf "%d bytes (%.1f MB)", b, b / 1e6 }'
}

#==============================================================================
torvel_session_display "$workDir/xvfb.log" || torvel_fail "no X display and no Xvfb"
torvel_session_start_jack "$period" "$workDir/jackd.log" "$rate" || torvel_fail "the JACK server did not start"

# A first start gives the settings file with the default parameters.
torvel_session_write_settings "$home" "$rate" || torvel_fail "could not write $settings"
torvel_session_launch "$app" "$home" "$workDir/app.log" || torvel_fail "the app did not start"
torvel_session_close || torvel_fail "the app did not quit"

torvel_session_write_noise_bank "$settings" "$laneSeconds" "$rate" "$noiseVolume" "$workDir" \
    || torvel_fail "the bank could not be written"

echo "Bank: $lanes lanes x $laneSeconds s of stereo pink noise at $rate Hz, all playing; JACK period $period frames"
echo "Settings file with the bank: $(settings_size)"
measure_start "Start with that file"

torvel_session_close 120 || torvel_fail "the app did not quit"
echo "Close button with the full bank: $(seconds "$TORVEL_QUIT_MS") until the app had quit"
echo "Settings file the app wrote: $(settings_size)"
torvel_session_py state "$settings" | awk -v n="$(( laneSeconds * rate ))" '
    $1 == "lane" { ++lanes; if ($4 == n && $6 == 1) ++full }
    END { printf "  holding %d of %d lanes full and playing\n", full, lanes }'

measure_start "Start with the file the app wrote"
torvel_session_close 120 || torvel_fail "the app did not quit"
