#!/usr/bin/env bash
# Makes docs/screenshot.png from the real app: it runs on a private Xvfb, with a JACK
# server of its own (dummy driver) as its audio device and two metronome voices as the
# guitar, and the pedals and cards are clicked until the lanes show several states:
#   lane 1 playing in REVERSE, lane 2 muted, lane 3 playing and being cloned into
#   lane 4 (COPYING...), lane 5 recording, lane 6 empty.
# It then makes docs/first-start-1366x768.png: the whole screen of a 1366 x 768 laptop at
# the app's first start (a fresh HOME, no audio server), which the window must fit.
# BUILD_ROOT (default: build/ in the clone) selects the build tree; an optional argument
# names another output file for the first picture (the second goes beside it).

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app-session.sh"

readonly output=$(realpath -m "${1:-$TORVEL_ROOT/docs/screenshot.png}")
readonly firstStartOutput=$(dirname "$output")/first-start-1366x768.png

"$TORVEL_ROOT/scripts/setup.sh" screenshot || exit 1
torvel_build_release Torvel_Standalone || torvel_fail "the build failed"
readonly app=$BUILD_ROOT/release/$TORVEL_APP_RELATIVE

# A large JACK period slows the clone copy (a fixed number of samples per block) enough
# for the screenshot to catch it.
readonly sampleRate=48000 period=1024

workDir=$(mktemp -d)

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
trap cleanup EXIT

#==============================================================================
torvel_session_start_xvfb "$workDir/xvfb.log" || torvel_fail "could not start Xvfb"
torvel_session_start_jack "$period" "$workDir/jackd.log" "$sampleRate" || torvel_fail "the JACK server did not start"

# Two voices, so the waveforms have some shape.
torvel_session_start_metronome beat -b 96 -f 196 -A 0.45 -D 180 \
    && torvel_session_start_metronome tick -b 288 -f 784 -A 0.2 -D 40 \
    || torvel_fail "the metronome voices did not start"

torvel_session_write_settings "$workDir/home" "$sampleRate" || torvel_fail "could not write the settings file"
torvel_session_launch "$app" "$workDir/home" "$workDir/app.log" \
    || torvel_fail "the app did not start (see its output: $(tail -n 5 "$workDir/app.log"))"

for input in TORVEL:in_1 TORVEL:in_2; do
    for voice in $(torvel_jack_call jack_lsp 2> /dev/null | grep -E '^(beat|tick):'); do
        torvel_jack_call jack_connect "$voice" "$input" || torvel_fail "could not connect $voice to $input"
    done
done

sleep 1
echo "Window $TORVEL_WINDOW_WIDTH x $TORVEL_WINDOW_HEIGHT at $TORVEL_WINDOW_X, $TORVEL_WINDOW_Y;" \
     "editor at $TORVEL_EDITOR_LEFT, $TORVEL_EDITOR_TOP"

# Each click gets a moment to take effect before the next.
pedal()
{
    torvel_session_pedal "$1" && sleep 0.2
}

card()
{
    torvel_session_card "$1" && sleep 0.2
}

#==============================================================================
# Sync is on in a fresh instance; off, every action acts at once.
torvel_session_toggle_sync && sleep 0.2

# Lane 1: a phrase of 3.3 s, looping, morphed to REVERSE.
pedal $TORVEL_RECORD_PEDAL; sleep 3.3; pedal $TORVEL_RECORD_PEDAL
pedal $TORVEL_MORPH_PEDAL

# Lane 2: a phrase of 2.5 s, then muted.
pedal $TORVEL_NEXT_PEDAL
pedal $TORVEL_RECORD_PEDAL; sleep 2.5; pedal $TORVEL_RECORD_PEDAL
pedal $TORVEL_PLAY_PEDAL

# Lane 3: a phrase of 8 s, looping.
pedal $TORVEL_NEXT_PEDAL
pedal $TORVEL_RECORD_PEDAL; sleep 8; pedal $TORVEL_RECORD_PEDAL

# Lane 5 starts recording; then lane 3 is cloned into the first free lane after it, lane 4.
card 4
pedal $TORVEL_RECORD_PEDAL; sleep 1.5
card 2
pedal $TORVEL_CLONE_PEDAL

# An 8 s lane takes about two seconds to copy at this period; the picture is taken in it.
sleep 0.5
mkdir -p "$(dirname "$output")" \
    && import -window root -crop "${TORVEL_WINDOW_WIDTH}x${TORVEL_WINDOW_HEIGHT}+${TORVEL_WINDOW_X}+${TORVEL_WINDOW_Y}" +repage "$output" \
    || torvel_fail "could not save $output"

torvel_session_app_runs || torvel_fail "the app stopped while the screenshot was made"
echo "Saved $output ($TORVEL_WINDOW_WIDTH x $TORVEL_WINDOW_HEIGHT)"

#==============================================================================
# A first start on a laptop's screen: no settings file, so the app picks its zoom.
torvel_session_stop_all
torvel_session_start_xvfb "$workDir/xvfb-laptop.log" 1366x768 || torvel_fail "could not start the 1366 x 768 Xvfb"
mkdir -p "$workDir/fresh-home"
HOME=$workDir/fresh-home "$app" > "$workDir/first-start.log" 2>&1 &
TORVEL_APP_PID=$!
torvel_session_track "$TORVEL_APP_PID"
torvel_wait_for 30 torvel_session_find_window || torvel_fail "the app showed no window at its first start"

# The window settles at its zoom; the meters and the learn line need a refresh or two.
sleep 2
eval "$(xdotool getwindowgeometry --shell "$TORVEL_WINDOW")"
(( X >= 0 && Y >= 0 && X + WIDTH <= 1366 && Y + HEIGHT <= 768 )) \
    || torvel_fail "at its first start the window ($WIDTH x $HEIGHT at $X, $Y) does not fit 1366 x 768"
import -window root "$firstStartOutput" || torvel_fail "could not save $firstStartOutput"
echo "Saved $firstStartOutput (the window $WIDTH x $HEIGHT at $X, $Y)"
