# Drives the real TORVEL app for the scripts and tests that need it: a JACK server of its
# own on the dummy driver, the settings file of a first start, the app's window and the
# editor inside it, clicks on editor points, the window's close button and Options menu,
# JACK recordings of the app's output and the saved plug-in state. Sourced, never run on
# its own; the caller stops everything it started with torvel_session_stop_all (from an
# EXIT trap).

[[ -n "${TORVEL_APP_SESSION_LOADED:-}" ]] && return 0
TORVEL_APP_SESSION_LOADED=1

if ! declare -F torvel_start_xvfb > /dev/null; then
    source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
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

# Runs a command every 0.1 s until it succeeds; fails after the given number of seconds.
torvel_wait_for()
{
    local -r waitSeconds=$1
    shift
    local waitAttempt
    for (( waitAttempt = 0; waitAttempt < waitSeconds * 10; ++waitAttempt )); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

torvel_session_track()
{
    TORVEL_SESSION_PIDS+=("$1")
}

# Stops every process started through this file, the newest first, then the JACK server
# once none of its clients is left, and the Xvfb if it was started here.
torvel_session_stop_all()
{
    local pidIndex
    for (( pidIndex = ${#TORVEL_SESSION_PIDS[@]} - 1; pidIndex >= 0; --pidIndex )); do
        kill "${TORVEL_SESSION_PIDS[pidIndex]}" 2> /dev/null
        wait "${TORVEL_SESSION_PIDS[pidIndex]}" 2> /dev/null
    done
    TORVEL_SESSION_PIDS=()
    torvel_stop_jack
    (( TORVEL_SESSION_OWN_XVFB )) && torvel_stop_xvfb
    TORVEL_SESSION_OWN_XVFB=0
}

#==============================================================================
# Uses the display in $DISPLAY when it can be opened, otherwise a private Xvfb.
torvel_session_display()
{
    local -r xvfbLog=${1:-/dev/null}
    if [[ -n "${DISPLAY:-}" ]] && xdpyinfo > /dev/null 2>&1; then
        return 0
    fi
    torvel_start_xvfb "$xvfbLog" || return 1
    TORVEL_SESSION_OWN_XVFB=1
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
    jack_lsp 2> /dev/null | grep -qxF "$1"
}

torvel_jack_is_connected()
{
    jack_lsp -c "$1" 2> /dev/null | grep -qxF "   $2"
}

# A 0.2-amplitude sine (240 Hz on output1, 720 Hz on output2), connected to nothing.
torvel_session_start_tone()
{
    jack_simple_client > "${1:-/dev/null}" 2>&1 &
    torvel_session_track $!
    torvel_wait_for 10 torvel_jack_has_port jack_simple_client:output2
}

#==============================================================================
# The settings file of a first start: JACK as the audio device at the given rate, the
# input not muted, the window in the top left corner. The wrapper keeps the device setup
# as XML inside the value.
torvel_session_write_settings()
{
    local -r settingsHome=$1 settingsRate=${2:-48000}
    mkdir -p "$settingsHome/.config" || return 1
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

torvel_session_find_window()
{
    TORVEL_WINDOW=$(xdotool search --all --pid "$TORVEL_APP_PID" --name '^TORVEL$' 2> /dev/null | head -n 1)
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

    local launchAttempt
    TORVEL_WINDOW=
    for (( launchAttempt = 0; launchAttempt < 300; ++launchAttempt )); do
        torvel_session_app_runs || { echo "the app exited at start-up"; return 1; }
        torvel_session_find_window && break
        sleep 0.1
    done
    [[ -n "$TORVEL_WINDOW" ]] || { echo "the app showed no window within 30 s"; return 1; }
    TORVEL_WINDOW_MS=$(torvel_ms_between "$TORVEL_LAUNCH_NS" "$(torvel_now_ns)")

    torvel_wait_for 30 torvel_session_has_app_ports \
        || { echo "the app did not open the JACK server as its audio device"; return 1; }
    TORVEL_PORTS_MS=$(torvel_ms_between "$TORVEL_LAUNCH_NS" "$(torvel_now_ns)")

    torvel_session_locate_editor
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
            || jack_connect "system:capture_$systemChannel" "TORVEL:in_$systemChannel" \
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
# the settings file) and waits for the app to quit. Fails when it does not quit within
# the given seconds (default 30) or exits with a non-zero status. Sets TORVEL_QUIT_MS.
torvel_session_close()
{
    local -r quitSeconds=${1:-30}
    local -r closeClick=$(torvel_now_ns)
    xdotool mousemove "$(( TORVEL_WINDOW_X + TORVEL_WINDOW_WIDTH - TORVEL_CLOSE_BUTTON_INSET ))" \
                      "$(( TORVEL_WINDOW_Y + TORVEL_TITLE_BAR_HEIGHT / 2 ))" click 1

    if ! torvel_wait_for "$quitSeconds" eval '! torvel_session_app_runs'; then
        echo "the app did not quit within $quitSeconds s of a click on its close button"
        return 1
    fi
    TORVEL_QUIT_MS=$(torvel_ms_between "$closeClick" "$(torvel_now_ns)")
    wait "$TORVEL_APP_PID"
    local -r appStatus=$?
    (( appStatus == 0 )) || { echo "the app exited with status $appStatus"; return 1; }
}

torvel_session_find_menu()
{
    TORVEL_MENU=$(xdotool search --all --onlyvisible --pid "$TORVEL_APP_PID" --name '^menu$' 2> /dev/null | head -n 1)
    [[ -n "$TORVEL_MENU" ]]
}

# Chooses an item of the window's Options menu, counted from the bottom (0 is "Reset to
# default state"; the menu's items are 22 pixels high, its separators 10). JUCE's popup
# menu ignores clicks in its first moments and acts on the item under the mouse, so the
# mouse rests on the item before the click.
torvel_session_options_item_from_bottom()
{
    local -r itemFromBottom=$1
    xdotool mousemove "$(( TORVEL_WINDOW_X + TORVEL_OPTIONS_BUTTON_X ))" \
                      "$(( TORVEL_WINDOW_Y + TORVEL_TITLE_BAR_HEIGHT / 2 ))" click 1
    torvel_wait_for 10 torvel_session_find_menu || { echo "the Options menu did not open"; return 1; }
    sleep 0.5

    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_MENU")"
    xdotool mousemove "$(( X + WIDTH / 2 ))" \
                      "$(( Y + HEIGHT - TORVEL_MENU_BORDER - TORVEL_MENU_ITEM_HEIGHT * itemFromBottom - TORVEL_MENU_ITEM_HEIGHT / 2 ))"
    sleep 0.3
    xdotool click 1
    torvel_wait_for 10 eval '! torvel_session_find_menu' || { echo "the Options menu did not close"; return 1; }
}

torvel_session_reset_to_default()
{
    torvel_session_options_item_from_bottom 0
}

#==============================================================================
# Records the given JACK ports into a 32-bit WAV file for the given seconds, in the
# background (TORVEL_RECORDER_PID; wait for it), once jack_rec is connected to all of them.
torvel_session_record()
{
    local -r recordingFile=$1 recordingSeconds=$2
    shift 2
    jack_rec -f "$recordingFile" -d "$recordingSeconds" -b 32 "$@" > "$recordingFile.log" 2>&1 &
    TORVEL_RECORDER_PID=$!
    torvel_session_track "$TORVEL_RECORDER_PID"

    local recordedPort
    for recordedPort in "$@"; do
        torvel_wait_for 10 eval "jack_lsp -c '$recordedPort' 2> /dev/null | grep -q '^   jackrec:'" \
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
# Helpers in Python for what the shell cannot do: the plug-in state in the settings file
# ("filterState", JUCE's own base-64 form of the TRV1 block) and the analysis of
# recordings. Run as: torvel_session_py COMMAND ARGUMENTS
#   state SETTINGS [PAYLOAD]   prints the state's fields as "key value" lines, one
#                              "param ID VALUE" line per parameter and one "lane" line
#                              per lane (with a CRC-32 of its audio), and writes the
#                              decompressed payload to PAYLOAD
#   write-bank SETTINGS SECONDS LEFT.raw RIGHT.raw
#                              replaces the state in SETTINGS by one with all six lanes
#                              holding SECONDS of the given mono float32 audio, playing,
#                              and the parameters of the state already there
#   bursts WAV CHANNEL         prints "burst START END PEAK whole|cut" for each stretch
#                              of sound (samples, 1-based channel; cut: by either end of
#                              the recording) and "quiet PEAK" for the largest sample
#                              more than 20 ms away from them
#   first-sound WAV            prints the first frame where any channel is audible
IFS= read -r -d '' TORVEL_SESSION_PY << 'EOF' || true
import array, base64, re, struct, sys, wave, zlib
import xml.etree.ElementTree as ET

JUCE_ALPHABET = b".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
STANDARD_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
MAGIC = b"1VRT"
END_MARKER = 0x454E4421
AUDIBLE = 1.0e-3          # a sample above this counts as sound
JOIN_SECONDS = 0.02       # sound interrupted for less than this is one burst

# JUCE packs the bytes' bits least significant first into 6-bit digits, the first bit as
# the digit's lowest; standard base 64 packs them most significant first. Reversing the
# bits of every byte and of every digit maps one onto the other.
def reverse_bits (value, width):
    return int (format (value, "0%db" % width)[::-1], 2)

BYTE_REVERSAL = bytes (reverse_bits (b, 8) for b in range (256))
TO_JUCE = bytes.maketrans (STANDARD_ALPHABET, bytes (JUCE_ALPHABET[reverse_bits (i, 6)] for i in range (64)))
FROM_JUCE = bytes.maketrans (bytes (JUCE_ALPHABET[reverse_bits (i, 6)] for i in range (64)), STANDARD_ALPHABET)

def juce_base64_decode (text):
    size, digits = text.split (".", 1)
    digits = digits.encode().translate (FROM_JUCE)
    digits += b"=" * (-len (digits) % 4)
    return base64.b64decode (digits)[: int (size)].translate (BYTE_REVERSAL)

def juce_base64_encode (data):
    digits = base64.b64encode (data.translate (BYTE_REVERSAL)).rstrip (b"=").translate (TO_JUCE)
    return "%d.%s" % (len (data), digits.decode())

# The settings file is XML, but a full bank makes it tens of megabytes in one attribute,
# which an XML parser takes minutes over; the attribute needs no unescaping, as the
# base-64 digits hold no character that XML escapes.
FILTER_STATE = re.compile (r'(<VALUE name="filterState" val=")([^"]*)(")')

def read_settings (path):
    with open (path, encoding = "utf-8") as f:
        return f.read()

def read_state (path):
    found = FILTER_STATE.search (read_settings (path))
    if found is None or not found.group (2):
        sys.exit ("no filterState in " + path)
    block = juce_base64_decode (found.group (2))
    if block[:4] != MAGIC:
        sys.exit ("the state does not start with the TRV1 magic")
    return block, zlib.decompress (block[4:])

class Reader:
    def __init__ (self, data):
        self.data, self.at = data, 0
    def take (self, size):
        chunk = self.data[self.at : self.at + size]
        if len (chunk) != size:
            sys.exit ("the state payload is truncated")
        self.at += size
        return chunk
    def int32 (self):
        return struct.unpack ("<i", self.take (4))[0]

def parse_payload (payload):
    r = Reader (payload)
    state = {"version": r.int32()}
    state["rate"] = struct.unpack ("<d", r.take (8))[0]
    state["sync"] = r.int32()
    state["xml"] = r.take (r.int32()).decode ("utf-8")
    lanes = []
    for lane in range (6):
        count, playing, clone = r.int32(), r.take (1)[0], r.int32()
        leftBytes, rightBytes = r.take (4 * count), r.take (4 * count)
        left, right = floats (leftBytes), floats (rightBytes)
        lanes.append ((count, playing, clone, left, right, zlib.crc32 (leftBytes + rightBytes)))
    state["lanes"] = lanes
    state["end"] = r.int32()
    return state

def floats (data):
    values = array.array ("f")
    values.frombytes (data)
    if sys.byteorder != "little":
        values.byteswap()
    return values

def peak (samples):
    return max (max (samples, default = 0.0), -min (samples, default = 0.0))

def command_state (path, payloadPath = None):
    block, payload = read_state (path)
    if payloadPath:
        with open (payloadPath, "wb") as f:
            f.write (payload)
    state = parse_payload (payload)
    print ("bytes %d" % len (block))
    print ("version %d" % state["version"])
    print ("rate %.1f" % state["rate"])
    print ("sync %d" % state["sync"])
    print ("end %s" % ("ok" if state["end"] == END_MARKER else "bad"))
    for param in ET.fromstring (state["xml"]).iter ("PARAM"):
        print ("param %s %s" % (param.get ("id"), param.get ("value")))
    for lane, (count, playing, clone, left, right, crc) in enumerate (state["lanes"]):
        print ("lane %d samples %d playing %d cloneOf %d peakL %.4f peakR %.4f crc %08x"
               % (lane + 1, count, 1 if playing else 0, clone, peak (left), peak (right), crc))

def command_write_bank (path, seconds, leftPath, rightPath):
    settings = read_settings (path)
    _, payload = read_state (path)
    state = parse_payload (payload)
    rate = state["rate"]
    count = int (round (float (seconds) * rate))
    with open (leftPath, "rb") as f:
        left = f.read (4 * count)
    with open (rightPath, "rb") as f:
        right = f.read (4 * count)
    if len (left) != 4 * count or len (right) != 4 * count:
        sys.exit ("the audio files hold fewer than %d samples" % count)

    xml = state["xml"].encode ("utf-8")
    parts = [struct.pack ("<idii", 1, rate, count, len (xml)), xml]
    for lane in range (6):
        parts += [struct.pack ("<iBi", count, 1, -1), left, right]
    parts.append (struct.pack ("<i", END_MARKER))
    block = MAGIC + zlib.compress (b"".join (parts), 5)

    settings = FILTER_STATE.sub (lambda m: m.group (1) + juce_base64_encode (block) + m.group (3), settings, count = 1)
    with open (path, "w", encoding = "utf-8") as f:
        f.write (settings)
    print ("bytes %d" % len (block))

def read_wav (path):
    with wave.open (path) as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        data = w.readframes (w.getnframes())
    if width != 4:
        sys.exit ("expected a 32-bit recording")
    scale = 1.0 / 2 ** 31
    values = memoryview (data).cast ("i")
    return channels, rate, [v * scale for v in values]

def command_bursts (path, channel):
    channels, rate, values = read_wav (path)
    samples = values[int (channel) - 1 :: channels]
    join = int (JOIN_SECONDS * rate)
    bursts = []
    for index, value in enumerate (samples):
        if abs (value) > AUDIBLE:
            if bursts and index - bursts[-1][1] <= join:
                bursts[-1][1] = index
                bursts[-1][2] = max (bursts[-1][2], abs (value))
            else:
                bursts.append ([index, index, abs (value)])
    # What is left once the bursts and their edges (where a sine starts or dies away
    # below the threshold) are taken out.
    quiet, previous = 0.0, 0
    for start, end, level in bursts:
        quiet = max (quiet, peak (samples[previous : max (previous, start - join)]))
        previous = end + 1 + join
    quiet = max (quiet, peak (samples[previous:]))
    print ("frames %d rate %d" % (len (samples), rate))
    for start, end, level in bursts:
        whole = start > join and end < len (samples) - 1 - join
        print ("burst %d %d %.4f %s" % (start, end, level, "whole" if whole else "cut"))
    print ("quiet %.6f" % quiet)

def command_first_sound (path):
    channels, rate, values = read_wav (path)
    for index, value in enumerate (values):
        if abs (value) > AUDIBLE:
            print ("first %d rate %d" % (index // channels, rate))
            return
    print ("first none rate %d" % rate)

commands = {"state": command_state, "write-bank": command_write_bank,
            "bursts": command_bursts, "first-sound": command_first_sound}
commands[sys.argv[1]] (*sys.argv[2:])
EOF

torvel_session_py()
{
    python3 -c "$TORVEL_SESSION_PY" "$@"
}
