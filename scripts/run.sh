#!/usr/bin/env bash
# The run command: installs what the build needs, builds the Release tree, installs the
# LV2 and VST3 plug-ins into ~/.lv2 and ~/.vst3 and starts the TORVEL app.
# BUILD_ROOT (default: build/ in the clone) selects where the build trees live;
# arguments are passed on to the app.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$TORVEL_ROOT/scripts/setup.sh" run || exit 1

readonly releaseTree=$BUILD_ROOT/release

torvel_log "Building TORVEL (Release) in $releaseTree with $(torvel_jobs) jobs"
torvel_build_release Torvel_Standalone Torvel_LV2 Torvel_VST3 || torvel_fail "the build failed"

# Copies a plug-in bundle over any older one; the copy is made next to its place first,
# so a host never sees half a bundle.
install_bundle()
{
    local -r source=$1 folder=$2
    local -r name=$(basename "$source")
    local -r staging=$folder/.$name.new

    mkdir -p "$folder" \
        && rm -rf "$staging" \
        && cp -R "$source" "$staging" \
        && rm -rf "${folder:?}/$name" \
        && mv "$staging" "$folder/$name" \
        || torvel_fail "could not install $name into $folder"
    echo "Installed $folder/$name"
}

install_bundle "$releaseTree/$TORVEL_LV2_RELATIVE" "$HOME/.lv2"
install_bundle "$releaseTree/$TORVEL_VST3_RELATIVE" "$HOME/.vst3"

readonly app=$releaseTree/$TORVEL_APP_RELATIVE

if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo > /dev/null 2>&1; then
    echo "TORVEL needs a graphical desktop, but no X display can be opened here (DISPLAY is '${DISPLAY:-}'); the plug-ins are installed and the app is $app." >&2
    exit 1
fi

torvel_log "Starting $app"
exec "$app" "$@"
