#!/usr/bin/env bash
# Folder-mirror benchmark: one pass of the directory monitor (TMonitorDir) over a generated
# tree, against md5sum over the same files in the same run.
#
# Usage: bench/mirror_bench.sh [BUILD_DIR]      (default: $BUILD_DIR, else /tmp/bd)
# Optional: COUNTS (default "1000 10000": one tree per count), MEAN_KIB (default 31: a
#           10,000-file tree holds about 300 MiB), RUNS (default 3: medians are shown),
#           CHECK_COUNT (default 10000: the tree whose times are held to the limit).
#
# What is measured, per tree (three folder levels, 10 x 10 folders, files spread evenly,
# sizes 0..2*MEAN_KIB KiB from a fixed seed, the page cache warm for every contender):
#   first   mirror_bench_driver with no saved state: search, MD5 of every file on the
#           worker threads, and the comparison raising one insert per file, answered
#           "handled" by a handler that does nothing; the state is saved after each row.
#   second  the same with the state the first pass left: nothing changed, no event.
#   anchor  find TREE -type f -print0 | xargs -0 -P2 md5sum >/dev/null (two processes on
#           the machine's two cores: the same reading and hashing, nothing else).
# Figures: wall time of each whole process (date, nanoseconds), the pass alone as the
# driver times it, and peak memory (/usr/bin/time -v). Checks (exit status 1 when one
# fails): on the CHECK_COUNT tree each pass (whole process) at most 1.3 x the anchor; on
# every tree peak memory under 128 MiB; and a pass's cost
# per file at COUNTS' largest tree at most 1.5 x its cost at the smallest (saving the state
# after each row does not make a pass grow faster than linearly).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(realpath -- "${1:-${BUILD_DIR:-/tmp/bd}}")
DRIVER=$BUILD/bench/mirror_bench_driver
COUNTS=${COUNTS:-"1000 10000"}
MEAN_KIB=${MEAN_KIB:-31}
RUNS=${RUNS:-3}
CHECK_COUNT=${CHECK_COUNT:-10000}

[[ -x $DRIVER ]] || { echo "mirror_bench: $DRIVER missing (build target mirror_bench_driver)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "mirror_bench: /usr/bin/time missing (apt-get install time)" >&2; exit 2; }
command -v md5sum >/dev/null || { echo "mirror_bench: md5sum missing" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mirror-bench.XXXXXX")
trap 'rm -rf -- "$WORK"' EXIT

now() { date +%s.%N; }
peak_kib() { awk -F': *' '/Maximum resident set size/ {print $2}' "$1"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

make_tree() { # DIR COUNT
    /usr/bin/python3 - "$1" "$2" "$MEAN_KIB" <<'PY'
import os, random, sys
root, count, mean = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(20260301)
chunk = os.urandom(1 << 20)
for i in range(count):
    folder = os.path.join(root, "n%02d" % (i % 10), "m%02d" % (i // 10 % 10))
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(0, 2 * mean * 1024)
    start = rnd.randint(0, len(chunk) - size - 1)
    with open(os.path.join(folder, "arquivo %05d.dat" % i), "wb") as f:
        f.write(chunk[start:start + size])
PY
}

FAILED=0
declare -A PER_FILE
printf 'mirror benchmark: medians of %d runs; mean file size %d KiB\n' "$RUNS" "$MEAN_KIB"
printf '  %-7s %-9s %-26s %9s %9s %14s %7s\n' files MiB contender "wall (s)" "pass (s)" \
    "peak RSS (KiB)" ratio
for COUNT in $COUNTS; do
    TREE=$WORK/tree-$COUNT
    STATE=$WORK/state-$COUNT
    mkdir -p "$TREE" "$STATE"
    make_tree "$TREE" "$COUNT"
    MIB=$(du -sm --apparent-size "$TREE" | cut -f1)
    find "$TREE" -type f -print0 | xargs -0 cat >/dev/null # warm the page cache

    ANCHOR=()
    FIRST=()
    FIRST_PASS=()
    SECOND=()
    SECOND_PASS=()
    PEAK=0
    for ((run = 0; run < RUNS; run++)); do
        T0=$(now)
        find "$TREE" -type f -print0 | xargs -0 -P2 md5sum >/dev/null
        T1=$(now)
        ANCHOR+=("$(echo "$T1 - $T0" | bc -l)")

        rm -f "$STATE/logdir.bkp"
        T0=$(now)
        /usr/bin/time -v -o "$WORK/time-first.txt" "$DRIVER" --dir "$TREE" --state "$STATE" \
            >"$WORK/first.out"
        T1=$(now)
        grep -q "inserts=$COUNT " "$WORK/first.out" ||
            { echo "mirror_bench: first pass: $(cat "$WORK/first.out")" >&2; exit 1; }
        FIRST+=("$(echo "$T1 - $T0" | bc -l)")
        FIRST_PASS+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/first.out")")

        T0=$(now)
        /usr/bin/time -v -o "$WORK/time-second.txt" "$DRIVER" --dir "$TREE" --state "$STATE" \
            >"$WORK/second.out"
        T1=$(now)
        grep -q "inserts=0 edits=0 deletes=0 " "$WORK/second.out" ||
            { echo "mirror_bench: second pass: $(cat "$WORK/second.out")" >&2; exit 1; }
        SECOND+=("$(echo "$T1 - $T0" | bc -l)")
        SECOND_PASS+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/second.out")")

        for f in "$WORK/time-first.txt" "$WORK/time-second.txt"; do
            k=$(peak_kib "$f")
            ((k > PEAK)) && PEAK=$k
        done
    done
    A=$(printf '%s\n' "${ANCHOR[@]}" | median)
    F=$(printf '%s\n' "${FIRST[@]}" | median)
    FP=$(printf '%s\n' "${FIRST_PASS[@]}" | median)
    S=$(printf '%s\n' "${SECOND[@]}" | median)
    SP=$(printf '%s\n' "${SECOND_PASS[@]}" | median)
    RF=$(echo "$F / $A" | bc -l)
    RS=$(echo "$S / $A" | bc -l)
    printf '  %-7d %-9d %-26s %9.3f %9s %14s %7s\n' "$COUNT" "$MIB" "anchor (md5sum -P2)" "$A" - - -
    printf '  %-7d %-9d %-26s %9.3f %9.3f %14s %7.2f\n' "$COUNT" "$MIB" "first pass (no state)" "$F" "$FP" - "$RF"
    printf '  %-7d %-9d %-26s %9.3f %9.3f %14d %7.2f\n' "$COUNT" "$MIB" "second pass (unchanged)" "$S" "$SP" "$PEAK" "$RS"
    PER_FILE[$COUNT]=$(echo "$FP / $COUNT" | bc -l)
    for r in "$RF" "$RS"; do
        if ((COUNT == CHECK_COUNT)) && (($(echo "$r > 1.3" | bc -l))); then
            printf '  check: %d files: a pass took %.2f x the anchor (limit 1.3): FAILED\n' "$COUNT" "$r"
            FAILED=1
        fi
    done
    if ((PEAK >= 131072)); then
        printf '  check: %d files: peak memory %d KiB (limit 131072): FAILED\n' "$COUNT" "$PEAK"
        FAILED=1
    fi
    rm -rf -- "$TREE" "$STATE"
done

read -r -a ALL <<<"$COUNTS"
if ((${#ALL[@]} > 1)); then
    SMALL=${ALL[0]}
    LARGE=${ALL[-1]}
    GROWTH=$(echo "${PER_FILE[$LARGE]} / ${PER_FILE[$SMALL]}" | bc -l)
    printf '  first pass per file: %.1f us at %d files, %.1f us at %d files (x%.2f)\n' \
        "$(echo "${PER_FILE[$SMALL]} * 1000000" | bc -l)" "$SMALL" \
        "$(echo "${PER_FILE[$LARGE]} * 1000000" | bc -l)" "$LARGE" "$GROWTH"
    if (($(echo "$GROWTH > 1.5" | bc -l))); then
        echo "  check: the pass grows faster than linearly: FAILED"
        FAILED=1
    fi
fi
if ((FAILED == 0)); then
    echo "  checks: ok"
fi
exit "$FAILED"
