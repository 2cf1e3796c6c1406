#!/usr/bin/env bash
# TORVEL in a real DAW, headless: Ardour 7 (ardour7-lua, Dummy backend at 48 kHz) makes
# a session at 120 BPM in 4/4 with a stereo track, inserts the VST3 plug-in on it after
# a noise generator, turns sync on (Host tempo when the plug-in has a sync source),
# presses Record twice off the bar lines through automation of the pedal, exports the
# output, saves the session, reloads it and exports again. The exports are measured:
# where the loop starts, how long it is in samples and bars (a bar is 96000 samples),
# and that the reloaded session plays the same loop.
#
# The VST3, not the LV2: Ardour lists JUCE's LV2 parameters (patch properties) among no
# plug-in controls that a script can set or automate.
#
# Installs what it needs (Debian's ardour, numpy) and builds the plug-in. Ardour 7.3's
# headless export crashes now and then, with or without a plug-in: a crashed run is
# run again, and the retries are counted.
#
# Usage: scripts/ardour-loop.sh [WORK_DIR]   (a temporary folder, removed after, unless given)
# TORVEL_FIRST_PRESS, TORVEL_SECOND_PRESS: the presses, in samples (0.65 and 3.2 bars).
# TORVEL_SYNC_SOURCE=first: sync to the first loop instead of the host's tempo.
# TORVEL_ARDOUR_CHECKS=all: the host sync checks instead of the one session, each a song
#   of its own: a one-bar loop in 3/4, 4/4 and 7/8 at 100 BPM with a change to 140 at bar
#   6, every bar line from 2 to 14 on the grid; a 441 Hz sine through a loop synced to the
#   host and through one synced to the first loop; the transport stopped and started with
#   Follow transport on and off, relocations to bars 9, 9.37 and 4, and a reload that must
#   keep the loop where it was in the song. One line per check.
# TORVEL_PLUGIN_TREE: a Release tree that holds a built VST3 to measure instead of this
#   checkout's (another version, built elsewhere).

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly samplesPerBar=96000
readonly maxTries=6
readonly stepSeconds=600
readonly exportPreset=3e0a91e4-dd91-43fa-9c84-21994da853fd
readonly exportFormat=638da01c-81c5-412e-bb63-ec2c6775168d

torvel_install_packages "${TORVEL_BUILD_PACKAGES[@]}" ardour python3 python3-numpy

if [[ -n "${TORVEL_PLUGIN_TREE:-}" ]]; then
    readonly bundle=$TORVEL_PLUGIN_TREE/$TORVEL_VST3_RELATIVE
else
    torvel_log "Building the VST3 plug-in"
    torvel_build_release Torvel_VST3 > /dev/null || torvel_fail "the VST3 plug-in did not build"
    readonly bundle=$BUILD_ROOT/release/$TORVEL_VST3_RELATIVE
fi
[[ -d "$bundle" ]] || torvel_fail "no VST3 bundle at $bundle"

if [[ -n "${1:-}" ]]; then
    workDir=$(mkdir -p "$1" && cd "$1" && pwd)
    rm -rf "${workDir:?}"/{home,vst3,session,export,songs,*.log}
else
    workDir=$(mktemp -d)
    trap 'rm -rf "$workDir"' EXIT
fi

# Ardour reads its settings, plug-in cache and export presets from a HOME of this run's
# own, and finds only this build of TORVEL.
export HOME=$workDir/home
mkdir -p "$HOME" "$workDir/vst3" "$workDir/export"
ln -s "$bundle" "$workDir/vst3/"
export VST3_PATH=$workDir/vst3

# Without a GUI, Ardour only reads its plug-in cache; its scanner writes the cache. Ardour
# takes the cache only when it is newer than the module, by whole seconds: a plug-in
# built this second waits for the next one.
readonly module=$workDir/vst3/TORVEL.vst3/Contents/x86_64-linux/TORVEL.so
while (( $(date +%s) <= $(stat -L -c %Y "$module") )); do
    sleep 0.2
done
scanner=$(ls /usr/lib/ardour*/ardour-vst3-scanner 2> /dev/null | head -n 1)
[[ -x "$scanner" ]] || torvel_fail "Ardour's VST3 scanner is not installed"
LD_LIBRARY_PATH=$(dirname "$scanner") "$scanner" -q "$workDir/vst3/TORVEL.vst3" > "$workDir/scan.log" 2>&1 \
    || torvel_fail "Ardour's scanner did not index the plug-in: $(tail -n 5 "$workDir/scan.log")"

# A 32-bit float WAV without dither or normalising, for exact measurement.
presetDir=$(ls -d "$HOME"/.config/ardour* 2> /dev/null | head -n 1)
presetDir=${presetDir:-$HOME/.config/ardour7}/export
mkdir -p "$presetDir"
cat > "$presetDir/TORVEL float.format" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="TORVEL float" id="$exportFormat" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
EOF
cat > "$presetDir/TORVEL float.preset" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$exportPreset" name="TORVEL float">
  <ExportFormat id="$exportFormat"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
EOF

retries=0

# Runs one step of scripts/ardour-loop.lua until it ends well and leaves its export,
# at most maxTries times. A failure that is the script's own (it says "ardour-loop:"
# before giving up) is not retried.
run_step()
{
    local -r step=$1 wav=$workDir/export/$1.wav log=$workDir/$1.log
    local try
    for (( try = 1; try <= maxTries; ++try )); do
        [[ "$step" == record ]] && rm -rf "$workDir/session"
        rm -f "$wav"
        # A hung run (status 124) is retried like a crashed one. The subshell keeps the
        # shell's own word on a crash out of the output: the retry line says it.
        ( timeout "$stepSeconds" ardour7-lua "$TORVEL_ROOT/scripts/ardour-loop.lua" "$step" "$workDir/session" \
              "$workDir/export" > "$log" 2>&1 < /dev/null ) 2> /dev/null
        local rc=$?
        if (( rc == 0 )) && [[ -s "$wav" ]]; then
            grep '^ardour-loop:' "$log" | sed 's/^ardour-loop: /  /'
            return 0
        fi
        if (( rc == 1 )) && grep -q '^ardour-loop:' "$log"; then
            tail -n 20 "$log"
            torvel_fail "the $step step failed"
        fi
        echo "  ardour7-lua ended with status $rc during the $step step (try $try): running it again"
        (( ++retries ))
    done
    tail -n 20 "$log"
    torvel_fail "the $step step crashed $maxTries times"
}

#==============================================================================
# One song of the host sync checks: its settings are the environment (see ardour-loop.lua),
# its session and exports in a folder of its own. Sets songDir.
run_song()
{
    local -r saved=$workDir
    songDir=$workDir/songs/$1
    mkdir -p "$songDir/export"
    workDir=$songDir
    local ok=0
    run_step record > "$songDir/steps.txt" 2>&1 \
        && { [[ "${TORVEL_SKIP_RELOAD:-}" == 1 ]] || run_step reload >> "$songDir/steps.txt" 2>&1; } \
        || ok=1
    workDir=$saved
    grep 'running it again' "$songDir/steps.txt"
    (( ok == 0 )) || { cat "$songDir/steps.txt"; return 1; }
}

if [[ "${TORVEL_ARDOUR_CHECKS:-}" == all ]]; then
    readonly analysis=$TORVEL_ROOT/scripts/ardour_sync_analysis.py
    failed=0

    for meter in 3/4 4/4 7/8; do
        torvel_log "Ardour: a one-bar loop in $meter at 100 BPM, 140 BPM from bar 6"
        barLength=$(/usr/bin/python3 -c "n, d = map(int, '$meter'.split('/')); print(round(n * 4 / d * 60 / 100 * 48000))")
        TORVEL_METER=$meter TORVEL_BPM=100 TORVEL_TEMPO_CHANGE=140@6 TORVEL_PRESSES=0.65,1.2 \
            TORVEL_RECORD_BARS=15.5 TORVEL_RELOAD_BARS=4 run_song "grid-${meter/\//-}" || { (( ++failed )); continue; }
        /usr/bin/python3 "$TORVEL_ROOT/scripts/ardour_loop_analysis.py" "$songDir/export/record.wav" "$songDir/export/reload.wav" \
            "$barLength" whole || (( ++failed ))
        /usr/bin/python3 "$analysis" grid "$songDir/export/record.wav" "$meter" 100 140@6 2 14 || (( ++failed ))
    done

    torvel_log "Ardour: a 441 Hz sine through a two-bar loop at 120 BPM in 4/4, synced to the host, then to the first loop"
    for source in host first; do
        label="synced to the host's tempo"
        wanted=(-60)
        if [[ $source == first ]]; then
            label="synced to the first loop"
            wanted=()
        fi
        TORVEL_INPUT=sine TORVEL_PRESSES=0.65,2.2 TORVEL_RECORD_BARS=8 TORVEL_SKIP_RELOAD=1 \
            TORVEL_SYNC_SOURCE=$([[ $source == first ]] && echo first) run_song "sine-$source" || { (( ++failed )); continue; }
        /usr/bin/python3 "$analysis" tone "$songDir/export/record.wav" "a 441 Hz sine $label" "${wanted[@]}" || (( ++failed ))
    done

    torvel_log "Ardour: a three-bar loop at 120 BPM in 4/4: relocations, the transport, save and reload"
    # The relocated exports are the reloaded session's, compared with its own export from 0.
    if TORVEL_PRESSES=0.65,3.2 TORVEL_RECORD_BARS=12 TORVEL_RELOAD_BARS=12 TORVEL_RELOCATE=9,9.37,4 TORVEL_TRANSPORT=1 \
        run_song transport; then
        grep '^  transport:' "$songDir/steps.txt"
        /usr/bin/python3 "$analysis" transport "$songDir/steps.txt" || (( ++failed ))
        /usr/bin/python3 "$TORVEL_ROOT/scripts/ardour_loop_analysis.py" "$songDir/export/record.wav" "$songDir/export/reload.wav" \
            "$samplesPerBar" whole || (( ++failed ))
        index=0
        for b in 9 9.37 4; do
            (( ++index ))
            from=$(/usr/bin/python3 -c "print(int($b * $samplesPerBar + 0.5))")
            /usr/bin/python3 "$analysis" relocated "$songDir/export/reload.wav" "$songDir/export/relocated-$index.wav" "$from" "$b" \
                || (( ++failed ))
        done
    else
        (( ++failed ))
    fi

    echo "Ardour runs retried after a crash: $retries"
    (( failed == 0 )) || torvel_fail "$failed host sync check(s) failed"
    exit 0
fi

torvel_log "Ardour: a session at 120 BPM 4/4, TORVEL on a stereo track, two Record presses, export, save"
run_step record

torvel_log "Ardour: the saved session loaded again and exported"
run_step reload

torvel_log "The loop in the exports (a bar is $samplesPerBar samples at 120 BPM 4/4, 48 kHz)"
# Synced to the host's tempo, the loop must be whole bars. Debian's own Python: the one
# its numpy is for.
expect=()
grep -q 'Host tempo' "$workDir/record.log" && expect=(whole)
/usr/bin/python3 "$TORVEL_ROOT/scripts/ardour_loop_analysis.py" "$workDir/export/record.wav" "$workDir/export/reload.wav" \
    "$samplesPerBar" "${expect[@]}" \
    || torvel_fail "the loop was not as expected"

echo "Ardour runs retried after a crash: $retries"
