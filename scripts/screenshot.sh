#!/usr/bin/env bash
# Makes docs/screenshot.png from the real app: it runs on a private Xvfb, with a JACK
# server of its own (dummy driver) as its audio device and two metronome voices as the
# guitar, and the pedals and cards are clicked until the lanes show several states:
#   lane 1 playing in REVERSE, lane 2 muted, lane 3 playing and being cloned into
#   lane 4 (COPYING...), lane 5 recording, lane 6 empty.
# BUILD_ROOT (default: build/ in the clone) selects the build tree; an optional argument
# names another output file.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly output=$(realpath -m "${1:-$TORVEL_ROOT/docs/screenshot.png}")

"$TORVEL_ROOT/scripts/setup.sh" screenshot || exit 1
torvel_build_release Torvel_Standalone || torvel_fail "the build failed"
readonly app=$BUILD_ROOT/release/$TORVEL_APP_RELATIVE

# Editor geometry inside the app window (editor coordinates).
readonly editorWidth=1040 editorHeight=770
readonly pedalX=28 pedalStep=199 pedalY=609 pedalWidth=188 pedalHeight=116
readonly cardX=28 cardStep=165 cardY=124 cardWidth=154 cardHeight=160
readonly syncToggleX=40 syncToggleY=90
readonly nextPedal=0 recordPedal=1 playPedal=2 clonePedal=3 morphPedal=4

# A large JACK period slows the clone copy (a fixed number of samples per block) enough
# for the screenshot to catch it.
readonly sampleRate=48000 period=1024

workDir=$(mktemp -d)
pids=()

cleanup()
{
    local i
    for (( i = ${#pids[@]} - 1; i >= 0; --i )); do
        kill "${pids[i]}" 2> /dev/null
        wait "${pids[i]}" 2> /dev/null
    done
    torvel_stop_jack
    torvel_stop_xvfb
    rm -rf "$workDir"
}
trap cleanup EXIT

wait_for()
{
    local -r seconds=$1
    shift
    local attempt
    for (( attempt = 0; attempt < seconds * 10; ++attempt )); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

jack_has_port()
{
    jack_lsp 2> /dev/null | grep -qx "$1"
}

#==============================================================================
torvel_start_xvfb "$workDir/xvfb.log" || torvel_fail "could not start Xvfb"

torvel_start_jack "torvel-screenshot-$$" "$sampleRate" "$period" "$workDir/jackd.log" \
    || torvel_fail "the JACK server did not start"

# Two voices, so the waveforms have some shape.
jack_metro -n beat -b 96 -f 196 -A 0.45 -D 180 > /dev/null 2>&1 &
pids+=($!)
jack_metro -n tick -b 288 -f 784 -A 0.2 -D 40 > /dev/null 2>&1 &
pids+=($!)

# A first start of the app with JACK as its device, the input not muted and the window
# in the top left corner, written as the wrapper itself writes its settings.
mkdir -p "$workDir/home/.config"
cat > "$workDir/home/.config/TORVEL.settings" << EOF
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="$sampleRate.0"/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="0"/>
  <VALUE name="windowX" val="0"/>
  <VALUE name="windowY" val="0"/>
</PROPERTIES>
EOF

HOME=$workDir/home "$app" > "$workDir/app.log" 2>&1 &
readonly appPid=$!
pids+=("$appPid")

find_window()
{
    window=$(xdotool search --all --pid "$appPid" --name '^TORVEL$' 2> /dev/null | head -n 1)
    [[ -n "$window" ]]
}
wait_for 30 find_window || torvel_fail "the app showed no window (see its output: $(tail -n 5 "$workDir/app.log"))"
wait_for 10 jack_has_port TORVEL:in_2 || torvel_fail "the app did not open the JACK server as its audio device"

voices_are_up()
{
    [[ $(jack_lsp 2> /dev/null | grep -cE '^(beat|tick):') -eq 2 ]]
}
wait_for 10 voices_are_up || torvel_fail "the metronome voices did not start"

for input in TORVEL:in_1 TORVEL:in_2; do
    for voice in $(jack_lsp 2> /dev/null | grep -E '^(beat|tick):'); do
        jack_connect "$voice" "$input" || torvel_fail "could not connect $voice to $input"
    done
done

# JUCE's window is the editor below the wrapper's title bar, inside a one-pixel border.
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
readonly windowX=$X windowY=$Y windowWidth=$WIDTH windowHeight=$HEIGHT
readonly editorLeft=$(( windowX + (windowWidth - editorWidth) / 2 ))
readonly editorTop=$(( windowY + windowHeight - (windowWidth - editorWidth) / 2 - editorHeight ))
echo "Window $windowWidth x $windowHeight at $windowX, $windowY; editor at $editorLeft, $editorTop"

click_at()
{
    xdotool mousemove "$(( editorLeft + $1 ))" "$(( editorTop + $2 ))" click 1
    sleep 0.2
}

pedal()
{
    click_at "$(( pedalX + pedalStep * $1 + pedalWidth / 2 ))" "$(( pedalY + pedalHeight / 2 ))"
}

card()
{
    click_at "$(( cardX + cardStep * $1 + cardWidth / 2 ))" "$(( cardY + cardHeight / 2 ))"
}

#==============================================================================
# Sync is on in a fresh instance; off, every action acts at once.
click_at "$syncToggleX" "$syncToggleY"

# Lane 1: a phrase of 3.3 s, looping, morphed to REVERSE.
pedal $recordPedal; sleep 3.3; pedal $recordPedal
pedal $morphPedal

# Lane 2: a phrase of 2.5 s, then muted.
pedal $nextPedal
pedal $recordPedal; sleep 2.5; pedal $recordPedal
pedal $playPedal

# Lane 3: a phrase of 8 s, looping.
pedal $nextPedal
pedal $recordPedal; sleep 8; pedal $recordPedal

# Lane 5 starts recording; then lane 3 is cloned into the first free lane after it, lane 4.
card 4
pedal $recordPedal; sleep 1.5
card 2
pedal $clonePedal

# An 8 s lane takes about two seconds to copy at this period; the picture is taken in it.
sleep 0.5
mkdir -p "$(dirname "$output")" \
    && import -window root -crop "${windowWidth}x${windowHeight}+${windowX}+${windowY}" +repage "$output" \
    || torvel_fail "could not save $output"

kill -0 "$appPid" 2> /dev/null || torvel_fail "the app stopped while the screenshot was made"
echo "Saved $output ($windowWidth x $windowHeight)"
