#!/usr/bin/env bash
# The built LV2 plug-in in a real host: jalv runs it on a JACK server of this test's own
# (dummy driver, no sound card), a 0.2-amplitude sine goes into both inputs, and the
# inputs and all 14 outputs are recorded in the same JACK cycles. The plug-in must start,
# run and shut down cleanly; with empty lanes the main mix is the live guitar at the
# default levels (dry 1, output -6 dB) through the output stage, tanh (x * 10^(-6/20)),
# and every lane output is silent.
# Usage: lv2_jalv_test.sh BUNDLE_DIR PLUGIN_URI

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

readonly bundle=$1 uri=$2
readonly host=torvel_jalv_test
readonly recordSeconds=3
readonly settleSeconds=0.5   # the output gain glides from its initial value first
readonly outputGainDb=-6

workDir=$(mktemp -d)
pids=()

cleanup()
{
    exec 3>&-
    # The server first, while its clients run (see torvel_session_stop_all).
    torvel_stop_jack
    local i
    for (( i = ${#pids[@]} - 1; i >= 0; --i )); do
        torvel_stop_process "${pids[i]}"
    done
    rm -rf "$workDir"
}
# Gives up well inside its CTest TIMEOUT (300 s), so that its own cleanup stops the server.
torvel_on_exit cleanup 270

fail()
{
    echo "FAILED: $*"
    local log
    for log in "$workDir"/*.log; do
        [[ -s "$log" ]] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; }
    done
    exit 1
}

# Waits up to ten seconds for a JACK port to appear.
wait_for_port()
{
    local -r until=$(( SECONDS + 10 ))
    while (( SECONDS <= until )); do
        torvel_jack_poll jack_lsp 2> /dev/null | grep -qx "$1" && return 0
        sleep 0.1
    done
    return 1
}

#==============================================================================
torvel_start_jack "torvel-test-$$-$RANDOM" 48000 256 "$workDir/jackd.log" || fail "the JACK server did not start"

mkdir "$workDir/lv2"
ln -s "$(cd "$bundle" && pwd)" "$workDir/lv2/"

# jalv quits when its console input ends, so it reads from a pipe that stays open on
# fd 3 until the test closes it.
mkfifo "$workDir/jalv-console"
LV2_PATH=$workDir/lv2 torvel_jack_run 240 jalv -n "$host" "$uri" < "$workDir/jalv-console" > "$workDir/jalv.log" 2>&1 &
readonly jalvPid=$!
pids+=("$jalvPid")
exec 3> "$workDir/jalv-console"

wait_for_port "$host:audio_out_14" && wait_for_port "$host:in" \
    || fail "jalv did not instantiate the plug-in with its 14 outputs and MIDI input"
echo "ok: jalv runs $uri with ports $host:audio_in_1..2, audio_out_1..14 and a MIDI input"

torvel_jack_run 240 jack_simple_client > "$workDir/tone.log" 2>&1 3>&- &
pids+=($!)
wait_for_port jack_simple_client:output2 || fail "the test tone did not start"
torvel_jack_call jack_connect jack_simple_client:output1 "$host:audio_in_1" \
    && torvel_jack_call jack_connect jack_simple_client:output2 "$host:audio_in_2" \
    || fail "could not connect the test tone to the plug-in"

recordPorts=(jack_simple_client:output1 jack_simple_client:output2)
for (( port = 1; port <= 14; ++port )); do
    recordPorts+=("$host:audio_out_$port")
done

# In the background, so that a test stopped meanwhile ends the recorder before the server.
torvel_jack_run $(( recordSeconds + 30 )) jack_rec -f "$workDir/recording.wav" -d "$recordSeconds" -b 32 "${recordPorts[@]}" \
    > "$workDir/jack_rec.log" 2>&1 3>&- &
recorderPid=$!
pids+=("$recorderPid")
wait "$recorderPid" || fail "jack_rec could not record"

kill -0 "$jalvPid" 2> /dev/null || fail "jalv stopped while the plug-in was running"

#==============================================================================
# Shut down: end jalv's console input; it deactivates and frees the plug-in and exits.
exec 3>&-
for (( attempt = 0; attempt < 100; ++attempt )); do
    kill -0 "$jalvPid" 2> /dev/null || break
    sleep 0.1
done
kill -0 "$jalvPid" 2> /dev/null && fail "jalv did not exit within ten seconds of its input ending"
wait "$jalvPid"
jalvStatus=$?
(( jalvStatus == 0 )) || fail "jalv exited with status $jalvStatus"
grep -qiE 'error|fail|assert|segmentation|abort' "$workDir/jalv.log" \
    && fail "jalv reported a problem"
echo "ok: the plug-in shut down cleanly (jalv exit status 0)"

#==============================================================================
# Channels of the recording: 1-2 the tone, 3-4 the main mix, 5-16 the six lane outputs.
peak()
{
    sox "$workDir/recording.wav" -n trim "$settleSeconds" remix "$1" stat 2>&1 \
        | awk '/^Maximum amplitude:/ { print $3 }'
}

readonly gain=$(awk -v db="$outputGainDb" 'BEGIN { printf "%.9f", 10 ^ (db / 20) }')
failures=0

for channel in 1 2; do
    inputPeak=$(peak "$channel")
    outputPeak=$(peak $(( channel + 2 )))
    expected=$(awk -v x="$inputPeak" -v g="$gain" 'BEGIN { y = x * g; t = (exp (2 * y) - 1) / (exp (2 * y) + 1); printf "%.6f", t }')

    if awk -v x="$inputPeak" 'BEGIN { exit ! (x > 0.199 && x < 0.2001) }' \
        && awk -v y="$outputPeak" -v e="$expected" 'BEGIN { d = y - e; exit ! (d < 1e-4 && d > -1e-4) }'; then
        echo "ok: main mix channel $channel peaks at $outputPeak for an input peak of $inputPeak (expected $expected)"
    else
        echo "FAILED: main mix channel $channel peaks at $outputPeak for an input peak of $inputPeak (expected $expected)"
        failures=$(( failures + 1 ))
    fi
done

for (( channel = 5; channel <= 16; ++channel )); do
    lanePeak=$(peak "$channel")
    if ! awk -v y="$lanePeak" 'BEGIN { exit ! (y < 1e-6) }'; then
        echo "FAILED: lane output $(( channel - 4 )) of the empty looper is not silent (peak $lanePeak)"
        failures=$(( failures + 1 ))
    fi
done
(( failures == 0 )) && echo "ok: the six lane outputs (audio_out_3..14) are silent"

# Sample by sample, in the same JACK cycles: the main mix is tanh (input * gain) on the
# same channel, with no delay. The float gain glide comes to rest within about 2e-5 of
# its target, which moves a 0.2 sine by 4e-6; leaving out tanh would move its peak by
# 3e-4 and a delay of one sample by 3e-3.
python3 - "$workDir/recording.wav" "$gain" "$settleSeconds" <<'EOF' || failures=$(( failures + 1 ))
import math, sys, wave

path, gain, settle = sys.argv[1], float (sys.argv[2]), float (sys.argv[3])
tolerance = 5e-5

with wave.open (path) as w:
    channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
    data = w.readframes (w.getnframes())

assert width == 4 and channels == 16, (width, channels)
scale = 1.0 / 2 ** 31
values = memoryview (data).cast ("i")
first = int (settle * rate)
frames = len (values) // channels
worst = [0.0, 0.0]

for frame in range (first, frames):
    base = frame * channels
    for ch in (0, 1):
        expected = math.tanh (values[base + ch] * scale * gain)
        worst[ch] = max (worst[ch], abs (values[base + 2 + ch] * scale - expected))

for ch in (0, 1):
    verdict = "ok" if worst[ch] < tolerance else "FAILED"
    print (f"{verdict}: main mix channel {ch + 1} follows tanh (input {ch + 1} * {gain:.6f}) "
           f"sample by sample over {frames - first} frames (largest deviation {worst[ch]:.2e})")

sys.exit (0 if max (worst) < tolerance else 1)
EOF

(( failures == 0 )) || { echo "$failures check(s) failed"; exit 1; }
