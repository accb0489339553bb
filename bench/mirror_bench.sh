#!/usr/bin/env bash
# Folder-mirror benchmark: passes of the directory monitor (TMonitorDir) over a generated
# tree, against md5sum over the same files in the same run.
#
# Usage: bench/mirror_bench.sh [BUILD_DIR] [--large]
#           BUILD_DIR default: $BUILD_DIR, else /tmp/bd. --large adds a tree of 100,000 files
#           (about 3 GiB, generated in TMPDIR and removed afterwards; it needs 5 GiB free
#           there and some minutes).
# Optional: COUNTS (default "1000 10000": one tree per count), MEAN_KIB (default 31: a
#           10,000-file tree holds about 300 MiB), RUNS (default 3: medians are shown),
#           CHECK_COUNT (default 10000: the tree whose times are held to the anchor),
#           LARGE_COUNT (default 100000: the tree --large adds).
#
# What is measured, per tree (three folder levels, 10 x 10 folders, files spread evenly,
# sizes 0..2*MEAN_KIB KiB from a fixed seed, the page cache warm for every contender, the
# files older than the monitor's 3 s margin, as those of a tree in use are):
#   first   mirror_bench_driver with no saved state: search, MD5 of every file on the
#           worker threads, and the comparison raising one insert per file, answered
#           "handled" by a handler that does nothing; the state is saved after each row.
#   second  the same with the state the first pass left: nothing changed, no event, no
#           file read (each keeps its MD5 while its size, times and inode are unchanged).
#   one     the same after one file was rewritten: one edit, one file read.
#   anchor  find TREE -type f -print0 | xargs -0 -P2 md5sum >/dev/null (two processes on
#           the machine's two cores: the same reading and hashing, nothing else).
# Figures: wall time of each whole process (the shell's own clock, $EPOCHREALTIME, read
# right before the start and right after the end, so no helper process is timed with
# either side), the pass alone as the driver times it, files read, and peak memory (the
# driver's maximum resident set size, as getrusage reports it). Checks (exit status 1
# when one fails): on the CHECK_COUNT tree the first pass at most 1.3 x the anchor and the
# second and one-changed passes at most 0.1 x (whole process); on the LARGE_COUNT tree the
# first pass at most 1.3 x the anchor and the second pass at most 0.5 s (whole process); on
# every tree peak memory under 128 MiB; and the cost per file of the first and of the
# second pass (the pass alone) at the largest tree at most 1.5 x its cost at the smallest.
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and in the figures

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LARGE=0
ARGS=()
for a in "$@"; do
    if [[ $a == --large ]]; then LARGE=1; else ARGS+=("$a"); fi
done
BUILD=$(realpath -- "${ARGS[0]:-${BUILD_DIR:-/tmp/bd}}")
DRIVER=$BUILD/bench/mirror_bench_driver
COUNTS=${COUNTS:-"1000 10000"}
MEAN_KIB=${MEAN_KIB:-31}
RUNS=${RUNS:-3}
CHECK_COUNT=${CHECK_COUNT:-10000}
LARGE_COUNT=${LARGE_COUNT:-100000}
((LARGE)) && COUNTS="$COUNTS $LARGE_COUNT"

[[ -x $DRIVER ]] || { echo "mirror_bench: $DRIVER missing (build target mirror_bench_driver)" >&2; exit 2; }
command -v md5sum >/dev/null || { echo "mirror_bench: md5sum missing" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mirror-bench.XXXXXX")
trap 'rm -rf -- "$WORK"' EXIT
if ((LARGE)); then
    FREE_KIB=$(df -Pk "$WORK" | awk 'NR == 2 {print $4}')
    ((FREE_KIB > 5 * 1024 * 1024)) ||
        { echo "mirror_bench: --large needs 5 GiB free in $WORK ($FREE_KIB KiB)" >&2; exit 2; }
fi

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
pass_seconds() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$1"; }

make_tree() { # DIR COUNT
    /usr/bin/python3 "$HERE/make_tree.py" "$1" "$2" "$MEAN_KIB"
}

# One run of the driver: CONTENDER EXPECT (a text its output must hold); sets WALL, PASS,
# READ and raises PEAK.
run_driver() {
    local t0 t1 k
    t0=$EPOCHREALTIME
    "$DRIVER" --dir "$TREE" --state "$STATE" >"$WORK/$1.out"
    t1=$EPOCHREALTIME
    grep -q "$2" "$WORK/$1.out" ||
        { echo "mirror_bench: $1 pass: $(cat "$WORK/$1.out") (expected $2)" >&2; exit 1; }
    WALL=$(echo "$t1 - $t0" | bc -l)
    PASS=$(pass_seconds "$WORK/$1.out")
    READ=$(sed -n 's/.* read=\([0-9]*\) .*/\1/p' "$WORK/$1.out")
    k=$(sed -n 's/.* peak=\([0-9]*\).*/\1/p' "$WORK/$1.out")
    ((k > PEAK)) && PEAK=$k
    return 0
}

FAILED=0
check() { # CONDITION (for bc) MESSAGE: a failed check when the condition holds
    if (($(echo "$1" | bc -l))); then
        printf '  check: %s: FAILED\n' "$2"
        FAILED=1
    fi
}
declare -A FIRST_PER_FILE SECOND_PER_FILE
printf 'mirror benchmark: medians of %d runs; mean file size %d KiB; load: %s\n' "$RUNS" \
    "$MEAN_KIB" "$(uptime | sed 's/.*load average: //')"
printf '  %-7s %-6s %-26s %9s %9s %7s %14s %7s\n' files MiB contender "wall (s)" "pass (s)" \
    read "peak RSS (KiB)" ratio
for COUNT in $COUNTS; do
    TREE=$WORK/tree-$COUNT
    STATE=$WORK/state-$COUNT
    mkdir -p "$TREE" "$STATE"
    make_tree "$TREE" "$COUNT"
    MIB=$(du -sm --apparent-size "$TREE" | cut -f1)
    find "$TREE" -type f -print0 | xargs -0 cat >/dev/null # warm the page cache
    sleep 3.2 # older than the monitor's margin, as the files of a tree in use are
    CHANGED="$TREE/n00/m00/arquivo 00000.dat"

    ANCHOR=() FIRST=() FIRST_PASS=() SECOND=() SECOND_PASS=() ONE=() ONE_PASS=()
    FIRST_READ=0 SECOND_READ=0 ONE_READ=0
    PEAK=0
    for ((run = 0; run < RUNS; run++)); do
        T0=$EPOCHREALTIME
        find "$TREE" -type f -print0 | xargs -0 -P2 md5sum >/dev/null
        T1=$EPOCHREALTIME
        ANCHOR+=("$(echo "$T1 - $T0" | bc -l)")

        rm -f "$STATE/logdir.bkp"
        run_driver first "inserts=$COUNT edits=0 deletes=0 "
        FIRST+=("$WALL") FIRST_PASS+=("$PASS") FIRST_READ=$READ

        run_driver second "inserts=0 edits=0 deletes=0 "
        SECOND+=("$WALL") SECOND_PASS+=("$PASS") SECOND_READ=$READ

        printf 'mudou na volta %d\n' "$run" |
            dd of="$CHANGED" bs=64 seek=0 conv=notrunc status=none
        run_driver one "inserts=0 edits=1 deletes=0 "
        ONE+=("$WALL") ONE_PASS+=("$PASS") ONE_READ=$READ
        # The changed file older than the margin again, so that the next run's second pass
        # finds a tree whose every file was read under its stat (none read again).
        if ((run + 1 < RUNS)); then sleep 3.2; fi
    done
    A=$(printf '%s\n' "${ANCHOR[@]}" | median)
    F=$(printf '%s\n' "${FIRST[@]}" | median)
    FP=$(printf '%s\n' "${FIRST_PASS[@]}" | median)
    S=$(printf '%s\n' "${SECOND[@]}" | median)
    SP=$(printf '%s\n' "${SECOND_PASS[@]}" | median)
    O=$(printf '%s\n' "${ONE[@]}" | median)
    OP=$(printf '%s\n' "${ONE_PASS[@]}" | median)
    RF=$(echo "$F / $A" | bc -l)
    RS=$(echo "$S / $A" | bc -l)
    RO=$(echo "$O / $A" | bc -l)
    printf '  %-7d %-6d %-26s %9.3f %9s %7s %14s %7s\n' "$COUNT" "$MIB" "anchor (md5sum -P2)" "$A" - - - -
    printf '  %-7d %-6d %-26s %9.3f %9.3f %7d %14s %7.3f\n' "$COUNT" "$MIB" "first pass (no state)" "$F" "$FP" "$FIRST_READ" - "$RF"
    printf '  %-7d %-6d %-26s %9.3f %9.3f %7d %14s %7.3f\n' "$COUNT" "$MIB" "second pass (unchanged)" "$S" "$SP" "$SECOND_READ" - "$RS"
    printf '  %-7d %-6d %-26s %9.3f %9.3f %7d %14d %7.3f\n' "$COUNT" "$MIB" "pass after one change" "$O" "$OP" "$ONE_READ" "$PEAK" "$RO"
    printf '  %-7d load: %s\n' "$COUNT" "$(uptime | sed 's/.*load average: //')"
    FIRST_PER_FILE[$COUNT]=$(echo "$FP / $COUNT" | bc -l)
    SECOND_PER_FILE[$COUNT]=$(echo "$SP / $COUNT" | bc -l)
    if ((COUNT == CHECK_COUNT)); then
        check "$RF > 1.3" "$COUNT files: first pass $(printf %.2f "$RF") x the anchor (limit 1.3)"
        check "$RS > 0.1" "$COUNT files: second pass $(printf %.3f "$RS") x the anchor (limit 0.1)"
        check "$RO > 0.1" "$COUNT files: pass after one change $(printf %.3f "$RO") x the anchor (limit 0.1)"
    fi
    if ((COUNT == LARGE_COUNT)); then
        check "$RF > 1.3" "$COUNT files: first pass $(printf %.2f "$RF") x the anchor (limit 1.3)"
        check "$S > 0.5" "$COUNT files: second pass $(printf %.3f "$S") s (limit 0.5 s)"
    fi
    check "$PEAK >= 131072" "$COUNT files: peak memory $PEAK KiB (limit 131072)"
    rm -rf -- "$TREE" "$STATE"
done

read -r -a ALL <<<"$COUNTS"
if ((${#ALL[@]} > 1)); then
    SMALL=${ALL[0]}
    BIG=${ALL[-1]}
    for KIND in first second; do
        if [[ $KIND == first ]]; then
            PS=${FIRST_PER_FILE[$SMALL]} PB=${FIRST_PER_FILE[$BIG]}
        else
            PS=${SECOND_PER_FILE[$SMALL]} PB=${SECOND_PER_FILE[$BIG]}
        fi
        GROWTH=$(echo "$PB / $PS" | bc -l)
        printf '  %s pass per file: %.2f us at %d files, %.2f us at %d files (x%.2f)\n' "$KIND" \
            "$(echo "$PS * 1000000" | bc -l)" "$SMALL" "$(echo "$PB * 1000000" | bc -l)" "$BIG" "$GROWTH"
        check "$GROWTH > 1.5" "the $KIND pass grows faster than linearly"
    done
fi
if ((FAILED == 0)); then
    echo "  checks: ok"
fi
exit "$FAILED"
