#!/usr/bin/env bash
# The built app end to end on a real audio server: JACK on the dummy driver, a sine as the
# guitar, the app's main output recorded with jack_rec, the pedals clicked in the real
# window. It proves that
#   1. two clicks on Record make a loop as long as the time between them, which repeats
#      the phrase sample for sample; a second lane recorded and muted stays silent;
#   2. the close button saves both lanes with their audio, the parameters and the
#      selection; after a restart lane 1 loops again with its saved length while lane 2
#      stays muted until Play unmutes it, and saving again gives back the same audio;
#   3. "Reset to default state" asks first, and Escape keeps both lanes playing; confirmed,
#      it silences the lanes at once, and after a restart the app
#      holds exactly the state of a first start and passes the guitar at the default
#      levels;
#   4. a bank file cut short (the session with both lanes, without its last bytes) is
#      kept aside as it is: the app says so on stderr and in an alert, keeps its settings,
#      and quitting writes a new bank file without touching the kept copy; the same
#      session in the settings, as earlier versions kept it, comes back and moves into the
#      bank file;
#   5. right after a start, with the window focused and never clicked, two presses of the
#      space bar make a loop as long as the time between them, which repeats;
#   6. after an overdub that adds a second burst, key 6 undoes it: the output loops the
#      first phrase again;
#   7. the app's latency offset is the JACK device's input plus output latency as JUCE
#      reports it, plus the adjustment in the settings file. JACK's dummy driver has no
#      latency options of its own (-I and -O are the ALSA driver's): it states one period
#      each way on its ports. It loops nothing back either, so the guitar here arrives
#      with no round trip, and a recording holds its burst the offset early: the first
#      copy follows the live burst one loop length less the offset later (steps 1 and 5).
#      That the offset puts what was played to a loop where it was heard is shown through
#      the processor with a round trip (tests/plugin/LatencyTests.cpp).
#   8. with a full bank (six lanes of 30 s) the loops play again after a restart, and the
#      times from the launch to the loops playing and from the close button to the app's
#      exit are printed (measured, not asserted), with what the app says each step took.
# The lanes are told apart by channel: lane 1 is recorded from the left input only, lane 2
# from the right only. Each phrase holds one burst of the sine, so the recording of a
# looping lane is a row of equal bursts one loop length apart.
# Uses the display in $DISPLAY when it can be opened, otherwise an Xvfb of its own; the
# app gets a throwaway HOME.
# Usage: app_end_to_end_test.sh PATH_TO_APP

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/app-session.sh"

readonly app=$1
readonly rate=48000 period=256

# The phrases: lane 1 of 1.5 s with a burst after 0.4 s, lane 2 of 1 s with a burst after
# 0.3 s (the bursts last what is asked plus the time jack_connect takes).
readonly lane1Seconds=1.5 lane1BurstAt=0.4 lane1BurstSeconds=0.5
readonly lane2Seconds=1.0 lane2BurstAt=0.3 lane2BurstSeconds=0.2
readonly loopsHeard=3

# The time between two clicks is measured in the audio server's own time, by a marker
# that the recorder gets from just before the first click to just before the second. A
# click reaches the engine at the start of the next JACK period after the message thread
# has handled it, so the recorded length may differ from the marker by a few periods.
# Copies of the same phrase are sample exact; the first (live) burst differs from its
# looped copies only by the tone filter and the output curve.
readonly clickToleranceSamples=$(( 8 * period ))
readonly copyToleranceSamples=4
readonly liveToleranceSamples=16

# Levels at the default parameters: the sine's peak 0.2 and the output stage
# tanh (x * 10^(-6/20)) give the live peak; a lane adds its Dirt stage, tanh (x) at no
# drive, and its level 0.8.
readonly sinePeak=0.2 livePeak=0.0999 loopPeak=0.0790 levelTolerance=0.003

workDir=$(mktemp -d)
readonly home=$workDir/home
readonly settings=$home/.config/TORVEL.settings
readonly bank=$(torvel_session_bank_file "$home")
failures=0

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
# Gives up well inside its CTest TIMEOUT (480 s), so that its own cleanup stops the server.
torvel_on_exit cleanup 450

show_logs()
{
    local log
    for log in "$workDir"/*.log; do
        [[ -s "$log" ]] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; }
    done
}

fail()
{
    echo "FAILED: $*"
    show_logs
    exit 1
}

check()
{
    local -r description=$1
    shift
    if "$@"; then
        echo "ok: $description"
    else
        echo "FAILED: $description"
        failures=$(( failures + 1 ))
    fi
}

is_near()
{
    awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; exit ! (d <= t && d >= -t) }'
}

is_below()
{
    awk -v a="$1" -v b="$2" 'BEGIN { exit ! (a < b) }'
}

# Sleeps until the given number of seconds has passed since a time stamp in ns.
sleep_until()
{
    local -r since=$1 seconds=$2
    local -r left=$(awk -v s="$seconds" -v e="$(( $(torvel_now_ns) - since ))" 'BEGIN { printf "%.3f", s - e / 1e9 }')
    awk -v l="$left" 'BEGIN { exit ! (l > 0) }' && sleep "$left"
    return 0
}

launch()
{
    torvel_session_launch "$app" "$home" "$workDir/app.log" || fail "the app did not start"
    torvel_session_keep_inputs_active || fail "the app's inputs are not connected"
}

close_app()
{
    torvel_session_close || fail "$1"
}

# Records the app's main output for at least the given seconds (jack_rec counts whole
# seconds), and on a third channel whatever is connected to the recorder's third input
# besides the silent capture port.
record()
{
    local -r seconds=$(awk -v s="$2" 'BEGIN { printf "%d", s == int (s) ? s : int (s) + 1 }')
    torvel_session_record "$workDir/$1.wav" "$seconds" TORVEL:out_1 TORVEL:out_2 system:capture_1 \
        || fail "could not record"
}

wait_recording()
{
    torvel_session_wait_recording "$workDir/$1.wav" || fail "the recording failed"
}

# A burst of the sine into one input of the app: connected, held, disconnected.
burst()
{
    local -r channel=$1 seconds=$2
    torvel_jack_call jack_connect "jack_simple_client:output$channel" "TORVEL:in_$channel" || fail "could not connect the tone"
    sleep "$seconds"
    torvel_jack_call jack_disconnect "jack_simple_client:output$channel" "TORVEL:in_$channel" || fail "could not disconnect the tone"
}

marker()
{
    torvel_jack_call "jack_$1" jack_simple_client:output1 jackrec:input3 || fail "could not $1 the marker"
}

click_record()
{
    torvel_session_pedal "$TORVEL_RECORD_PEDAL"
}

# The space bar, through XTEST to the focused window, as a keyboard sends it.
key_record()
{
    xdotool key space
}

# Records a phrase into the selected lane while a recording runs: Record, a burst of the
# sine into one input after a while, Record again after the phrase's length, with the
# marker from just before the first press to just before the second. Record is clicked,
# or pressed as the given command does.
phrase()
{
    local -r channel=$1 length=$2 burstAt=$3 burstSeconds=$4 press=${5:-click_record}
    marker connect
    local -r start=$(torvel_now_ns)
    "$press"
    sleep_until "$start" "$burstAt"
    burst "$channel" "$burstSeconds"
    sleep_until "$start" "$length"
    marker disconnect
    "$press"
}

# Sets markerLength to the length of the marker in a recording, in samples, or to 0 when
# there is not exactly one.
measure_marker()
{
    read_bursts "$1" 3
    markerLength=0
    (( ${#starts[@]} == 1 )) && markerLength=$(( ends[0] - starts[0] + 1 ))
}

#==============================================================================
# Reads the bursts of one channel of a recording into starts, ends and peaks, leaving
# out those cut by the start or end of the recording; quiet is the largest sample away
# from the bursts, loudest the largest peak of any burst.
read_bursts()
{
    local -r file=$workDir/$1.wav channel=$2
    starts=() ends=() peaks=() quiet= loudest=0
    local kind a b c d
    while read -r kind a b c d _; do
        case $kind in
            burst)
                is_below "$loudest" "$c" && loudest=$c
                [[ "$d" == whole ]] && starts+=("$a") ends+=("$b") peaks+=("$c") ;;
            quiet) quiet=$a ;;
        esac
    done < <(torvel_session_py bursts "$file" "$channel")
    [[ -n "$quiet" ]] || fail "could not analyse $file"
}

# The bursts read last repeat with the given period (within the tolerance, from the
# given burst on), at least the given number of times, with equal lengths.
bursts_repeat()
{
    local -r loopPeriod=$1 tolerance=$2 minimum=$3 first=${4:-0}
    local -r count=$(( ${#starts[@]} - first ))
    (( count >= minimum )) || { echo "  $count bursts, expected at least $minimum"; return 1; }

    local i length spacing
    local -r firstLength=$(( ends[first] - starts[first] ))
    for (( i = first; i < ${#starts[@]}; ++i )); do
        length=$(( ends[i] - starts[i] ))
        (( length - firstLength <= tolerance && firstLength - length <= tolerance )) \
            || { echo "  burst $i lasts $length samples, burst $first $firstLength"; return 1; }
        (( i == first )) && continue
        spacing=$(( starts[i] - starts[i - 1] ))
        (( spacing - loopPeriod <= tolerance && loopPeriod - spacing <= tolerance )) \
            || { echo "  burst $i starts $spacing samples after the one before, expected $loopPeriod"; return 1; }
    done
}

within()
{
    (( $1 - $2 <= $3 && $2 - $1 <= $3 ))
}

# Bursts i and j of those read last last equally long, within the tolerance.
bursts_last_alike()
{
    local -r i=$1 j=$2 tolerance=$3
    (( ${#starts[@]} > i && ${#starts[@]} > j )) || { echo "  only ${#starts[@]} bursts"; return 1; }
    within "$(( ends[i] - starts[i] ))" "$(( ends[j] - starts[j] ))" "$tolerance" \
        || { echo "  burst $i lasts $(( ends[i] - starts[i] )) samples, burst $j $(( ends[j] - starts[j] ))"; return 1; }
}

# Bursts first to last (default: to the end) of those read last peak at the level given.
bursts_peak_near()
{
    local -r expected=$1 first=${2:-0} last=${3:-$(( ${#peaks[@]} - 1 ))}
    (( ${#peaks[@]} > last )) || { echo "  only ${#peaks[@]} bursts"; return 1; }
    local i
    for (( i = first; i <= last; ++i )); do
        is_near "${peaks[i]}" "$expected" "$levelTolerance" \
            || { echo "  burst $i peaks at ${peaks[i]}, expected $expected"; return 1; }
    done
}

channel_is_silent()
{
    read_bursts "$1" "$2"
    (( ${#starts[@]} == 0 )) && is_below "$quiet" 1e-6
}

#==============================================================================
# Saved states: the fields of the bank file's state as lines of the app-session helper.
read_state()
{
    torvel_session_py state "$bank" "$workDir/$1.payload" > "$workDir/$1.state" \
        || fail "could not read the state saved in $bank"
}

state_value()
{
    awk -v k="$2" '$1 == k { print $2 }' "$workDir/$1.state"
}

state_param()
{
    awk -v k="$2" '$1 == "param" && $2 == k { print $3 }' "$workDir/$1.state"
}

# The value after a field name on the line of a lane.
state_lane()
{
    awk -v lane="$2" -v field="$3" '$1 == "lane" && $2 == lane { for (i = 3; i < NF; i += 2) if ($i == field) print $(i + 1) }' "$workDir/$1.state"
}

lanes_are_empty()
{
    local -r state=$1 first=$2 last=$3
    local lane
    for (( lane = first; lane <= last; ++lane )); do
        [[ "$(state_lane "$state" "$lane" samples) $(state_lane "$state" "$lane" playing)" == "0 0" ]] \
            || { echo "  lane $lane: $(grep "^lane $lane " "$workDir/$state.state")"; return 1; }
    done
}

# A saved lane of about the given length (within the tolerance), with the given playing
# flag, an original recording holding the sine on one side and nothing on the other.
lane_is_saved()
{
    local -r state=$1 lane=$2 length=$3 tolerance=$4 playing=$5 loudSide=$6 silentSide=$7
    within "$(state_lane "$state" "$lane" samples)" "$length" "$tolerance" \
        && [[ "$(state_lane "$state" "$lane" playing) $(state_lane "$state" "$lane" cloneOf)" == "$playing -1" ]] \
        && [[ "$(state_lane "$state" "$lane" "peak$silentSide")" == 0.0000 ]] \
        && is_near "$(state_lane "$state" "$lane" "peak$loudSide")" "$sinePeak" "$levelTolerance" \
        || { echo "  $(grep "^lane $lane " "$workDir/$state.state")"; return 1; }
}

state_is()
{
    local -r state=$1 expected=$2
    shift 2
    local actual=() field
    for field in "$@"; do
        case $field in
            param:*) actual+=("$(state_param "$state" "${field#param:}")") ;;
            *)       actual+=("$(state_value "$state" "$field")") ;;
        esac
    done
    [[ "${actual[*]}" == "$expected" ]] || { echo "  $* are ${actual[*]}, expected $expected"; return 1; }
}

pedals_are_released()
{
    local pedal value
    for pedal in 0 1 2 3 4; do
        value=$(state_param "$1" "pedal$pedal")
        [[ -n "$value" ]] && awk -v v="$value" 'BEGIN { exit ! (v == 0) }' \
            || { echo "  pedal$pedal is saved as '$value'"; return 1; }
    done
}

# The lanes of two saved states are the same, audio included, but for the playing flag of
# the given lane, which the second state has set.
lanes_match_but_unmuted()
{
    local -r before=$1 after=$2 lane=$3
    diff <(grep '^lane' "$workDir/$before.state" | sed "s/^\(lane $lane .* playing\) 0 /\1 1 /") \
         <(grep '^lane' "$workDir/$after.state")
}

# Everything but the lanes and the compressed size is the same in two saved states.
fields_match()
{
    diff <(grep -v '^lane\|^bytes' "$workDir/$1.state") <(grep -v '^lane\|^bytes' "$workDir/$2.state")
}

#==============================================================================
mkdir -p "$home" || fail "cannot create $home"
torvel_session_display "$workDir/xvfb.log" || fail "no X display and no Xvfb"
torvel_session_start_jack "$period" "$workDir/jackd.log" "$rate" || fail "the JACK server did not start"
torvel_session_start_tone "$workDir/tone.log" || fail "the test tone did not start"

# The state of a first start, for comparison after the reset.
torvel_session_write_settings "$home" "$rate" || fail "could not write $settings"
launch
close_app "the first start"
read_state fresh
echo "ok: a first start runs on JACK and saves its state when closed ($(state_value fresh bytes) bytes)"

read -r appLatency latencyIn latencyOut latencyAdjust <<< "$(torvel_session_app_latency "$workDir/app.log")"
check "the app's latency offset is the device's: input ${latencyIn:-?} + output ${latencyOut:-?} samples, one period each way" \
    eval '(( latencyIn == period && latencyOut == period && appLatency == 2 * period ))'
appLatency=${appLatency:-0}

#==============================================================================
# 1. Recording: lane 1, then lane 2, muted; closing saves both. A click that the machine
# delivers late (a busy desktop can hold an event for half a second) makes a phrase
# longer or shorter than its marker; then the session is recorded again from a first
# start, up to maxAttempts times, so only a loop length that is wrong every time fails.
readonly maxAttempts=3

record_session()
{
    torvel_session_write_settings "$home" "$rate" || fail "could not write $settings"
    launch
    echo "ok: the app runs on JACK (window after ${TORVEL_WINDOW_MS} ms, ports after ${TORVEL_PORTS_MS} ms; editor at $TORVEL_EDITOR_LEFT, $TORVEL_EDITOR_TOP)"

    # Sync off, so that lane 2 starts and closes at once too.
    torvel_session_toggle_sync
    sleep 0.3

    record recording "$(awk -v s="$lane1Seconds" -v n="$loopsHeard" 'BEGIN { print 2 + s * (n + 1.5) }')"
    sleep 0.5
    phrase 1 "$lane1Seconds" "$lane1BurstAt" "$lane1BurstSeconds"
    wait_recording recording

    torvel_session_pedal "$TORVEL_NEXT_PEDAL"
    sleep 0.3
    record lane2 "$(awk -v s="$lane2Seconds" 'BEGIN { print 2 + s }')"
    sleep 0.3
    phrase 2 "$lane2Seconds" "$lane2BurstAt" "$lane2BurstSeconds"
    wait_recording lane2
    torvel_session_pedal "$TORVEL_PLAY_PEDAL"
    sleep 0.3

    record muted 4
    wait_recording muted

    close_app "closing with two lanes"
    read_state saved

    measure_marker recording
    clickGap=$markerLength
    measure_marker lane2
    lane2Gap=$markerLength
    lane1Samples=$(state_lane saved 1 samples)
    lane2Samples=$(state_lane saved 2 samples)
}

for (( attempt = 1; ; ++attempt )); do
    record_session
    (( clickGap > 0 && lane2Gap > 0 )) \
        && within "$lane1Samples" "$clickGap" "$clickToleranceSamples" \
        && within "$lane2Samples" "$lane2Gap" "$clickToleranceSamples" && break
    (( attempt < maxAttempts )) || break
    echo "note: attempt $attempt: phrases of $lane1Samples and $lane2Samples samples for clicks $clickGap and $lane2Gap samples apart; recording again"
done

# The first burst is the live guitar while the phrase records; its copies in the loop
# follow one loop length apart, the first of them one loop length less the app's latency
# offset after it.
read_bursts recording 1
loopLength=0
(( ${#starts[@]} >= 2 )) && loopLength=$(( starts[1] - starts[0] + appLatency ))
check "two clicks on Record ${clickGap} samples apart make a loop of ${loopLength} samples (tolerance ${clickToleranceSamples}), its first copy ${appLatency} samples early" \
    eval '(( clickGap > 0 )) && within "$loopLength" "$clickGap" "$clickToleranceSamples"'
check "the live burst is followed by at least $loopsHeard copies, one loop length apart" \
    bursts_repeat "$loopLength" "$copyToleranceSamples" "$loopsHeard" 1
check "the copies last as long as the live burst" bursts_last_alike 0 1 "$liveToleranceSamples"
check "the live burst peaks at ${livePeak}" bursts_peak_near "$livePeak" 0 0
check "its copies peak at ${loopPeak} (lane level 0.8)" bursts_peak_near "$loopPeak" 1
check "the main mix is silent between the bursts" is_below "$quiet" 1e-6
check "the right channel, not recorded, stays silent" channel_is_silent recording 2

read_bursts muted 1
check "lane 1 keeps looping while lane 2 is recorded and muted" \
    bursts_repeat "$loopLength" "$copyToleranceSamples" 2
check "the muted lane 2 is silent" channel_is_silent muted 2

check "the saved state is version 1 at $rate Hz and complete" state_is saved "1 $rate.0 ok" version rate end
check "lane 1 is saved as the loop heard ($lane1Samples samples), playing, from the left input" \
    lane_is_saved saved 1 "$loopLength" "$liveToleranceSamples" 1 L R
check "lane 2 is saved with $lane2Samples samples for clicks $lane2Gap samples apart, muted, from the right input" \
    eval '(( lane2Gap > 0 )) && lane_is_saved saved 2 "$lane2Gap" "$clickToleranceSamples" 0 R L'
check "lanes 3 to 6 are saved empty" lanes_are_empty saved 3 6
check "the sync length saved is lane 1's length" state_is saved "$lane1Samples" sync
check "the saved parameters hold sync off and lane 2 selected" state_is saved "0.0 1.0" param:sync param:selected
check "the saved pedals are released" pedals_are_released saved

#==============================================================================
# 2. The restart.
launch
record restored "$(awk -v s="$lane1Seconds" -v n="$loopsHeard" 'BEGIN { print 1 + s * (n + 2) }')"
wait_recording restored
read_bursts restored 1
check "after the restart lane 1 loops again with its saved length" \
    bursts_repeat "$lane1Samples" "$copyToleranceSamples" "$loopsHeard"
check "at the same level" bursts_peak_near "$loopPeak"
check "lane 2 came back muted" channel_is_silent restored 2

# Lane 2 is still the selected lane: Play unmutes it.
torvel_session_pedal "$TORVEL_PLAY_PEDAL"
sleep 0.3
record unmuted "$(awk -v s="$lane2Seconds" -v n="$loopsHeard" 'BEGIN { print 1 + s * (n + 1.5) }')"
wait_recording unmuted
read_bursts unmuted 2
check "Play unmutes the restored lane 2, which loops with its saved length" \
    bursts_repeat "$lane2Samples" "$copyToleranceSamples" 3
check "at the lane level" bursts_peak_near "$loopPeak"

close_app "closing after the restart"
read_state resaved
cp "$bank" "$workDir/loops.bank" || fail "could not keep a copy of $bank"
check "saving again gives the same lanes and audio, lane 2 now playing" lanes_match_but_unmuted saved resaved 2
check "saving again gives the same parameters and sync length" fields_match saved resaved

#==============================================================================
# 3. Reset to default state, with both lanes playing: asked first, cancelled, then done.
launch
record beforeReset "$(awk -v s="$lane1Seconds" 'BEGIN { print 1 + 2 * s }')"
wait_recording beforeReset
read_bursts beforeReset 1
check "before the reset both lanes play: left peak $loudest" is_near "$loudest" "$loopPeak" "$levelTolerance"
read_bursts beforeReset 2
check "right peak $loudest" is_near "$loudest" "$loopPeak" "$levelTolerance"

find_reset_alert()
{
    resetAlert=$(xdotool search --all --pid "$TORVEL_APP_PID" --name '^TORVEL: reset\?$' 2> /dev/null | head -n 1)
    [[ -n "$resetAlert" ]]
}

# Answers the reset's question with a key: Escape cancels, Return resets. The key goes
# through XTEST to the focused alert (see the restore alert below).
answer_reset()
{
    torvel_session_reset_to_default || fail "could not choose \"Reset to default state\""
    torvel_wait_for 10 find_reset_alert || fail "\"Reset to default state\" did not ask first"
    torvel_wait_for 5 timeout 2 xdotool windowfocus --sync "$resetAlert" && xdotool key "$1" \
        && torvel_wait_for 10 eval '! find_reset_alert' || fail "$1 did not close the reset's question"
}

answer_reset Escape
echo "ok: \"Reset to default state\" asks first"
sleep 0.5
record keptAfterCancel "$(awk -v s="$lane1Seconds" 'BEGIN { print 1 + 2 * s }')"
wait_recording keptAfterCancel
read_bursts keptAfterCancel 1
check "a cancelled reset keeps both lanes playing: left peak $loudest" is_near "$loudest" "$loopPeak" "$levelTolerance"
read_bursts keptAfterCancel 2
check "right peak $loudest" is_near "$loudest" "$loopPeak" "$levelTolerance"

answer_reset Return
torvel_session_locate_editor || fail "no editor after the reset"
sleep 0.5
record reset 2
wait_recording reset
check "right after \"Reset to default state\" the output is silent" channel_is_silent reset 1
check "on both channels" channel_is_silent reset 2

close_app "closing after the reset"
read_state afterReset
check "after the reset the app saves exactly the state of a first start" \
    cmp "$workDir/fresh.payload" "$workDir/afterReset.payload"
check "that state has empty lanes" lanes_are_empty afterReset 1 6
check "and the default sync on, lane 1 selected, no sync length" \
    state_is afterReset "1.0 0.0 0" param:sync param:selected sync

launch
record silence 2
wait_recording silence
check "after the reset and a restart the output is silent with no input" channel_is_silent silence 1
check "on both channels" channel_is_silent silence 2

torvel_jack_call jack_connect jack_simple_client:output1 TORVEL:in_1 \
    && torvel_jack_call jack_connect jack_simple_client:output2 TORVEL:in_2 \
    || fail "could not connect the tone"
sleep 0.3
record live 1
wait_recording live
read_bursts live 1
check "the guitar passes at the default levels: left peak $loudest" is_near "$loudest" "$livePeak" "$levelTolerance"
read_bursts live 2
check "right peak $loudest" is_near "$loudest" "$livePeak" "$levelTolerance"
close_app "closing at the end"

#==============================================================================
# 4. The bank file of the session with both lanes, its last 15 bytes cut off.
readonly cutBank=$workDir/cut.bank
head -c -15 "$workDir/loops.bank" > "$cutBank" && cp "$cutBank" "$bank" && cp "$settings" "$workDir/before-cut.settings" \
    || fail "could not cut $bank short"

find_restore_alert()
{
    restoreAlert=$(xdotool search --all --pid "$TORVEL_APP_PID" --name 'last session not restored' 2> /dev/null | head -n 1)
    [[ -n "$restoreAlert" ]]
}

# The copy the app kept, as its only unreadable-* file; sets keptCopy.
one_kept_copy()
{
    local copies
    mapfile -t copies < <(ls -A "$home/.config" | grep -E '^TORVEL\.(settings|bank)\.unreadable-')
    (( ${#copies[@]} == 1 )) && [[ "${copies[0]}" =~ ^TORVEL\.bank\.unreadable-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}$ ]] \
        || { echo "  unreadable copies: ${copies[*]:-none}"; return 1; }
    keptCopy=$home/.config/${copies[0]}
}

launch
check "a bank file cut short is kept aside under a name of its own" one_kept_copy
check "the kept copy is the cut file, byte for byte" cmp "${keptCopy:-/nonexistent}" "$cutBank"
check "the settings are kept as they were" cmp "$settings" "$workDir/before-cut.settings"
check "stderr says the last session could not be restored and names the copy" \
    eval 'grep -F -- "${keptCopy:-/nonexistent}" "$workDir/app.log" | grep -q "^TORVEL: The last session could not be restored: "'
torvel_wait_for 10 find_restore_alert || fail "no alert says the last session was not restored"
echo "ok: an alert says the last session was not restored"

# The key goes through XTEST to the focused alert; "xdotool key --window" would leave it
# held in the X server when the alert closes on the press.
torvel_wait_for 5 timeout 2 xdotool windowfocus --sync "$restoreAlert" && xdotool key Return \
    && torvel_wait_for 10 eval '! find_restore_alert' || fail "Return did not close the alert"
close_app "closing after the unreadable start"
check "quitting leaves the kept copy as it was" cmp "${keptCopy:-/nonexistent}" "$cutBank"
read_state afterCut
check "and saves a readable session with empty lanes" lanes_are_empty afterCut 1 6

# The session with both lanes in the settings, as earlier versions kept it.
rm -f "$keptCopy" "$bank" && torvel_session_py to-settings "$workDir/loops.bank" "$settings" \
    || fail "could not put the session into $settings"
launch
close_app "closing after a start with an earlier version's settings"
read_state moved
check "the session of an earlier version's settings comes back and is saved in the bank file" \
    diff <(grep '^lane' "$workDir/resaved.state") <(grep '^lane' "$workDir/moved.state")
check "the settings no longer hold it" eval '! grep -q "name=\"filterState\"" "$settings"'

#==============================================================================
# 5. The keys, from a first start: the window is focused as a window manager focuses a new
# window, and nothing is clicked, so only the app can have handed the keys to the editor.
# Sync stays on: the first recording starts and closes at once. Late key events are
# retried as late clicks are in step 1.
record_keyed_session()
{
    torvel_session_write_settings "$home" "$rate" || fail "could not write $settings"
    launch
    torvel_wait_for 5 timeout 2 xdotool windowfocus --sync "$TORVEL_WINDOW" || fail "could not focus the window"
    sleep 0.5

    record keyed "$(awk -v s="$lane1Seconds" -v n="$loopsHeard" 'BEGIN { print 2 + s * (n + 1.5) }')"
    sleep 0.5
    phrase 1 "$lane1Seconds" "$lane1BurstAt" "$lane1BurstSeconds" key_record
    wait_recording keyed
    close_app "closing after the keyed phrase"

    measure_marker keyed
    keyGap=$markerLength
    read_bursts keyed 1
    keyedLoop=0
    (( ${#starts[@]} >= 2 )) && keyedLoop=$(( starts[1] - starts[0] + appLatency ))
}

for (( attempt = 1; ; ++attempt )); do
    record_keyed_session
    (( keyGap > 0 )) && within "$keyedLoop" "$keyGap" "$clickToleranceSamples" && break
    (( attempt < maxAttempts )) || break
    echo "note: attempt $attempt: a loop of $keyedLoop samples for presses $keyGap samples apart; recording again"
done

check "two presses of the space bar ${keyGap} samples apart, with no click first, make a loop of ${keyedLoop} samples (tolerance ${clickToleranceSamples})" \
    eval '(( keyGap > 0 )) && within "$keyedLoop" "$keyGap" "$clickToleranceSamples"'
check "the live burst is followed by at least $loopsHeard copies, one loop length apart" \
    bursts_repeat "$keyedLoop" "$copyToleranceSamples" "$loopsHeard" 1

#==============================================================================
# 6. Undo from the keyboard, from a first start: a phrase with one burst, a whole overdub
# pass (sync on: it starts and ends on the loop's boundary) that adds a second burst later
# in the loop, then key 6. The marker runs for the phrase and again from just before the
# key, so the recording says where the undo came. Before it each loop holds both bursts;
# after it the loop is the first phrase again: one burst a loop, as long as the copies
# before the overdub, one loop length apart, at the lane level.
readonly overdubBurstAt=1.2 overdubBurstSeconds=0.1

record_undone_session()
{
    torvel_session_write_settings "$home" "$rate" || fail "could not write $settings"
    launch
    torvel_wait_for 5 timeout 2 xdotool windowfocus --sync "$TORVEL_WINDOW" || fail "could not focus the window"
    sleep 0.5

    record undone "$(awk -v s="$lane1Seconds" 'BEGIN { print 2 + s * 7 }')"
    sleep 0.5
    phrase 1 "$lane1Seconds" "$lane1BurstAt" "$lane1BurstSeconds" key_record
    local -r closed=$(torvel_now_ns)
    sleep 0.2
    key_record                                              # overdub, armed for the boundary
    sleep_until "$closed" "$(awk -v s="$lane1Seconds" -v a="$overdubBurstAt" 'BEGIN { print s + a }')"
    burst 1 "$overdubBurstSeconds"
    key_record                                              # overdub off at the next boundary
    sleep_until "$closed" "$(awk -v s="$lane1Seconds" 'BEGIN { print 3 * s + 0.2 }')"
    marker connect
    xdotool key 6
    sleep 0.2
    marker disconnect
    wait_recording undone
    close_app "closing after the undo"
}

# From the bursts read last: the first one starting after the given sample, or -1.
first_burst_after()
{
    local i
    for (( i = 0; i < ${#starts[@]}; ++i )); do
        (( starts[i] > $1 )) && { echo "$i"; return; }
    done
    echo -1
}

# Some burst before the given index starts the overdub's distance after the one before it.
overdub_heard_before()
{
    local -r last=$1 gap=$(awk -v a="$overdubBurstAt" -v b="$lane1BurstAt" -v r="$rate" 'BEGIN { printf "%d", (a - b) * r }')
    local i
    for (( i = 3; i < last; ++i )); do
        within "$(( starts[i] - starts[i - 1] ))" "$gap" "$(( rate / 10 ))" && return 0
    done
    echo "  no burst ${gap} samples after another before the undo"
    return 1
}

record_undone_session
read_bursts undone 3
(( ${#starts[@]} == 2 )) || fail "the undo recording holds ${#starts[@]} markers, expected 2"
readonly undoGap=$(( ends[0] - starts[0] + 1 )) undoAt=${starts[1]}
read_bursts undone 1
(( ${#starts[@]} >= 4 )) || fail "the undo recording holds only ${#starts[@]} bursts"
readonly undoLoop=$(( starts[2] - starts[1] ))
afterUndo=$(first_burst_after "$undoAt")

check "the phrase's presses ${undoGap} samples apart make a loop of ${undoLoop} samples" \
    within "$undoLoop" "$undoGap" "$clickToleranceSamples"
check "the overdub added a second burst to the loop" overdub_heard_before "$afterUndo"
check "after key 6 the loop is the first phrase again: one burst a loop, one loop length apart" \
    eval '(( afterUndo > 0 )) && bursts_repeat "$undoLoop" "$copyToleranceSamples" 2 "$afterUndo"'
check "each as long as the copies before the overdub" \
    eval '(( afterUndo > 0 )) && bursts_last_alike 1 "$afterUndo" "$copyToleranceSamples"'
check "at the lane level" eval '(( afterUndo > 0 )) && bursts_peak_near "$loopPeak" "$afterUndo"'

#==============================================================================
# 7. The latency offset with a +5 ms adjustment from the settings file.
torvel_session_set_latency_adjustment "$settings" 5 || fail "could not write $settings"
launch
sleep 1.2    # the app asks the device again each second: the JACK ports' latency follows their connections
torvel_wait_for 5 eval 'torvel_session_app_latency "$workDir/app.log" > /dev/null' || fail "the app said no latency offset"
read -r latencyTotal latencyIn latencyOut latencyAdjust <<< "$(torvel_session_app_latency "$workDir/app.log")"
check "with the settings file's adjustment of ${latencyAdjust} ms it is ${latencyTotal} samples" \
    eval '(( latencyTotal == 2 * period + rate * 5 / 1000 ))'
close_app "closing after the adjusted latency offset"

# 8. A full bank: six lanes of 30 s of stereo pink noise (which compresses about as badly
# as a recorded guitar), all playing, in the bank file of a first start. The start is
# timed to the first sound of the app's output (scripts/measure-restart.sh times the
# same, and the start from an earlier version's settings), the quit from the click on
# the close button to the app's exit.
readonly fullSeconds=30 playingSeconds=6
torvel_session_write_settings "$home" "$rate" || fail "could not write $settings"
launch
close_app "closing the first start before the full bank"
torvel_session_write_noise_bank "$bank" "$fullSeconds" "$rate" 0.25 "$workDir" || fail "could not write the full bank"
readonly fullBytes=$(stat -c %s "$bank")

torvel_session_time_start "$app" "$home" "$workDir/app.log" "$workDir/full.wav" "$playingSeconds"
playingStatus=$?
check "with a full bank ($(( fullBytes / 1000000 )) MB) the loops play within $playingSeconds s of the audio ports" \
    eval '(( playingStatus == 0 ))'
close_app "closing with the full bank"
read_state full
check "quitting saves the six full lanes again" \
    eval '(( $(grep -c "^lane [1-6] samples $(( fullSeconds * rate )) playing 1 " "$workDir/full.state") == 6 ))'

awk -v p="${TORVEL_PLAYING_MS:-0}" -v w="${TORVEL_PLAYING_WITHIN_MS:-0}" -v q="$TORVEL_QUIT_MS" \
    'BEGIN { printf "measured: full bank, launch to loops playing %.2f s (within %d ms), close button to exit %.2f s\n", p / 1000, w, q / 1000 }'
echo "measured: the start's steps:${TORVEL_START_STEPS:+ $TORVEL_START_STEPS}"
echo "measured: the quit's steps: $(torvel_session_quit_steps "$workDir/app.log")"

(( failures == 0 )) || { echo "$failures check(s) failed"; show_logs; exit 1; }
echo "all checks passed"
