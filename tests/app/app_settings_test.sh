#!/usr/bin/env bash
# The built app's settings and bank files on a real X display:
#   a. a settings file the app cannot use (cut short, a damaged session of an earlier
#      version, elements nested 100000 deep, a stray processing instruction, bytes that
#      are not UTF-8) is kept aside under a name of its own, the app says so on stderr and
#      in an alert, starts with empty lanes, and quitting writes fresh files without
#      touching the kept copy;
#   b. temporaries left by killed saves of either file are removed at start, while a save
#      that may still be under way and unrelated files are left alone;
#   c. a save that fails at quit (a full disk) keeps the app running and asks the player,
#      leaving the old bank file as it was and no temporary behind.
# Each case runs the app with a throwaway HOME. Uses the display in $DISPLAY when it can
# be opened, otherwise an Xvfb of its own.
# Usage: app_settings_test.sh PATH_TO_APP

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/app-session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/app_test_steps.sh"

readonly app=$1
readonly startSeconds=30 alertSeconds=10 quitSeconds=15
readonly restoreAlert='last session not restored' saveAlert='session not saved'

workDir=$(mktemp -d)
mounts=()
appPid=
appLog=

cleanup()
{
    torvel_session_stop_all
    local mountPoint
    for mountPoint in "${mounts[@]}"; do
        umount "$mountPoint" 2> /dev/null || umount -l "$mountPoint"
    done
    rm -rf "$workDir"
}
torvel_on_exit cleanup 160

[[ -x "$app" ]] || fail "$app is not an executable"
torvel_session_display "$workDir/xvfb.log" || fail "no X display and no Xvfb"

#==============================================================================
end_app()
{
    kill -TERM "$appPid"
    wait "$appPid"
}

# A settings file the app wrote, readable, without the session, and beside it the bank
# file, holding a complete session with six empty lanes.
has_empty_session()
{
    python3 -c 'import sys, xml.etree.ElementTree as ET; ET.parse (sys.argv[1])' "$1" 2> /dev/null \
        && ! grep -q 'name="filterState"' "$1" \
        && torvel_session_py state "${1%.settings}.bank" > "$workDir/state" 2> /dev/null \
        && grep -qx 'end ok' "$workDir/state" \
        && (( $(grep -c '^lane [1-6] samples 0 ' "$workDir/state") == 6 ))
}

#==============================================================================
# A real settings file: a first start, closed at once.
readonly firstHome=$workDir/first
mkdir -p "$firstHome"
start_app "$firstHome" "$workDir/first.log"
quit_app
readonly savedFile=$workDir/saved.settings savedBank=$workDir/saved.bank
cp "$firstHome/.config/TORVEL.settings" "$savedFile" 2> /dev/null || fail "a first start saved no settings file"
cp "$firstHome/.config/TORVEL.bank" "$savedBank" 2> /dev/null || fail "a first start saved no bank file"
has_empty_session "$savedFile" || fail "the settings and bank file of a first start hold no readable session"
ok "a first start saves a readable settings file ($(stat -c %s "$savedFile") bytes) and bank file ($(stat -c %s "$savedBank") bytes)"

# A session with loops: six lanes of half a second of noise (1 MB, 1.4 MB once encoded;
# noise does not compress, so the app's own save of it is as large), as a bank file and in
# the settings of an earlier version.
python3 -c '
import random, struct, sys
random.seed (7)
for path in sys.argv[1:]:
    with open (path, "wb") as f:
        f.write (struct.pack ("<24000f", *[random.uniform (-0.5, 0.5) for _ in range (24000)]))
' "$workDir/left.raw" "$workDir/right.raw" || fail "could not make noise"
readonly loopsBank=$workDir/loops.bank bankFile=$workDir/bank.settings
cp "$savedBank" "$loopsBank" && cp "$savedFile" "$bankFile" || fail "could not copy the first start's files"
torvel_session_py write-bank "$loopsBank" 0.5 "$workDir/left.raw" "$workDir/right.raw" > /dev/null \
    && torvel_session_py to-settings "$loopsBank" "$bankFile" || fail "could not write a session with loops"

#==============================================================================
# a. Unreadable settings files.
readonly copyPattern='^TORVEL\.settings\.unreadable-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}(-[0-9]+)?$'

# Writes the damaged file of the given kind.
make_damaged()
{
    local -r kind=$1 file=$2
    case $kind in
        cut)
            head -c -15 "$savedFile" > "$file" ;;
        base64|taken)
            # Eight digits in the middle of the session, each replaced by another digit of
            # JUCE's alphabet: still XML, but not the session that was saved.
            python3 -c '
import re, sys
alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
text = open (sys.argv[1], encoding = "utf-8").read()
value = re.search (r"<VALUE name=\"filterState\" val=\"([^\"]*)\"", text)
middle = (value.start (1) + value.end (1)) // 2
changed = "".join (alphabet[(alphabet.index (c) + 17) % 64] for c in text[middle : middle + 8])
open (sys.argv[2], "w", encoding = "utf-8").write (text[:middle] + changed + text[middle + 8:])
' "$bankFile" "$file" ;;
        nested)
            python3 -c '
import sys
depth = 100000
open (sys.argv[1], "w").write ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>"
                               + "<a>" * depth + "</a>" * depth + "</PROPERTIES>\n")
' "$file" ;;
        instruction)
            printf '<?pi x?>text' > "$file" ;;
        overlong)
            # "A" as two bytes (C1 81), a form UTF-8 forbids.
            printf '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <V\xc1\x81LUE name="windowX" val="0"/>\n</PROPERTIES>\n' > "$file" ;;
        invalid)
            printf '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <VA\xffLUE name="windowX" val="0"/>\n</PROPERTIES>\n' > "$file" ;;
    esac
}

# The unreadable copies in a folder, but for those named in the given file.
new_copies()
{
    local -r folder=$1 before=$2
    ls -A "$folder" | grep -E "$copyPattern" | grep -vxF -f "$before"
}

readonly damagedCases=(
    "cut:a saved settings file without its last 15 bytes"
    "base64:settings of an earlier version, 8 of its session's base-64 digits changed"
    "nested:100000 nested elements"
    "instruction:a processing instruction followed by text"
    "overlong:an overlong UTF-8 form in a tag name"
    "invalid:a byte that is never UTF-8 in a tag name"
    "taken:a damaged session whose copy name is taken for every second of the start"
)

for damagedCase in "${damagedCases[@]}"; do
    kind=${damagedCase%%:*}
    what="${damagedCase#*:}"
    home=$workDir/$kind
    config=$home/.config
    mkdir -p "$config"
    make_damaged "$kind" "$workDir/$kind.settings" || fail "could not write $what"
    cp "$workDir/$kind.settings" "$config/TORVEL.settings"

    # Earlier copies under the names of the next minute, each of its own content.
    : > "$workDir/$kind.before"
    if [[ $kind == taken ]]; then
        now=$(date +%s)
        for (( second = 0; second < 60; ++second )); do
            name=TORVEL.settings.unreadable-$(date -d "@$(( now + second ))" +%Y-%m-%d-%H%M%S)
            echo "an earlier copy, $second" > "$config/$name"
            echo "$name" >> "$workDir/$kind.before"
        done
        cp -a "$config" "$workDir/$kind.earlier"
    fi

    start_app "$home" "$workDir/$kind.log"
    ok "$what: the app shows its window"

    mapfile -t copies < <(new_copies "$config" "$workDir/$kind.before")
    (( ${#copies[@]} == 1 )) || fail "$what: expected one new unreadable copy in ~/.config, found: ${copies[*]:-none}"
    copy=$config/${copies[0]}
    cmp -s "$copy" "$workDir/$kind.settings" || fail "$what: ${copies[0]} differs from the file placed"
    ok "$what: it was kept as ${copies[0]}, byte for byte"

    if [[ $kind == taken ]]; then
        [[ ${copies[0]} == *-2 ]] || fail "$what: the copy is named ${copies[0]}, expected the taken name with -2"
        while read -r name; do
            cmp -s "$config/$name" "$workDir/$kind.earlier/$name" || fail "$what: the earlier copy $name was changed"
        done < "$workDir/$kind.before"
        ok "$what: the earlier copies are untouched"
    fi

    wait_for_alert "$restoreAlert"
    ok "$what: an alert says the last session was not restored"
    grep -F -- "$copy" "$appLog" | grep -q '^TORVEL: The last session could not be restored: ' \
        || fail "$what: stderr has no line saying the session could not be restored that names $copy"
    ok "$what: stderr says so and names the copy"

    answer_alert "$restoreAlert" Return
    app_runs || fail "$what: the app quit when the alert was dismissed"
    quit_app
    ok "$what: after the alert the close button quits the app (exit status 0)"

    cmp -s "$copy" "$workDir/$kind.settings" || fail "$what: quitting changed or removed the kept copy"
    mapfile -t copies < <(new_copies "$config" "$workDir/$kind.before")
    (( ${#copies[@]} == 1 )) || fail "$what: after quitting, the unreadable copies are: ${copies[*]:-none}"
    has_empty_session "$config/TORVEL.settings" \
        || fail "$what: quitting did not write a readable TORVEL.settings with empty lanes"
    ok "$what: the copy is unchanged, and a new readable TORVEL.settings holds empty lanes"
done

#==============================================================================
# b. Stale temporaries: those of earlier versions' saves and of saves whose process is
# gone are removed; one of a running process, unrelated files and the settings file stay.
home=$workDir/stale
config=$home/.config
mkdir -p "$config"
sleep 0 &
deadPid=$!
wait "$deadPid"
cp "$savedFile" "$config/TORVEL.settings"
echo "half a save of an earlier version" > "$config/TORVEL_temp1a2b3c4d.settings"
echo "half a save of a killed process" > "$config/.TORVEL.settings.saving-$deadPid"
echo "half a bank file of a killed process" > "$config/.TORVEL.bank.saving-$deadPid"
echo "a save under way" > "$config/.TORVEL.settings.saving-$$"
echo "a bank file under way" > "$config/.TORVEL.bank.saving-$$"
echo "the player's notes" > "$config/TORVEL.settings.notes"
cp -a "$config" "$workDir/stale.before"

start_app "$home" "$workDir/stale.log"
ok "stale temporaries: the app shows its window"
for name in TORVEL_temp1a2b3c4d.settings ".TORVEL.settings.saving-$deadPid" ".TORVEL.bank.saving-$deadPid"; do
    [[ -e "$config/$name" ]] && fail "the stale temporary $name is still there"
done
ok "the temporaries of an earlier version's save and of a dead process's save are removed"
for name in TORVEL.settings TORVEL.settings.notes ".TORVEL.settings.saving-$$" ".TORVEL.bank.saving-$$"; do
    cmp -s "$config/$name" "$workDir/stale.before/$name" || fail "$name was changed or removed at start"
done
ok "the settings file, an unrelated file and the temporary of a running process are kept"
sleep 2
find_alert "$restoreAlert" && fail "a readable settings file was reported as not restored"
[[ -n "$(ls -A "$config" | grep -E "$copyPattern")" ]] && fail "a readable settings file was kept aside"
ok "the valid settings file is restored without an alert"
quit_app
ok "stale temporaries: the close button quits the app (exit status 0)"

#==============================================================================
# c. A failed save at quit. The disk is a tmpfs just too small for a second copy of the
# bank file (the save writes a new file next to the old one); where mounting is not
# allowed, a file-size limit below the bank's size fails the write instead. The limit
# stays far above what JACK's shared database in /dev/shm needs.
home=$workDir/full
config=$home/.config
mkdir -p "$config"
readonly bankBytes=$(stat -c %s "$loopsBank")
readonly bankPages=$(( (bankBytes + 4095) / 4096 ))
sizeLimit=
if (( EUID == 0 )) && mount -t tmpfs -o "size=$(( bankPages * 3 / 2 * 4 ))k,mode=0755" tmpfs "$config" 2> /dev/null; then
    mounts+=("$config")
    readonly expectedReason="disk full"
    ok "failed save: ~/.config is a tmpfs with room for one copy of the ${bankBytes}-byte bank file"
else
    sizeLimit=$(( bankBytes / 1024 / 2 ))
    readonly expectedReason="file too large for this disk or account"
    ok "failed save: the app runs with a file-size limit of $sizeLimit KiB for the ${bankBytes}-byte bank file"
fi
cp "$savedFile" "$config/TORVEL.settings" && cp "$loopsBank" "$config/TORVEL.bank" || fail "could not place the session"

start_app "$home" "$workDir/full.log" $sizeLimit
click_close
sleep 3
app_runs || fail "the app quit although its session could not be saved"
ok "the app is still running 3 s after the close button was clicked"
wait_for_alert "$saveAlert"
ok "an alert says the session was not saved"
readonly bank=$config/TORVEL.bank
grep -qxF "TORVEL: The session could not be saved: $expectedReason ($bank)." "$appLog" \
    || fail "stderr has no line saying the session could not be saved: $expectedReason ($bank)."
ok "stderr says: The session could not be saved: $expectedReason"

no_temporaries()
{
    local -r left=$(ls -A "$config" | grep '^\.TORVEL\.\(settings\|bank\)\.saving-')
    [[ -z "$left" ]] || fail "$1: temporaries are left in ~/.config: $left"
}
cmp -s "$bank" "$loopsBank" || fail "the failed save changed the old bank file"
no_temporaries "after the failed save"
ok "the old bank file is byte for byte the same, and no temporary is left"

answer_alert "$saveAlert" Escape
sleep 1
app_runs || fail "the app quit after \"Keep running\""
ok "Escape (\"Keep running\") closes the alert and the app keeps running"

# The player may try again; the app asks again rather than ignoring the button.
click_close
wait_for_alert "$saveAlert"
app_runs || fail "the app quit on a second failed save"
answer_alert "$saveAlert" Escape
ok "a second click on the close button asks again"

end_app
cmp -s "$bank" "$loopsBank" || fail "the old bank file changed by the end"
no_temporaries "at the end"
ok "after the app is ended the old bank file is unchanged and no temporary is left"
