# shellcheck shell=bash
# The steps the app tests that start the app themselves share: starting it with a HOME of
# their own, its window, its alerts, its close button. Sourced after scripts/app-session.sh
# by a test that sets app, workDir, appPid, appLog and the waits alertSeconds and
# quitSeconds (startSeconds, 30 s unless set). Every X call has a timeout.

fail()
{
    echo "FAILED: $*"
    [[ -n "$appLog" && -s "$appLog" ]] && { echo "--- app output"; tail -n 40 "$appLog"; }
    exit 1
}

ok()
{
    echo "ok: $*"
}

app_runs()
{
    kill -0 "$appPid" 2> /dev/null
}

find_window()
{
    # Once shown: the window exists unmapped while the app starts, and takes no clicks.
    window=$(timeout 2 xdotool search --all --onlyvisible --pid "$appPid" --name '^TORVEL$' 2> /dev/null | head -n 1)
    [[ -n "$window" ]] || return 1
    local SCREEN WINDOW
    eval "$(timeout 2 xdotool getwindowgeometry --shell "$window" 2> /dev/null)"
    (( ${WIDTH:-0} >= TORVEL_EDITOR_WIDTH && ${HEIGHT:-0} >= TORVEL_EDITOR_HEIGHT + TORVEL_TITLE_BAR_HEIGHT ))
}

# Starts the app with the given HOME, logging into the given file, and waits for its
# main window at full size (window, X, Y, WIDTH, HEIGHT; startMs, how long it took). A
# third argument, a size in KiB, starts it under that file-size limit, SIGXFSZ at its
# default; a fourth gives the seconds it may take.
start_app()
{
    local -r home=$1 sizeLimit=${3:-} within=${4:-${startSeconds:-30}}
    appLog=$2
    if [[ -n "$sizeLimit" ]]; then
        ( trap - XFSZ; ulimit -f "$sizeLimit" && HOME=$home exec "$app" ) > "$appLog" 2>&1 &
    else
        HOME=$home "$app" > "$appLog" 2>&1 &
    fi
    appPid=$!
    torvel_session_track "$appPid"

    local -r launched=$(torvel_now_ns)
    torvel_wait_for "$within" eval 'app_runs && find_window' \
        || { app_runs || fail "the app exited before it showed its window"; fail "no TORVEL window appeared within $within s"; }
    startMs=$(torvel_ms_between "$launched" "$(torvel_now_ns)")
}

# Looks for the app's window of the given title; sets alert.
find_alert()
{
    alert=$(timeout 2 xdotool search --all --pid "$appPid" --name "$1" 2> /dev/null | head -n 1)
    [[ -n "$alert" ]]
}

wait_for_alert()
{
    torvel_wait_for "$alertSeconds" find_alert "$1" || fail "no alert titled \"TORVEL: $1\" appeared"
}

# Presses a key on the alert of the given title and waits for it to close. The key goes
# to the focused window through XTEST: "key --window" targets the alert by id, and when
# the alert closes on the press, xdotool dies on the release (BadWindow), leaving the key
# held in the X server, where its repeats dismiss every later alert.
# Now and then, on this X server without a window manager, a box that has just appeared
# holds the X focus but lets the first key go by (seen in about one run in ten, with or
# without the app's look, cause not found); the key is then pressed once more, and said so.
answer_alert()
{
    local -r title=$1 key=$2
    torvel_wait_for 5 timeout 2 xdotool windowfocus --sync "$alert" || fail "could not focus the alert \"TORVEL: $title\""
    timeout 2 xdotool key "$key"
    torvel_wait_for 3 eval '! find_alert "$title"' && return 0

    echo "note: $key did not close the alert \"TORVEL: $title\" at the first press; pressing it again"
    timeout 2 xdotool windowfocus --sync "$alert" && timeout 2 xdotool key "$key"
    torvel_wait_for "$alertSeconds" eval '! find_alert "$title"' || fail "$key did not close the alert \"TORVEL: $title\""
}

click_close()
{
    timeout 5 xdotool mousemove "$(( X + WIDTH - TORVEL_CLOSE_BUTTON_INSET ))" "$(( Y + TORVEL_TITLE_BAR_HEIGHT / 2 ))" click 1
}

# Clicks the close button and expects the app to quit with status 0.
quit_app()
{
    click_close
    torvel_wait_for "$quitSeconds" eval '! app_runs' || fail "the app did not quit within $quitSeconds s of a click on its close button"
    wait "$appPid"
    local -r status=$?
    (( status == 0 )) || fail "the app exited with status $status"
}
