#!/usr/bin/env bash
# The built LV2 bundle, as an LV2 host sees it: an absolute plug-in URI, the host
# parameters in their fixed order (the first release's 64, then the later ones), the guitar input, the main mix and six lane outputs
# as stereo port groups, and an event input that takes MIDI.
# Usage: lv2_bundle_test.sh BUNDLE_DIR PLUGIN_URI

set -uo pipefail

readonly bundle=$1 uri=$2
failures=0

check()
{
    local -r what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$(( failures + 1 ))
    fi
}

for file in manifest.ttl dsp.ttl libTORVEL.so; do
    [[ -f "$bundle/$file" ]] || { echo "FAILED: $bundle/$file is missing"; exit 1; }
done

workDir=$(mktemp -d)
trap 'rm -rf "$workDir"' EXIT

#==============================================================================
# Parameters: lanes 1 to 6 with eight controls each, then the global ones, then the
# five pedals each followed by its MIDI binding; after those 64, Undo and Redo with
# theirs, each lane's feedback, and the latency offset.
expectedIds=()
for lane in 1 2 3 4 5 6; do
    for stem in rate slice dirt echo tone level pan mode; do
        expectedIds+=("l${lane}_$stem")
    done
done
expectedIds+=(dry output selected sync scene split)
for pedal in 0 1 2 3 4 5 6; do
    expectedIds+=("pedal$pedal" "midi$pedal")
done
for lane in 1 2 3 4 5 6; do
    expectedIds+=("l${lane}_feedback")
done
expectedIds+=(sync_source follow_transport latency_ms)
printf '%s\n' "${expectedIds[@]}" > "$workDir/expected-ids"

# Each parameter is a subject "plug:ID" on its own line, followed by "a lv2:Parameter".
awk '/^plug:[A-Za-z0-9_]+$/ { subject = substr ($0, 6); next }
     subject != "" && /^[ \t]*a lv2:Parameter/ { print subject }
     { subject = "" }' "$bundle/dsp.ttl" > "$workDir/declared-ids"

check "dsp.ttl declares the parameters as lv2:Parameter, in order l1_rate ... midi4, then midi6 ... l6_feedback, sync_source, follow_transport, latency_ms" \
    diff -u "$workDir/expected-ids" "$workDir/declared-ids"

#==============================================================================
# JUCE writes a relative URI unless it is given one; no host can load such a plug-in.
check "manifest.ttl names the plug-in by its absolute URI" \
    grep -q "^<$uri>\$" "$bundle/manifest.ttl"

mkdir "$workDir/lv2"
ln -s "$(cd "$bundle" && pwd)" "$workDir/lv2/"

if ! LV2_PATH=$workDir/lv2 lv2info "$uri" > "$workDir/lv2info" 2>&1 \
    || ! grep -q "^$uri\$" "$workDir/lv2info"; then
    echo "FAILED: lv2info does not find $uri:"
    cat "$workDir/lv2info"
    exit 1
fi
echo "ok: lv2info finds $uri"

# One line per port from lv2info: index, direction, kind, symbol, group.
awk 'function flush () { if (index_ != "") print index_, direction, kind, symbol, group }
     /^\tPort [0-9]+:/ { flush(); index_ = $2; sub (":", "", index_); direction = kind = symbol = group = "-"; next }
     /#InputPort$/ { direction = "in" }
     /#OutputPort$/ { direction = "out" }
     /#AudioPort$/ { kind = "audio" }
     /#AtomPort$/ { kind = "atom" }
     /#ControlPort$/ { kind = "control" }
     /^\t\tSymbol:/ { symbol = $2 }
     /^\t\tGroup:/ { group = $2; sub (/.*:/, "", group) }
     END { flush() }' "$workDir/lv2info" > "$workDir/ports"

{
    echo "in audio audio_in_1 input_group_1"
    echo "in audio audio_in_2 input_group_1"
    for (( port = 1; port <= 14; ++port )); do
        echo "out audio audio_out_$port output_group_$(( (port + 1) / 2 ))"
    done
} > "$workDir/expected-audio"
awk '$3 == "audio" { print $2, $3, $4, $5 }' "$workDir/ports" > "$workDir/audio"

check "lv2info shows 2 audio inputs (one stereo group) and 14 audio outputs (seven stereo groups)" \
    diff -u "$workDir/expected-audio" "$workDir/audio"

check "lv2info shows an event (atom) input port" \
    grep -q '^[0-9]* in atom ' "$workDir/ports"

# lv2info does not print what an event port carries; the port's own description does.
event_input_takes_midi()
{
    awk 'BEGIN { RS = "\\] , \\[" }
         /lv2:InputPort , atom:AtomPort/ && /midi:MidiEvent/ { found = 1 }
         END { exit ! found }' "$bundle/dsp.ttl"
}
check "the event input accepts MIDI (atom:supports midi:MidiEvent)" event_input_takes_midi

busNames=$(awk '/^plug:(in|out)put_group_[0-9]+$/ { getline; getline; sub (/^[ \t]*lv2:name "/, ""); sub (/" ;$/, ""); print }' \
    "$bundle/dsp.ttl" | paste -sd '|')
check "the port groups are named Guitar, Main mix and Loop 1 ... Loop 6 (got: $busNames)" \
    test "$busNames" = "Guitar|Main mix|Loop 1|Loop 2|Loop 3|Loop 4|Loop 5|Loop 6"

# A choice's scale points stand at the plain values the host sends, its range's, one step
# apart from the minimum to the maximum: a host that offers the labels picks the right one.
# Prints "ID: VALUES" for each parameter with points, and each whose points do not fit.
scalePoints=$(awk '/^plug:[A-Za-z0-9_]+$/ { id = substr ($0, 6); n = 0; next }
     /lv2:minimum/ { low = $2 + 0 } /lv2:maximum/ { high = $2 + 0 }
     /rdf:value/ { values[n++] = $2 + 0 }
     /^$/ && n > 1 {
         line = id ":"; bad = 0
         for (i = 0; i < n; ++i) {
             line = line " " values[i]
             if (values[i] != low + i * (high - low) / (n - 1)) bad = 1
         }
         print (bad ? "BAD " : "") line; n = 0 }' "$bundle/dsp.ttl")
check "every choice's scale points stand at its plain values" bash -c '! grep -q "^BAD" <<< "$1"' _ "$scalePoints"
check "the Morph choices are at 0 ... 5 and the sync source at 0 and 1" \
    bash -c 'grep -qx "l1_mode: 0 1 2 3 4 5" <<< "$1" && grep -qx "sync_source: 0 1" <<< "$1"' _ "$scalePoints"

(( failures == 0 )) || { echo "$failures check(s) failed"; exit 1; }
