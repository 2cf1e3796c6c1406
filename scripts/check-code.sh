#!/usr/bin/env bash
# The code checks of the test command: every C++ file of source/, tests/ and bench/ against
# .clang-format, then clang-tidy with the checks of .clang-tidy over every source file of
# source/, in parallel, through the compile database of a clang tree. Prints what each found
# and how long it took; exits non-zero on any finding.
# Usage: scripts/check-code.sh CLANG_TREE   (a configured tree; CMake writes its compile_commands.json)
# TORVEL_CHECK_FORMAT=0 leaves the format check out (a tree not formatted yet);
# TORVEL_JOBS overrides the number of parallel clang-tidy runs.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

(( $# == 1 )) || torvel_fail "usage: scripts/check-code.sh CLANG_TREE"
readonly database=$1/compile_commands.json
[[ -f "$database" ]] || torvel_fail "no $database: configure the tree first"

readonly clangFormat=clang-format-14 clangTidy=clang-tidy-14
command -v "$clangFormat" > /dev/null || torvel_fail "$clangFormat is missing (Debian package clang-format-14)"
command -v "$clangTidy" > /dev/null || torvel_fail "$clangTidy is missing (Debian package clang-tidy-14)"

readonly work=$(mktemp -d /tmp/torvel-check-code.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$TORVEL_ROOT" || exit 1
failed=0

#==============================================================================
format_check()
{
    local -r start=$SECONDS
    local files=() unformatted=()
    mapfile -t files < <(find source tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

    # 1 is a file that differs; anything else is clang-format failing, which fails the check too.
    local file status crashed=()
    for file in "${files[@]}"; do
        "$clangFormat" --style=file --dry-run --Werror "$file" > /dev/null 2>&1
        status=$?
        (( status == 0 )) || unformatted+=("$file")
        (( status == 0 || status == 1 )) || crashed+=("$file")
    done

    printf 'format: %d of %d files differ from .clang-format (%d s)\n' \
        "${#unformatted[@]}" "${#files[@]}" $(( SECONDS - start ))
    (( ${#crashed[@]} == 0 )) || printf '  %s failed on %s\n' "$clangFormat" "${crashed[@]}"

    if (( ${#unformatted[@]} > 0 )); then
        printf '  %s\n' "${unformatted[@]}"
        # clang-format 14 takes two passes over some case labels holding lambdas.
        echo "  format them with $clangFormat -i FILE..., twice (one pass leaves a few case labels"
        echo "  for a second); TORVEL_CHECK_FORMAT=0 skips this check"
        return 1
    fi
}

#==============================================================================
# One file through clang-tidy; its findings land in a file of their own, so that parallel
# runs do not interleave them.
tidy_one()
{
    local -r file=$1
    local -r out=$work/tidy/$(tr '/' '_' <<< "${file#"$TORVEL_ROOT"/}").log
    "$clangTidy" -p "$(dirname "$database")" --quiet --warnings-as-errors='*' "$file" > "$out" 2>&1 \
        || echo "$file" >> "$out.failed"
}

tidy_check()
{
    local -r start=$SECONDS
    local files=()
    mapfile -t files < <(python3 -c '
import json, os, sys
root = os.path.join (sys.argv[2], "source") + os.sep
files = { os.path.normpath (os.path.join (e["directory"], e["file"])) for e in json.load (open (sys.argv[1])) }
print ("\n".join (sorted (f for f in files if f.startswith (root))))
' "$database" "$TORVEL_ROOT")
    (( ${#files[@]} > 0 )) || { echo "tidy: the compile database holds no file of source/"; return 1; }

    mkdir -p "$work/tidy" || return 1
    export -f tidy_one
    export work database clangTidy TORVEL_ROOT

    local -r jobs=$(torvel_jobs)
    printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$1"' _

    # A finding is "file:line:col: warning|error: text [check]"; the same one from a header
    # included by several files counts once.
    cat "$work"/tidy/*.log 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g' \
        | grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.,-]+\]$' | sort -u > "$work/findings"
    local -r findings=$(wc -l < "$work/findings")
    local -r crashed=$(cat "$work"/tidy/*.failed 2> /dev/null | sort -u | wc -l)

    printf 'tidy: %d findings in %d files, with %d jobs (%d s)\n' \
        "$findings" "${#files[@]}" "$jobs" $(( SECONDS - start ))

    if (( findings > 0 )); then
        sed -E 's/.*\[([a-z0-9.,-]+)\]$/\1/; s/,-warnings-as-errors$//' "$work/findings" \
            | sort | uniq -c | sort -rn | sed 's/^/  /'
        sed -E "s|^$TORVEL_ROOT/|  |; s/,-warnings-as-errors\]$/]/" "$work/findings"
        return 1
    fi

    # A run that failed without a finding (a file that no longer compiles) fails too.
    if (( crashed > 0 )); then
        echo "tidy: clang-tidy failed on files without a finding:"
        cat "$work"/tidy/*.failed | sort -u | sed 's/^/  /'
        grep -h -m 5 'error' "$work"/tidy/*.log | sed 's/^/    /'
        return 1
    fi
}

#==============================================================================
if [[ "${TORVEL_CHECK_FORMAT:-1}" != 0 ]]; then
    format_check || failed=1
else
    echo "format: not checked (TORVEL_CHECK_FORMAT=0)"
fi

tidy_check || failed=1
exit "$failed"
