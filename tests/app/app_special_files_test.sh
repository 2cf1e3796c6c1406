#!/usr/bin/env bash
# The built app with special files where it keeps its session, on a real X display with a
# JACK server of its own:
#   a. a bank or settings file that is a link to /dev/zero, a named pipe or a folder:
#      the app shows its window within 5 s, says why on stderr and in an alert, keeps the
#      thing aside under a name of its own (a link is moved itself), and quitting writes
#      fresh regular files;
#   b. a save past the file-size limit (ulimit -f, the signal at its default): the app
#      keeps running, says "file too large", and the old bank file is unchanged.
# Each case runs the app with a throwaway HOME; every external call has a timeout.
# Usage: app_special_files_test.sh PATH_TO_APP

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/app-session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/app_test_steps.sh"

readonly app=$1
readonly windowSeconds=5 alertSeconds=10 quitSeconds=15
readonly restoreAlert='last session not restored' saveAlert='session not saved'

workDir=$(mktemp -d)
appPid=
appLog=

cleanup()
{
    torvel_session_stop_all
    rm -rf "$workDir"
}
torvel_on_exit cleanup 160

[[ -x "$app" ]] || fail "$app is not an executable"
torvel_session_display "$workDir/xvfb.log" || fail "no X display and no Xvfb"
torvel_session_start_jack 256 "$workDir/jack.log" || fail "no JACK server of our own would start"

#==============================================================================
# The kind of what is at a path, not following a link: "symbolic link", "fifo", "directory"...
kind_of()
{
    stat -c %F "$1" 2> /dev/null
}

#==============================================================================
# A first start on the JACK server, closed at once: the files every case starts from.
readonly firstHome=$workDir/first
torvel_session_write_settings "$firstHome" || fail "could not write the settings"
start_app "$firstHome" "$workDir/first.log"
quit_app
readonly savedFile=$workDir/saved.settings savedBank=$workDir/saved.bank
cp "$firstHome/.config/TORVEL.settings" "$savedFile" && cp "$firstHome/.config/TORVEL.bank" "$savedBank" \
    || fail "a first start saved no settings and bank file"
ok "a first start saves a settings file and a bank file"

#==============================================================================
# a. Special files at start.
readonly specialCases=(
    "bank:zero:a bank file that is a link to /dev/zero:symbolic link:it is a link to a device, not a file"
    "bank:pipe:a bank file that is a named pipe:fifo:it is a named pipe, not a file"
    "bank:folder:a folder in place of the bank file:directory:it is a folder, not a file"
    "settings:zero:a settings file that is a link to /dev/zero:symbolic link:it is a link to a device, not a file"
    "settings:pipe:a settings file that is a named pipe:fifo:it is a named pipe, not a file"
    "settings:folder:a folder in place of the settings file:directory:it is a folder, not a file"
)

for specialCase in "${specialCases[@]}"; do
    IFS=: read -r which how what kind reason <<< "$specialCase"
    home=$workDir/$which-$how
    config=$home/.config
    mkdir -p "$config"
    cp "$savedFile" "$config/TORVEL.settings" && cp "$savedBank" "$config/TORVEL.bank" || fail "$what: could not copy the files"
    special=$config/TORVEL.$which
    rm -f "$special"
    case $how in
        zero)   ln -s /dev/zero "$special" ;;
        pipe)   mkfifo "$special" ;;
        folder) mkdir "$special" && echo "the player's notes" > "$special/notes" ;;
    esac || fail "$what: could not make it"

    start_app "$home" "$workDir/$which-$how.log" "" "$windowSeconds"
    ok "$what: the app shows its window ($startMs ms)"

    copies=$(ls -A "$config" | grep -E "^TORVEL\.$which\.unreadable-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}(-[0-9]+)?$")
    (( $(wc -w <<< "$copies") == 1 )) || fail "$what: expected one copy kept aside, found: ${copies:-none}"
    copy=$config/$copies
    [[ "$(kind_of "$copy")" == "$kind" ]] || fail "$what: the copy $copies is a $(kind_of "$copy"), not a $kind"
    [[ -e "$special" || -L "$special" ]] && fail "$what: something is still at $special"
    [[ $how != folder ]] || cmp -s "$copy/notes" <(echo "the player's notes") || fail "$what: the folder's contents changed"
    [[ -c /dev/zero ]] || fail "$what: /dev/zero itself was moved"
    ok "$what: it was kept aside itself as $copies"

    wait_for_alert "$restoreAlert"
    grep -F -- "$copy" "$appLog" | grep -qF "TORVEL: The last session could not be restored: $special was unreadable ($reason)" \
        || fail "$what: stderr has no line saying that $special was unreadable ($reason) and naming the copy"
    ok "$what: an alert and stderr say why: $reason"

    answer_alert "$restoreAlert" Return
    quit_app
    [[ "$(kind_of "$config/TORVEL.settings")" == "regular file" && "$(kind_of "$config/TORVEL.bank")" == "regular file" ]] \
        || fail "$what: quitting did not write regular settings and bank files"
    [[ "$(kind_of "$copy")" == "$kind" ]] || fail "$what: quitting changed the copy"
    ok "$what: quitting writes fresh files and leaves the copy alone"
done

#==============================================================================
# b. A save past the file-size limit, with SIGXFSZ at its default: the app ignores the
# signal itself, so the write fails with a reason instead of ending it.
home=$workDir/limit
config=$home/.config
mkdir -p "$config"
cp "$savedFile" "$config/TORVEL.settings" && cp "$savedBank" "$config/TORVEL.bank" || fail "could not copy the files"
torvel_session_write_noise_bank "$config/TORVEL.bank" 0.5 48000 0.5 "$workDir" || fail "could not write a bank with loops"
cp "$config/TORVEL.bank" "$workDir/loops.bank"
readonly bankBytes=$(stat -c %s "$workDir/loops.bank")
readonly limitKiB=$(( bankBytes / 1024 / 2 ))

start_app "$home" "$workDir/limit.log" "$limitKiB"
ok "size limit: the app runs with a file-size limit of $limitKiB KiB for a ${bankBytes}-byte bank file"
# A click on the close button right after the window appears is at times not delivered
# to the app at all (nothing reaches its mouse handling); one more click when no alert
# follows. A second click while the first one's save runs or its box shows does nothing.
click_close
sleep 3
app_runs || { wait "$appPid"; fail "the app ended at its save past the file-size limit (status $?)"; }
if ! torvel_wait_for 2 find_alert "$saveAlert" && ! grep -q 'could not be saved' "$appLog"; then
    click_close
    sleep 3
    app_runs || { wait "$appPid"; fail "the app ended at its save past the file-size limit (status $?)"; }
fi
wait_for_alert "$saveAlert"
grep -qxF "TORVEL: The session could not be saved: file too large for this disk or account ($config/TORVEL.bank)." "$appLog" \
    || fail "stderr has no line saying the session could not be saved: file too large"
cmp -s "$config/TORVEL.bank" "$workDir/loops.bank" || fail "the failed save changed the old bank file"
[[ -z "$(ls -A "$config" | grep '^\.TORVEL\.\(settings\|bank\)\.saving-')" ]] || fail "a temporary is left in ~/.config"
ok "size limit: the app keeps running, says \"file too large\", and the old bank file is unchanged"

answer_alert "$saveAlert" Escape
app_runs || fail "the app quit after \"Keep running\""
# SIGINT, not SIGTERM: JUCE quits on it and closes the app's JACK client, where a client
# killed outright leaves the synchronous server waiting on it for over three minutes at
# its stop. The quit saves the settings, not the loops.
kill -INT "$appPid"
timeout 15 tail --pid="$appPid" -f /dev/null
cmp -s "$config/TORVEL.bank" "$workDir/loops.bank" || fail "the old bank file changed by the end"
ok "size limit: the old bank file is unchanged at the end"
