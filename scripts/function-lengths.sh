#!/usr/bin/env bash
# Prints the longest function definitions of the project's code, longest first: their
# lines from the signature to the closing brace, the file and line, and the qualified
# name. A lambda counts as part of the function it is in, not on its own. Universal Ctags finds them.
# Usage: scripts/function-lengths.sh [COUNT [FOLDER...]]   (default: 10 of source/)
# TORVEL_SMOKE=1 also checks the figures of a small file of known lengths first: the suite
# runs it that way, so that the script keeps measuring.

set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

readonly count=${1:-10}
[[ "$count" =~ ^[1-9][0-9]*$ ]] || torvel_fail "usage: scripts/function-lengths.sh [COUNT [FOLDER...]]"
shift $(( $# > 0 ? 1 : 0 ))

command -v ctags > /dev/null && ctags --version 2> /dev/null | grep -q "Universal Ctags" \
    || torvel_fail "Universal Ctags is missing (Debian package universal-ctags)"

# Every function definition of the given folders as: lines, file:line, scope::name.
function_lengths()
{
    ctags --languages=C++ --kinds-C++=f --fields=+neZ -R -f - "$@" \
        | awk -F '\t' '
            {
                start = ""; end = ""; scope = ""
                for (i = 4; i <= NF; ++i)
                {
                    if ($i ~ /^line:/)  start = substr ($i, 6)
                    if ($i ~ /^end:/)   end = substr ($i, 5)
                    if ($i ~ /^scope:/) { scope = substr ($i, 7); sub (/^[^:]*:/, "", scope) }
                }
                gsub (/__anon[0-9a-f]+/, "(anonymous)", scope)
                # Lambdas (named __anon...) are measured as part of their function.
                if (end != "" && $1 !~ /^__anon/)
                    printf "%d\t%s:%d\t%s%s\n", end - start + 1, $2, start, scope == "" ? "" : scope "::", $1
            }' \
        | sort -t $'\t' -k1,1nr -k2,2
}

if [[ -n "${TORVEL_SMOKE:-}" ]]; then
    sample=$(mktemp -d /tmp/torvel-function-lengths.XXXXXX) || exit 1
    trap 'rm -rf "$sample"' EXIT
    cat > "$sample/Sample.cpp" <<'CPP'
struct Sample
{
    int three() const;
};

int Sample::three() const
{
    return 3;
}

static int five (int x)
{
    const auto twice = [] (int y) { return 2 * y; };
    return twice (x);
}
CPP
    expected=$(printf '5\t%s:11\tfive\n4\t%s:6\tSample::three' "$sample/Sample.cpp" "$sample/Sample.cpp")
    measured=$(function_lengths "$sample")
    [[ "$measured" == "$expected" ]] || torvel_fail "wrong lengths of the sample file:"$'\n'"$measured"
    echo "the sample file measures as expected"
fi

(( $# > 0 )) || set -- "$TORVEL_ROOT/source"
lengths=$(function_lengths "$@") || exit 1
[[ -n "$lengths" ]] || torvel_fail "found no function in $*"

printf '%5s  %-48s %s\n' lines where function
head -n "$count" <<< "$lengths" | while IFS=$'\t' read -r lines where name; do
    printf '%5d  %-48s %s\n' "$lines" "${where#"$TORVEL_ROOT"/}" "$name"
done
echo "$(wc -l <<< "$lengths") functions in all"
