# Drives the real TORVEL app for the scripts and tests that need it: a JACK server of its
# own on the dummy driver, the settings file of a first start, the app's window and the
# editor inside it, clicks on editor points, the window's close button and Options menu,
# JACK recordings of the app's output and the saved plug-in state. Sourced, never run on
# its own; the caller stops everything it started with torvel_session_stop_all (from an
# EXIT trap).

[[ -n "${TORVEL_APP_SESSION_LOADED:-}" ]] && return 0
TORVEL_APP_SESSION_LOADED=1

readonly TORVEL_SESSION_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if ! declare -F torvel_start_xvfb > /dev/null; then
    source "$TORVEL_SESSION_SCRIPTS/common.sh"
fi

# Editor geometry (editor coordinates) and the wrapper's title bar.
readonly TORVEL_EDITOR_WIDTH=1040 TORVEL_EDITOR_HEIGHT=770
readonly TORVEL_PEDAL_X=28 TORVEL_PEDAL_STEP=199 TORVEL_PEDAL_Y=609 TORVEL_PEDAL_WIDTH=188 TORVEL_PEDAL_HEIGHT=116
readonly TORVEL_CARD_X=28 TORVEL_CARD_STEP=165 TORVEL_CARD_Y=124 TORVEL_CARD_WIDTH=154 TORVEL_CARD_HEIGHT=160
readonly TORVEL_SYNC_TOGGLE_X=40 TORVEL_SYNC_TOGGLE_Y=90
readonly TORVEL_NEXT_PEDAL=0 TORVEL_RECORD_PEDAL=1 TORVEL_PLAY_PEDAL=2 TORVEL_CLONE_PEDAL=3 TORVEL_MORPH_PEDAL=4
readonly TORVEL_TITLE_BAR_HEIGHT=26 TORVEL_CLOSE_BUTTON_INSET=17
readonly TORVEL_OPTIONS_BUTTON_X=38
readonly TORVEL_MENU_BORDER=2 TORVEL_MENU_ITEM_HEIGHT=22
readonly TORVEL_APP_PORTS=(TORVEL:in_1 TORVEL:in_2 TORVEL:out_1 TORVEL:out_2)

TORVEL_SESSION_PIDS=()
TORVEL_SESSION_OWN_XVFB=0
TORVEL_APP_PID=
TORVEL_WINDOW=
TORVEL_EDITOR_LEFT=
TORVEL_EDITOR_TOP=

torvel_now_ns()
{
    date +%s%N
}

# Milliseconds from the first nanosecond time stamp to the second.
torvel_ms_between()
{
    echo $(( ($2 - $1) / 1000000 ))
}

# Runs a command every 0.1 s until it succeeds; fails once the given number of seconds
# has passed (counted by the clock: a slow command does not stretch it).
torvel_wait_for()
{
    local -r waitSeconds=$1
    shift
    local -r waitUntil=$(( $(torvel_now_ns) + waitSeconds * 1000000000 ))
    while :; do
        "$@" && return 0
        (( $(torvel_now_ns) < waitUntil )) || return 1
        sleep 0.1
    done
}

torvel_session_track()
{
    TORVEL_SESSION_PIDS+=("$1")
}

# How long a JACK client started in the background (a tone, a metronome) may run: longer
# than any script needs it, short of forever.
readonly TORVEL_SESSION_CLIENT_SECONDS=${TORVEL_SESSION_CLIENT_SECONDS:-3600}

# Stops the JACK server, then every process started through this file, the newest first
# (a client stuck in its JACK close is killed after a while), and the Xvfb if it was
# started here. The server goes first, while its clients still run: the app dies at once
# on SIGTERM without closing its JACK client, and jackd 1.9.21 in synchronous mode never
# takes such a client out of its graph, after which its own stop deadlocks. Clients
# told by a stopping server that it is gone end as they would at SIGTERM.
torvel_session_stop_all()
{
    torvel_stop_jack
    local pidIndex
    for (( pidIndex = ${#TORVEL_SESSION_PIDS[@]} - 1; pidIndex >= 0; --pidIndex )); do
        torvel_stop_process "${TORVEL_SESSION_PIDS[pidIndex]}"
    done
    TORVEL_SESSION_PIDS=()
    (( TORVEL_SESSION_OWN_XVFB )) && torvel_stop_xvfb
    TORVEL_SESSION_OWN_XVFB=0
}

#==============================================================================
# A private Xvfb (torvel_start_xvfb: a log, and the screen's size if not 1280x1024), even
# when $DISPLAY can be opened; torvel_session_stop_all stops it.
torvel_session_start_xvfb()
{
    torvel_start_xvfb "${1:-/dev/null}" "${2:-}" || return 1
    TORVEL_SESSION_OWN_XVFB=1
}

# Uses the display in $DISPLAY when it can be opened, otherwise a private Xvfb.
torvel_session_display()
{
    if [[ -n "${DISPLAY:-}" ]] && xdpyinfo > /dev/null 2>&1; then
        return 0
    fi
    torvel_session_start_xvfb "$@"
}

# A JACK server of the caller's own (torvel_start_jack) at the given period size;
# torvel_session_stop_all stops it.
torvel_session_start_jack()
{
    local -r jackPeriod=$1 jackLog=${2:-/dev/null} jackRate=${3:-48000}
    torvel_start_jack "torvel-$$-$RANDOM" "$jackRate" "$jackPeriod" "$jackLog"
}

torvel_jack_has_port()
{
    torvel_jack_poll jack_lsp 2> /dev/null | grep -qxF "$1"
}

torvel_jack_is_connected()
{
    torvel_jack_poll jack_lsp -c "$1" 2> /dev/null | grep -qxF "   $2"
}

# A 0.2-amplitude sine (240 Hz on output1, 720 Hz on output2), connected to nothing.
torvel_session_start_tone()
{
    torvel_jack_run "$TORVEL_SESSION_CLIENT_SECONDS" jack_simple_client > "${1:-/dev/null}" 2>&1 &
    torvel_session_track $!
    torvel_wait_for 10 torvel_jack_has_port jack_simple_client:output2
}

torvel_jack_has_client()
{
    torvel_jack_poll jack_lsp 2> /dev/null | grep -q "^$1:"
}

# A jack_metro click under the given client name, with the given further jack_metro
# options (-b BPM, -f HZ, -A AMPLITUDE, -D MS), connected to nothing.
torvel_session_start_metronome()
{
    local -r metronomeName=$1
    shift
    torvel_jack_run "$TORVEL_SESSION_CLIENT_SECONDS" jack_metro -n "$metronomeName" "$@" > /dev/null 2>&1 &
    torvel_session_track $!
    torvel_wait_for 10 torvel_jack_has_client "$metronomeName"
}

#==============================================================================
# The settings file of a first start: JACK as the audio device at the given rate, the
# input not muted, the window in the top left corner; no bank file. The wrapper keeps the
# device setup as XML inside the value.
torvel_session_write_settings()
{
    local -r settingsHome=$1 settingsRate=${2:-48000}
    mkdir -p "$settingsHome/.config" || return 1
    rm -f "$(torvel_session_bank_file "$settingsHome")" || return 1
    cat > "$settingsHome/.config/TORVEL.settings" << EOF
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioSetup" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot; audioInputDeviceName=&quot;system&quot; audioDeviceRate=&quot;$settingsRate.0&quot;/&gt;"/>
  <VALUE name="shouldMuteInput" val="0"/>
  <VALUE name="windowX" val="0"/>
  <VALUE name="windowY" val="0"/>
</PROPERTIES>
EOF
}

# The app's window once it is shown. JUCE makes the window unmapped when the audio device
# opens and shows it only when the session is restored, which can take seconds on a
# loaded machine; a click before that goes to the root window and is lost.
torvel_session_find_window()
{
    TORVEL_WINDOW=$(xdotool search --all --onlyvisible --pid "$TORVEL_APP_PID" --name '^TORVEL$' 2> /dev/null | head -n 1)
    [[ -n "$TORVEL_WINDOW" ]]
}

torvel_session_has_app_ports()
{
    local appPort
    for appPort in "${TORVEL_APP_PORTS[@]}"; do
        torvel_jack_has_port "$appPort" || return 1
    done
}

torvel_session_app_runs()
{
    kill -0 "$TORVEL_APP_PID" 2> /dev/null
}

# Starts the app with the given HOME and waits for its window and its JACK ports. Sets
# TORVEL_APP_PID, TORVEL_WINDOW, the editor's screen position TORVEL_EDITOR_LEFT and
# TORVEL_EDITOR_TOP, and the times in ms from the launch to the window
# (TORVEL_WINDOW_MS) and to the ports (TORVEL_PORTS_MS); TORVEL_LAUNCH_NS is the launch.
torvel_session_launch()
{
    local -r appPath=$1 appHome=$2 appLog=${3:-/dev/null}

    TORVEL_LAUNCH_NS=$(torvel_now_ns)
    HOME=$appHome "$appPath" > "$appLog" 2>&1 &
    TORVEL_APP_PID=$!
    torvel_session_track "$TORVEL_APP_PID"

    TORVEL_WINDOW=
    torvel_wait_for 60 eval '! torvel_session_app_runs || torvel_session_find_window'
    torvel_session_app_runs || { echo "the app exited at start-up"; return 1; }
    [[ -n "$TORVEL_WINDOW" ]] || { echo "the app showed no window within 60 s"; return 1; }
    TORVEL_WINDOW_MS=$(torvel_ms_between "$TORVEL_LAUNCH_NS" "$(torvel_now_ns)")

    torvel_wait_for 30 torvel_session_has_app_ports \
        || { echo "the app did not open the JACK server as its audio device"; return 1; }
    TORVEL_PORTS_MS=$(torvel_ms_between "$TORVEL_LAUNCH_NS" "$(torvel_now_ns)")

    torvel_session_locate_editor
}

# Sets TORVEL_WINDOW_X, _Y, _WIDTH and _HEIGHT from the window as it is now.
torvel_session_window_geometry()
{
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_WINDOW" 2> /dev/null)"
    [[ -n "${WIDTH:-}" ]] || return 1
    TORVEL_WINDOW_X=$X TORVEL_WINDOW_Y=$Y TORVEL_WINDOW_WIDTH=$WIDTH TORVEL_WINDOW_HEIGHT=$HEIGHT
}

# The wrapper's window is its title bar above the editor, inside an equal border on the
# left, right and bottom; a notification bar, when shown, sits between the title bar and
# the editor, so the editor is found from the bottom edge. The window may still be
# growing to its final size right after it appears, so this waits until it is big enough.
torvel_session_window_has_editor_size()
{
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_WINDOW" 2> /dev/null)"
    [[ -n "${WIDTH:-}" ]] || return 1
    (( WIDTH >= TORVEL_EDITOR_WIDTH && HEIGHT >= TORVEL_EDITOR_HEIGHT + TORVEL_TITLE_BAR_HEIGHT )) || return 1

    TORVEL_WINDOW_X=$X TORVEL_WINDOW_Y=$Y TORVEL_WINDOW_WIDTH=$WIDTH TORVEL_WINDOW_HEIGHT=$HEIGHT
    local -r windowBorder=$(( (WIDTH - TORVEL_EDITOR_WIDTH) / 2 ))
    TORVEL_EDITOR_LEFT=$(( X + windowBorder ))
    TORVEL_EDITOR_TOP=$(( Y + HEIGHT - windowBorder - TORVEL_EDITOR_HEIGHT ))
}

torvel_session_locate_editor()
{
    torvel_wait_for 10 torvel_session_window_has_editor_size \
        || { echo "the window never became large enough for the ${TORVEL_EDITOR_WIDTH} x ${TORVEL_EDITOR_HEIGHT} editor"; return 1; }
}

# JUCE's JACK device hands the app only the input ports that are connected, in order, and
# restarts the audio callback whenever that set changes: with in_1 unconnected, in_2
# would arrive as the left input. So both inputs stay connected to the dummy driver's
# silent capture ports (JUCE connects them when it opens the device), and a signal that
# comes and goes is connected in addition to them.
torvel_session_keep_inputs_active()
{
    local systemChannel
    for systemChannel in 1 2; do
        # The app may connect the input itself between the check and jack_connect.
        torvel_jack_is_connected "TORVEL:in_$systemChannel" "system:capture_$systemChannel" \
            || torvel_jack_call jack_connect "system:capture_$systemChannel" "TORVEL:in_$systemChannel" \
            || torvel_jack_is_connected "TORVEL:in_$systemChannel" "system:capture_$systemChannel" \
            || { echo "could not connect system:capture_$systemChannel to TORVEL:in_$systemChannel"; return 1; }
    done
}

#==============================================================================
# Clicks at a point in editor coordinates (press and release: JUCE buttons act on the
# release).
torvel_session_click_editor()
{
    xdotool mousemove "$(( TORVEL_EDITOR_LEFT + $1 ))" "$(( TORVEL_EDITOR_TOP + $2 ))" click 1
}

torvel_session_pedal()
{
    torvel_session_click_editor "$(( TORVEL_PEDAL_X + TORVEL_PEDAL_STEP * $1 + TORVEL_PEDAL_WIDTH / 2 ))" \
                                "$(( TORVEL_PEDAL_Y + TORVEL_PEDAL_HEIGHT / 2 ))"
}

torvel_session_card()
{
    torvel_session_click_editor "$(( TORVEL_CARD_X + TORVEL_CARD_STEP * $1 + TORVEL_CARD_WIDTH / 2 ))" \
                                "$(( TORVEL_CARD_Y + TORVEL_CARD_HEIGHT / 2 ))"
}

torvel_session_toggle_sync()
{
    torvel_session_click_editor "$TORVEL_SYNC_TOGGLE_X" "$TORVEL_SYNC_TOGGLE_Y"
}

# Presses the close button of the wrapper's title bar (which saves the plug-in state into
# the bank file, and the settings) and waits for the app to quit. Fails when it does not quit within
# the given seconds (default 30) or exits with a non-zero status. Sets TORVEL_QUIT_MS.
torvel_session_close()
{
    local -r quitSeconds=${1:-30}
    # Where the window is now: it may have moved or grown since it was found.
    torvel_session_window_geometry || { echo "the app's window is gone"; return 1; }
    local -r closeX=$(( TORVEL_WINDOW_X + TORVEL_WINDOW_WIDTH - TORVEL_CLOSE_BUTTON_INSET ))
    local -r closeY=$(( TORVEL_WINDOW_Y + TORVEL_TITLE_BAR_HEIGHT / 2 ))
    local -r closeClick=$(torvel_now_ns)
    xdotool mousemove "$closeX" "$closeY" click 1

    if ! torvel_wait_for "$quitSeconds" eval '! torvel_session_app_runs'; then
        echo "the app did not quit within $quitSeconds s of a click on its close button at $closeX, $closeY"
        torvel_session_describe_app
        return 1
    fi
    TORVEL_QUIT_MS=$(torvel_ms_between "$closeClick" "$(torvel_now_ns)")
    wait "$TORVEL_APP_PID"
    local -r appStatus=$?
    (( appStatus == 0 )) || { echo "the app exited with status $appStatus"; return 1; }
}

# What a stuck app is doing, for the log: its window's state and where each of its threads
# waits in the kernel.
torvel_session_describe_app()
{
    echo "  window: $(xwininfo -id "$TORVEL_WINDOW" 2> /dev/null | sed -n 's/^ *\(Absolute upper-left [XY]\|Width\|Height\|Map State\): *//p' | paste -sd ' ')"
    echo "  under the mouse: $(xdotool getmouselocation 2> /dev/null)"
    local task
    for task in "/proc/$TORVEL_APP_PID/task/"*; do
        [[ -d "$task" ]] && echo "  thread ${task##*/} $(< "$task/comm"): $(< "$task/wchan")"
    done 2> /dev/null
    if command -v gdb > /dev/null; then
        timeout -k 2 60 gdb -p "$TORVEL_APP_PID" -batch -ex 'thread apply all bt 12' 2> /dev/null \
            | grep -E '^(Thread|#)' | sed 's/^/  /' | head -n 120
    fi
}

torvel_session_find_menu()
{
    TORVEL_MENU=$(xdotool search --all --onlyvisible --pid "$TORVEL_APP_PID" --name '^menu$' 2> /dev/null | head -n 1)
    [[ -n "$TORVEL_MENU" ]]
}

# Opens the window's Options menu and waits until it takes clicks; sets TORVEL_MENU.
torvel_session_open_options()
{
    xdotool mousemove "$(( TORVEL_WINDOW_X + TORVEL_OPTIONS_BUTTON_X ))" \
                      "$(( TORVEL_WINDOW_Y + TORVEL_TITLE_BAR_HEIGHT / 2 ))" click 1
    torvel_wait_for 10 torvel_session_find_menu || { echo "the Options menu did not open"; return 1; }
    sleep 0.5
}

# Chooses an item of the window's Options menu, counted from the bottom (0 is "Reset to
# default state"; the menu's items are 22 pixels high, its separators 10). JUCE's popup
# menu ignores clicks in its first moments and acts on the item under the mouse, so the
# mouse rests on the item before the click.
torvel_session_options_item_from_bottom()
{
    local -r itemFromBottom=$1
    torvel_session_open_options || return 1

    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_MENU")"
    xdotool mousemove "$(( X + WIDTH / 2 ))" \
                      "$(( Y + HEIGHT - TORVEL_MENU_BORDER - TORVEL_MENU_ITEM_HEIGHT * itemFromBottom - TORVEL_MENU_ITEM_HEIGHT / 2 ))"
    sleep 0.3
    xdotool click 1
    torvel_wait_for 10 eval '! torvel_session_find_menu' || { echo "the Options menu did not close"; return 1; }
}

# Chooses a zoom in the Zoom submenu of the window's Options menu (75, 100, ... 200), the
# menu's second item under its first separator; the submenu opens beside it on hover.
torvel_session_choose_zoom()
{
    local -r zoomIndex=$(( ($1 - 75) / 25 ))
    torvel_session_open_options || return 1

    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_MENU")"
    local -r menuWindow=$TORVEL_MENU menuRight=$(( X + WIDTH ))
    xdotool mousemove "$(( X + WIDTH / 2 ))" "$(( Y + TORVEL_MENU_BORDER + TORVEL_MENU_ITEM_HEIGHT + 10 + TORVEL_MENU_ITEM_HEIGHT / 2 ))"

    local submenu=
    torvel_wait_for 10 eval 'submenu=$(xdotool search --all --onlyvisible --pid "$TORVEL_APP_PID" --name "^menu\$" 2> /dev/null | grep -vx "$menuWindow" | head -n 1); [[ -n "$submenu" ]]' \
        || { echo "the Zoom submenu did not open"; return 1; }
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$submenu")"

    # Across into the submenu on its first item's row, then down to the zoom's.
    xdotool mousemove "$(( X + 10 ))" "$(( Y + TORVEL_MENU_BORDER + TORVEL_MENU_ITEM_HEIGHT / 2 ))"
    sleep 0.3
    xdotool mousemove "$(( X + WIDTH / 2 ))" "$(( Y + TORVEL_MENU_BORDER + TORVEL_MENU_ITEM_HEIGHT * zoomIndex + TORVEL_MENU_ITEM_HEIGHT / 2 ))"
    sleep 0.3
    xdotool click 1
    torvel_wait_for 10 eval '! torvel_session_find_menu' || { echo "the Options menu did not close"; return 1; }
}

torvel_session_reset_to_default()
{
    torvel_session_options_item_from_bottom 0
}

#==============================================================================
# The latency offset the app said last in its log that it uses, as
# "TOTAL INPUT OUTPUT ADJUSTMENT_MS" (samples but for the adjustment); fails when it said none.
torvel_session_app_latency()
{
    grep '^TORVEL: latency offset ' "$1" 2> /dev/null | tail -n 1 \
        | sed -n 's/^TORVEL: latency offset \([0-9]*\) samples (device input \([0-9-]*\) + output \([0-9-]*\) samples, adjustment \([0-9.-]*\) ms)$/\1 \2 \3 \4/p' \
        | grep .
}

# Adds the player's adjustment of the latency offset, in ms, to a settings file.
torvel_session_set_latency_adjustment()
{
    sed -i "s|</PROPERTIES>|  <VALUE name=\"latencyAdjustMs\" val=\"$2\"/>\n</PROPERTIES>|" "$1"
}

#==============================================================================
# Records the given JACK ports into a 32-bit WAV file for the given seconds, in the
# background (TORVEL_RECORDER_PID; wait for it), once jack_rec is connected to all of them.
torvel_session_record()
{
    local -r recordingFile=$1 recordingSeconds=$2
    shift 2
    # jack_rec records whole seconds after it has connected; it gets half a minute more.
    torvel_jack_run "$(( ${recordingSeconds%.*} + 30 ))" jack_rec -f "$recordingFile" -d "$recordingSeconds" -b 32 "$@" \
        > "$recordingFile.log" 2>&1 &
    TORVEL_RECORDER_PID=$!
    torvel_session_track "$TORVEL_RECORDER_PID"

    local recordedPort
    for recordedPort in "$@"; do
        torvel_wait_for 10 eval "torvel_jack_poll jack_lsp -c '$recordedPort' 2> /dev/null | grep -q '^   jackrec:'" \
            || { echo "jack_rec did not connect to $recordedPort"; return 1; }
    done
}

torvel_session_wait_recording()
{
    wait "$TORVEL_RECORDER_PID"
    local -r recorderStatus=$?
    (( recorderStatus == 0 )) || { echo "jack_rec failed (status $recorderStatus): $(tail -n 3 "$1.log" 2> /dev/null)"; return 1; }
}

#==============================================================================
# The bank file beside the settings file of a HOME, where the app keeps its loops.
torvel_session_bank_file()
{
    echo "$1/.config/TORVEL.bank"
}

# Writes a full bank into a bank file (or into a settings file, as earlier versions kept
# it): six lanes of the given seconds of stereo pink noise at the given rate and volume
# (noise compresses about as badly as a recorded guitar), with the parameters of the
# state already there. Its raw noise files go into the given folder.
# Run as: torvel_session_write_noise_bank FILE SECONDS RATE VOLUME FOLDER
torvel_session_write_noise_bank()
{
    local -r stateFile=$1 seconds=$2 sampleRate=$3 volume=$4 folder=$5
    local side
    for side in left right; do
        sox -n -r "$sampleRate" -c 1 -b 32 -e floating-point -t raw "$folder/$side.raw" \
            synth "$seconds" pinknoise vol "$volume" || { echo "sox could not make the noise"; return 1; }
    done
    torvel_session_py write-bank "$stateFile" "$seconds" "$folder/left.raw" "$folder/right.raw" > /dev/null \
        || { echo "could not write the bank"; return 1; }
}

# Starts the app (torvel_session_launch) and times it to its loops playing: its main
# output is recorded for the given seconds from the moment its ports exist, and the
# first sound in it is where the loops play. Sets TORVEL_PLAYING_MS (from the launch),
# TORVEL_PLAYING_WITHIN_MS (how late that may be: the time jack_rec took to connect) and
# TORVEL_START_STEPS (what the app says each step of its start took).
# Run as: torvel_session_time_start APP HOME LOG RECORDING.wav SECONDS
torvel_session_time_start()
{
    local -r appPath=$1 appHome=$2 appLog=$3 recording=$4 timedSeconds=$5
    TORVEL_PLAYING_MS= TORVEL_PLAYING_WITHIN_MS= TORVEL_START_STEPS=
    TORVEL_TIMINGS=1 torvel_session_launch "$appPath" "$appHome" "$appLog" || return 1

    local -r recordStart=$(torvel_now_ns)
    torvel_session_record "$recording" "$timedSeconds" TORVEL:out_1 TORVEL:out_2 || return 1
    local -r recordConnected=$(torvel_now_ns)
    torvel_session_wait_recording "$recording" || return 1

    local firstSound soundRate
    read -r _ firstSound _ soundRate < <(torvel_session_py first-sound "$recording")
    [[ "$firstSound" =~ ^[0-9]+$ ]] || { echo "the loops did not play within $timedSeconds s of the audio ports"; return 1; }
    TORVEL_PLAYING_MS=$(( $(torvel_ms_between "$TORVEL_LAUNCH_NS" "$recordStart") + firstSound * 1000 / soundRate ))
    TORVEL_PLAYING_WITHIN_MS=$(torvel_ms_between "$recordStart" "$recordConnected")
    TORVEL_START_STEPS=$(sed -n 's/^TORVEL: timings of the start: *//p' "$appLog" | tail -n 1)
}

# What the app said each step of its last quit took: its save, then its shutdown.
torvel_session_quit_steps()
{
    sed -n 's/^TORVEL: timings of the \(quit.s save\|shutdown\): */\1:/p' "$1" | tail -n 2 | paste -sd ' '
}

#==============================================================================
# What the shell cannot do, in Python: the plug-in state in the bank file or in settings
# of earlier versions (torvel_state.py: state, write-bank, to-settings) and the analysis of recordings
# (torvel_recording.py: bursts, first-sound); each file lists its commands.
# Run as: torvel_session_py COMMAND ARGUMENTS
torvel_session_py()
{
    case $1 in
        state | write-bank | to-settings)
                               python3 "$TORVEL_SESSION_SCRIPTS/torvel_state.py" "$@" ;;
        bursts | first-sound)  python3 "$TORVEL_SESSION_SCRIPTS/torvel_recording.py" "$@" ;;
        *)                     echo "torvel_session_py: no command $1" >&2; return 2 ;;
    esac
}
