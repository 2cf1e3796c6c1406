#!/usr/bin/env bash
# Installs the Debian packages that are still missing for one purpose:
#   scripts/setup.sh build        building the app and the plug-ins
#   scripts/setup.sh run          the above, and running the app (the default)
#   scripts/setup.sh test         the above, and the whole test suite
#   scripts/setup.sh screenshot   the app on a virtual display, for docs/screenshot.png
# Uses sudo when not run as root.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-run}" in
    build)      torvel_install_packages "${TORVEL_BUILD_PACKAGES[@]}" ;;
    run)        torvel_install_packages "${TORVEL_RUN_PACKAGES[@]}" ;;
    test)       torvel_install_packages "${TORVEL_TEST_PACKAGES[@]}" ;;
    screenshot) torvel_install_packages "${TORVEL_SCREENSHOT_PACKAGES[@]}" ;;
    *)          torvel_fail "usage: scripts/setup.sh [build|run|test|screenshot]" ;;
esac
