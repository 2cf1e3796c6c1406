#!/usr/bin/env bash
# The built app on a real X display: it opens a window titled "TORVEL" big enough for
# the 1040 x 770 editor, keeps running, and quits through its close button, saving the
# plug-in state into its bank file on the way out.
# Uses the display in $DISPLAY when it can be opened, otherwise an Xvfb of its own; the
# app gets a throwaway HOME so its settings file stays out of the user's.
# Usage: app_window_test.sh PATH_TO_APP

set -uo pipefail

readonly app=$1
readonly editorWidth=1040 editorHeight=770
readonly startSeconds=30 quitSeconds=15

workDir=$(mktemp -d)
pids=()

cleanup()
{
    local i
    for (( i = ${#pids[@]} - 1; i >= 0; --i )); do
        kill "${pids[i]}" 2> /dev/null
        wait "${pids[i]}" 2> /dev/null
    done
    rm -rf "$workDir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail()
{
    echo "FAILED: $*"
    [[ -s "$workDir/app.log" ]] && { echo "--- app output"; tail -n 40 "$workDir/app.log"; }
    exit 1
}

[[ -x "$app" ]] || fail "$app is not an executable"

if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo > /dev/null 2>&1; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$workDir/display" > /dev/null 2>&1 &
    pids+=($!)
    for (( attempt = 0; attempt < 100; ++attempt )); do
        [[ -s "$workDir/display" ]] && break
        sleep 0.1
    done
    [[ -s "$workDir/display" ]] || fail "could not start Xvfb"
    export DISPLAY=:$(tr -dc '0-9' < "$workDir/display")
fi

mkdir "$workDir/home"
HOME=$workDir/home "$app" > "$workDir/app.log" 2>&1 &
readonly appPid=$!
pids+=("$appPid")

# Several apps may run on a shared display; take the window of this process.
window=
for (( attempt = 0; attempt < startSeconds * 10; ++attempt )); do
    kill -0 "$appPid" 2> /dev/null || fail "the app exited before it showed a window"
    # Once shown: the window exists unmapped while the app starts, and takes no clicks.
    window=$(xdotool search --all --onlyvisible --pid "$appPid" --name '^TORVEL$' 2> /dev/null | head -n 1)
    [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || fail "no window titled TORVEL appeared within $startSeconds s"
echo "ok: the app shows a window titled TORVEL (id $window)"

eval "$(xdotool getwindowgeometry --shell "$window")"
(( WIDTH >= editorWidth && HEIGHT >= editorHeight )) \
    || fail "the window is ${WIDTH} x ${HEIGHT}, too small for the ${editorWidth} x ${editorHeight} editor"
echo "ok: the window is ${WIDTH} x ${HEIGHT} at ${X}, ${Y}"

sleep 2
kill -0 "$appPid" 2> /dev/null || fail "the app exited on its own after showing its window"
echo "ok: the app keeps running"

#==============================================================================
# JUCE's standalone window draws its own title bar; the close button sits at its right
# end, half the bar's height down.
readonly titleBarHeight=26 closeButtonInset=17
xdotool mousemove "$(( X + WIDTH - closeButtonInset ))" "$(( Y + titleBarHeight / 2 ))" click 1

for (( attempt = 0; attempt < quitSeconds * 10; ++attempt )); do
    kill -0 "$appPid" 2> /dev/null || break
    sleep 0.1
done
kill -0 "$appPid" 2> /dev/null && fail "the app did not quit within $quitSeconds s of a click on its close button"
wait "$appPid"
appStatus=$?
(( appStatus == 0 )) || fail "the app exited with status $appStatus"
echo "ok: the close button quits the app (exit status 0)"

readonly settings=$workDir/home/.config/TORVEL.settings bank=$workDir/home/.config/TORVEL.bank
[[ "$(head -c 4 "$bank" 2> /dev/null)" == 1VRT ]] || fail "the app did not save its state into $bank"
grep -q 'name="filterState"' "$settings" 2> /dev/null && fail "the app saved its state into $settings too"
echo "ok: quitting saved the plug-in state into ~/.config/TORVEL.bank, and the settings without it"
