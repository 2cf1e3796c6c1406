#!/usr/bin/env bash
# The built app on a 1366 x 768 screen of its own: at a first start the whole window, title
# bar, notice and pedals included, lies on the screen; a zoom chosen in the Options menu,
# and a size the window's corner is dragged to, come back at the next start.
# The app gets a throwaway HOME, so its settings file stays out of the user's; it runs
# without an audio server, as the window needs none.
# Usage: app_zoom_test.sh PATH_TO_APP

set -uo pipefail

readonly app=$1
source "$(dirname "$0")/../../scripts/app-session.sh"

readonly screenWidth=1366 screenHeight=768
readonly border=4      # the resizable window's edge on the left, right and bottom

workDir=$(mktemp -d)
torvel_on_exit 'torvel_session_stop_all; rm -rf "$workDir"' 160

fail()
{
    echo "FAILED: $*"
    [[ -s "$workDir/app.log" ]] && { echo "--- app output"; tail -n 40 "$workDir/app.log"; }
    exit 1
}

[[ -x "$app" ]] || fail "$app is not an executable"
torvel_session_start_xvfb /dev/null "${screenWidth}x${screenHeight}" || fail "could not start Xvfb"
mkdir "$workDir/home"
readonly settings=$workDir/home/.config/TORVEL.settings

# Starts the app and reads its window's place and size once they settle.
launch()
{
    HOME=$workDir/home "$app" >> "$workDir/app.log" 2>&1 &
    TORVEL_APP_PID=$!
    torvel_session_track "$TORVEL_APP_PID"
    torvel_wait_for 30 torvel_session_find_window || fail "the app showed no window within 30 s"
    sleep 1
    measure
}

measure()
{
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$TORVEL_WINDOW")"
    TORVEL_WINDOW_X=$X TORVEL_WINDOW_Y=$Y TORVEL_WINDOW_WIDTH=$WIDTH TORVEL_WINDOW_HEIGHT=$HEIGHT
    editorWidth=$(( WIDTH - 2 * border ))
}

onScreen()
{
    (( TORVEL_WINDOW_X >= 0 && TORVEL_WINDOW_Y >= 0
       && TORVEL_WINDOW_X + TORVEL_WINDOW_WIDTH <= screenWidth
       && TORVEL_WINDOW_Y + TORVEL_WINDOW_HEIGHT <= screenHeight ))
}

describe()
{
    echo "${TORVEL_WINDOW_WIDTH} x ${TORVEL_WINDOW_HEIGHT} at ${TORVEL_WINDOW_X}, ${TORVEL_WINDOW_Y}"
}

quit()
{
    torvel_session_close 30 || fail "closing the app"
}

#==============================================================================
launch
onScreen || fail "at first start the window ($(describe)) does not fit the ${screenWidth} x ${screenHeight} screen"
(( editorWidth < TORVEL_EDITOR_WIDTH && editorWidth >= TORVEL_EDITOR_WIDTH * 3 / 4 )) \
    || fail "at first start the editor is $editorWidth wide: not between 75 % and 100 %"
(( TORVEL_WINDOW_Y + TORVEL_WINDOW_HEIGHT >= screenHeight - 1 )) \
    || fail "at first start the window ($(describe)) leaves room for a larger zoom"
readonly firstWidth=$editorWidth
echo "ok: at first start the whole window fits the screen: $(describe), the editor $firstWidth wide"

# The height around the editor: title bar, the input-muted notice, the bottom edge.
readonly frameHeight=$(( TORVEL_WINDOW_HEIGHT - (firstWidth * 770 + 520) / 1040 ))

expectAspect()
{
    local -r editorHeight=$(( TORVEL_WINDOW_HEIGHT - frameHeight ))
    (( editorHeight * 1040 - editorWidth * 770 <= 1040 && editorWidth * 770 - editorHeight * 1040 <= 1040 )) \
        || fail "the editor is $editorWidth x $editorHeight: not in 1040 x 770's proportions"
}

torvel_session_choose_zoom 75 || fail "could not choose 75 % in the Options menu"
torvel_wait_for 10 eval 'measure; (( editorWidth == 780 ))' || fail "after choosing 75 % the editor is $editorWidth wide"
expectAspect
onScreen || fail "at 75 % the window ($(describe)) left the screen"
echo "ok: choosing 75 % in the Options menu makes the window $(describe)"

quit
grep -q '<VALUE name="zoom" val="0.75"/>' "$settings" || fail "the settings file holds no zoom of 0.75"
readonly leftAt=$TORVEL_WINDOW_X topAt=$TORVEL_WINDOW_Y
launch
(( editorWidth == 780 )) || fail "after a restart the editor is $editorWidth wide, not 780 (75 %)"
(( TORVEL_WINDOW_X == leftAt && TORVEL_WINDOW_Y == topAt )) || fail "after a restart the window is at $(describe), not at $leftAt, $topAt"
echo "ok: 75 % comes back at the next start, where the window was"

#==============================================================================
# The editor's resizer corner sits inside the bottom edge at the bottom right.
readonly cornerX=$(( TORVEL_WINDOW_X + TORVEL_WINDOW_WIDTH - border - 6 )) cornerY=$(( TORVEL_WINDOW_Y + TORVEL_WINDOW_HEIGHT - border - 6 ))
xdotool mousemove "$cornerX" "$cornerY"
sleep 0.3
xdotool mousedown 1
for step in 1 2 3 4; do
    xdotool mousemove "$(( cornerX + 30 * step ))" "$(( cornerY + 20 * step ))"
    sleep 0.1
done
xdotool mouseup 1
sleep 0.5
measure
(( editorWidth > 850 && editorWidth < 950 )) || fail "dragging the corner 120 pixels right made the editor $editorWidth wide"
expectAspect
readonly draggedWidth=$editorWidth
echo "ok: dragging the corner keeps the proportions: $(describe)"

quit
launch
(( editorWidth == draggedWidth )) || fail "after a restart the editor is $editorWidth wide, not the dragged $draggedWidth"
echo "ok: the dragged size comes back at the next start"
quit
