#!/usr/bin/env bash
# Makes tests/data/state-0.1.1.trv, the state the compatibility test loads: release 0.1.1
# (commit 290cef4, the last one whose state holds only the first 64 parameters) is checked
# out in a temporary worktree, its processor built with FirstReleaseStateWriter.cpp and
# tests/plugin/FirstReleaseState.h added, and the writer run once.
# Usage: tests/data/make-state-0.1.1.sh [RELEASE_REV]

set -euo pipefail
readonly root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly rev=${1:-290cef4}

tree=$(mktemp -d /tmp/torvel-0.1.1.XXXXXX)
cleanup()
{
    git -C "$root" worktree remove --force "$tree" 2> /dev/null || rm -rf "$tree"
}
trap cleanup EXIT

git -C "$root" worktree add --detach "$tree" "$rev" > /dev/null
cp "$root/tests/data/FirstReleaseStateWriter.cpp" "$root/tests/plugin/FirstReleaseState.h" "$tree/source/plugin/"
cat >> "$tree/CMakeLists.txt" << 'CMAKE'

add_executable (FirstReleaseStateWriter source/plugin/FirstReleaseStateWriter.cpp)
target_include_directories (FirstReleaseStateWriter PRIVATE $<TARGET_PROPERTY:Torvel,INCLUDE_DIRECTORIES>)
target_compile_definitions (FirstReleaseStateWriter PRIVATE $<TARGET_PROPERTY:Torvel,COMPILE_DEFINITIONS>)
target_link_libraries (FirstReleaseStateWriter PRIVATE Torvel)
CMAKE

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
(cd "$tree" && cmake -S . -B build "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DTORVEL_PLUGINS=OFF -DTORVEL_TESTS=OFF \
    -DTORVEL_BENCHMARKS=OFF -DTORVEL_FUZZ=OFF -DTORVEL_SANITIZE= \
    && cmake --build build --target FirstReleaseStateWriter -j4) > "$tree/build.log" 2>&1 \
    || { tail -40 "$tree/build.log"; exit 1; }
"$tree/build/FirstReleaseStateWriter" "$root/tests/data/state-0.1.1.trv"
