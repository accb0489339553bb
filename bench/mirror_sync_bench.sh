#!/usr/bin/env bash
# Folder-mirror sync benchmark: the mirror's first sync of a tree by SFTP
# (bench/mirror_sync_bench_driver: the directory monitor raising every file, EspelhoArquivos
# sending each, its queue in a configuration database), against OpenSSH's `sftp -b`
# putting the same tree in one session (a batch of mkdir and put lines), on the same link
# (scripts/slow-link: a network namespace with its own sshd and Firebird server).
#
# Usage: bench/mirror_sync_bench.sh [BUILD_DIR]      (as root; default: $BUILD_DIR, else
#                                                      build/dev)
# Optional: RATE (default none: the loopback unshaped; a tc rate such as 16mbit shapes it),
#           COUNT (10000) and MEAN_KIB (31): the tree held to the target (about 303 MiB,
#           bench/make_tree.py, as bench/mirror_bench.sh makes it); SMALL_COUNT (50000) and
#           SMALL_MEAN_KIB (1): the tree of small files; RUNS (3: interleaved rounds,
#           medians shown); BUDGET (600: seconds an agent round may take; a slower mirror
#           is stopped there and its rate gives its projected time).
#
# Figures per tree: wall time of the agent's pass (the driver's own clock; no state saved
# before it, so every file is raised and sent) and of the anchor's whole sftp process,
# files per second of each, and the ratio. Each round starts with an empty remote folder;
# the files that arrived are counted and compared in size with the tree. The machine's load
# (uptime) is printed at the start and at the end. Checks (exit status 1 when one fails):
# on the COUNT tree the agent's time at most 1.5 x the anchor's (projected from its rate
# when the budget stopped it). The small-file tree's figures are shown, not held to a
# target. Exit status 2 on a usage error.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
ARGS=("$@")
if [[ -z ${MIRROR_SYNC_BENCH_INSIDE:-} ]]; then
    [[ $(id -u) == 0 ]] || { echo "mirror_sync_bench: run as root (scripts/slow-link)" >&2; exit 2; }
    MIRROR_SYNC_BENCH_INSIDE=1 exec "$SOURCE/scripts/slow-link" --services "sshd firebird" \
        "${RATE:-none}" -- "$HERE/mirror_sync_bench.sh" "${ARGS[@]}"
fi

# ---- inside the link ------------------------------------------------------------------

BUILD=$(realpath -- "${ARGS[0]:-${BUILD_DIR:-$SOURCE/build/dev}}")
DRIVER=$BUILD/bench/mirror_sync_bench_driver
COUNT=${COUNT:-10000}
MEAN_KIB=${MEAN_KIB:-31}
SMALL_COUNT=${SMALL_COUNT:-50000}
SMALL_MEAN_KIB=${SMALL_MEAN_KIB:-1}
RUNS=${RUNS:-3}
BUDGET=${BUDGET:-600}
[[ -x $DRIVER ]] || { echo "mirror_sync_bench: $DRIVER missing (build target mirror_sync_bench_driver)" >&2; exit 2; }
for v in COUNT MEAN_KIB SMALL_COUNT SMALL_MEAN_KIB RUNS BUDGET; do
    [[ ${!v} =~ ^[0-9]+$ ]] || { echo "mirror_sync_bench: $v must be a whole number" >&2; exit 2; }
done

eval "$("$SOURCE/tests/harness/services" env | grep -E '^(SFTP_[A-Z0-9_]*|FIREBIRD_(HOST|PORT|DATA_DIR))=')"

WORK=$(mktemp -d /tmp/mirror-sync-bench.XXXXXX)
chmod 0700 "$WORK"
trap 'rm -rf -- "$WORK"' EXIT
REMOTE=$SFTP_ROOT/espelho
ANCHOR_REMOTE=$SFTP_ROOT/ancora

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
FAILED=0

# An empty remote folder the server's account may write.
fresh_remote() {
    rm -rf -- "$1"
    mkdir -p "$1"
    chmod 0777 "$1"
}

# remote_check TREE REMOTE: the files that arrived (regular, not hidden) and whether each
# has its local size; sets ARRIVED and WRONG.
remote_check() {
    ARRIVED=$(find "$2" -type f ! -name '.*' | wc -l)
    WRONG=$(comm -13 <(cd "$1" && find . -type f -printf '%s %p\n' | sort) \
        <(cd "$2" && find . -type f ! -name '.*' -printf '%s %p\n' | sort) | wc -l)
}

run_agent() { # TREE: sets T, SENT, COMPLETE
    local tree=$1 out
    fresh_remote "$REMOTE"
    rm -rf -- "$WORK/state" "$WORK/program" "$WORK/config.fdb"
    mkdir -p "$WORK/state" "$WORK/program"
    out=$("$DRIVER" --dir "$tree" --state "$WORK/state" --program-dir "$WORK/program" \
        --config-db "$FIREBIRD_HOST/$FIREBIRD_PORT:$WORK/config.fdb" --base "$REMOTE" \
        --kind sftp --budget "$BUDGET" 2>"$WORK/agent.err") ||
        { echo "mirror_sync_bench: driver failed: $(tail -n 5 "$WORK/agent.err")" >&2; exit 1; }
    T=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$out")
    COMPLETE=$(sed -n 's/.* complete=\([01]\).*/\1/p' <<<"$out")
    remote_check "$tree" "$REMOTE/E"
    SENT=$ARRIVED
    ((WRONG == 0)) || { echo "mirror_sync_bench: $WRONG files arrived with another size" >&2; exit 1; }
    if ((COMPLETE == 1 && SENT != $(find "$tree" -type f | wc -l))); then
        echo "mirror_sync_bench: the pass ended with $SENT files on the server: $out" >&2
        exit 1
    fi
}

# The anchor's batch: every folder made (errors ignored, "-mkdir"), then every file put.
make_batch() { # TREE BATCH
    (
        cd "$1"
        find . -mindepth 1 -type d | sort | while read -r d; do
            printf -- '-mkdir "%s/%s"\n' "$ANCHOR_REMOTE" "${d#./}"
        done
        find . -type f | sort | while read -r f; do
            printf 'put "%s/%s" "%s/%s"\n' "$1" "${f#./}" "$ANCHOR_REMOTE" "${f#./}"
        done
    ) >"$2"
}

run_anchor() { # TREE BATCH: sets T
    local t0
    fresh_remote "$ANCHOR_REMOTE"
    t0=$EPOCHREALTIME
    sftp -q -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none \
        -i "$SFTP_KEY_ED25519" -o UserKnownHostsFile="$SFTP_KNOWN_HOSTS" \
        -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -P "$SFTP_PORT" \
        -b "$2" "$SFTP_USER@$SFTP_HOST" >/dev/null
    T=$(calc "$EPOCHREALTIME - $t0")
    remote_check "$1" "$ANCHOR_REMOTE"
    ((WRONG == 0 && ARRIVED == $(find "$1" -type f | wc -l))) ||
        { echo "mirror_sync_bench: OpenSSH's sync is not whole ($ARRIVED files, $WRONG wrong)" >&2; exit 1; }
}

printf 'mirror sync benchmark: link %s, %d rounds, agent budget %d s; load at start: %s\n' \
    "$BACKUPOV_SLOW_LINK_RATE" "$RUNS" "$BUDGET" "$(uptime | sed 's/.*load average: //')"

for kind in main small; do
    if [[ $kind == main ]]; then n=$COUNT mean=$MEAN_KIB; else n=$SMALL_COUNT mean=$SMALL_MEAN_KIB; fi
    ((n > 0)) || continue
    TREE=$WORK/tree-$kind
    /usr/bin/python3 "$HERE/make_tree.py" "$TREE" "$n" "$mean"
    MIB=$(du -sm --apparent-size "$TREE" | cut -f1)
    make_batch "$TREE" "$WORK/batch"
    find "$TREE" -type f -print0 | xargs -0 cat >/dev/null # warm the page cache
    sleep 3.2 # older than the monitor's margin, as the files of a tree in use are
    A=() G=() RATES=() INCOMPLETE=0
    for ((round = 0; round < RUNS; round++)); do
        if ((round % 2)); then
            run_agent "$TREE"; ta=$T sent=$SENT complete=$COMPLETE
            run_anchor "$TREE" "$WORK/batch"; A+=("$T")
        else
            run_anchor "$TREE" "$WORK/batch"; A+=("$T")
            run_agent "$TREE"; ta=$T sent=$SENT complete=$COMPLETE
        fi
        rate=$(calc "$sent / $ta")
        RATES+=("$rate")
        if ((complete)); then
            G+=("$ta")
        else
            INCOMPLETE=1
            G+=("$(calc "$n / $rate")") # projected from its rate
        fi
    done
    AM=$(printf '%s\n' "${A[@]}" | median)
    GM=$(printf '%s\n' "${G[@]}" | median)
    RM=$(printf '%s\n' "${RATES[@]}" | median)
    R=$(calc "$GM / $AM")
    printf '  %d files, %d MiB (mean %d KiB):\n' "$n" "$MIB" "$mean"
    printf '    %-42s %10s %10s\n' "" "time (s)" "files/s"
    printf '    %-42s %10.2f %10.1f\n' "anchor (sftp -b, one session)" "$AM" "$(calc "$n / $AM")"
    printf '    %-42s %10.2f %10.1f%s\n' "agent (monitor + EspelhoArquivos, SFTP)" "$GM" "$RM" \
        "$( ((INCOMPLETE)) && echo "   (projected: stopped after $BUDGET s)")"
    printf '    all anchor rounds (s): %s; agent files/s per round: %s\n' "${A[*]}" "${RATES[*]}"
    if [[ $kind == main ]]; then
        if awk "BEGIN { exit !($R <= 1.5) }"; then
            printf '    agent %.2f x the anchor (target <= 1.5): ok\n' "$R"
        else
            printf '    agent %.2f x the anchor (target <= 1.5): FAILED\n' "$R"
            FAILED=1
        fi
    else
        printf '    agent %.2f x the anchor (shown, no target)\n' "$R"
    fi
    rm -rf -- "$TREE"
done
printf '  load at the end: %s\n' "$(uptime | sed 's/.*load average: //')"
exit "$FAILED"
