#!/usr/bin/env bash
# Slow-link benchmark: the agent's upload driver (TFrm_Progress with the agent's settings
# file, bench/link_bench_driver) on a link shaped by tc tbf (scripts/slow-link: a network
# namespace with its own sshd and FTP server), against OpenSSH's `sftp -b` put of the same
# file on the same link, in the same run.
#
# Usage: bench/link_bench.sh [BUILD_DIR] [PART...]   (as root; BUILD_DIR default: $BUILD_DIR,
#                                                       else build/dev)
#   PART  upload  SIZE_MIB by SFTP: agent and anchor; the agent's throughput at least 0.9 x
#                 the link's rate.
#         cut     the agent's SFTP upload of the same file with the server's session
#                 process killed every CUT_EVERY s: it arrives in at most 1.3 x the uncut
#                 time (the median of the upload part's agent rounds, or of rounds of its
#                 own when that part is not run).
#         cap     [Transferencia] LimiteEnvioKiBs = CAP_KIB, by SFTP and by FTP: the rate
#                 the server receives at (the piece's growth sampled every 0.2 s, from 2 s
#                 after its first bytes to its last sample before it is whole, over at
#                 least 30 s) within 10 % of the setting.
#         Default: all three.
# Optional: RATE (default 16mbit: the link), SIZE_MIB (100), RUNS (3: rounds, interleaved,
#           medians shown), CUT_EVERY (20), CAP_KIB (256), CAP_SECONDS (40: the cap part's
#           file is CAP_KIB x CAP_SECONDS KiB), AGENT_SETTINGS (default config/backup-ov.ini,
#           the shipped file; PastaPrograma becomes a scratch folder), REQUIRE_RESUME (1, the
#           upload driver resumes after a cut: an upload the cuts defeat is a missed target;
#           0: it is told "needs resumed transfers" and the cut part is skipped).
#
# Figures: wall time of each whole process (connect, login, folders, transfer, close); the
# data is random (incompressible) and each upload is compared with the source. The machine's
# load (uptime) is printed at the start and at the end. Exit status 1 when a target is
# missed or an upload is wrong, 2 on a usage error.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
ARGS=("$@")

if [[ -z ${LINK_BENCH_INSIDE:-} ]]; then
    [[ $(id -u) == 0 ]] || { echo "link_bench: run as root (scripts/slow-link)" >&2; exit 2; }
    LINK_BENCH_INSIDE=1 exec "$SOURCE/scripts/slow-link" "${RATE:-16mbit}" -- "$HERE/link_bench.sh" "${ARGS[@]}"
fi

# ---- inside the slow link -------------------------------------------------------------

BUILD=
PARTS=()
for a in "${ARGS[@]}"; do
    case $a in
    upload | cut | cap) PARTS+=("$a") ;;
    *) [[ -z $BUILD ]] || { echo "link_bench: unknown part '$a'" >&2; exit 2; }; BUILD=$a ;;
    esac
done
BUILD=$(realpath -- "${BUILD:-${BUILD_DIR:-$SOURCE/build/dev}}")
((${#PARTS[@]})) || PARTS=(upload cut cap)
has_part() { [[ " ${PARTS[*]} " == *" $1 "* ]]; }

DRIVER=$BUILD/bench/link_bench_driver
RATE=$BACKUPOV_SLOW_LINK_RATE
SIZE_MIB=${SIZE_MIB:-100}
RUNS=${RUNS:-3}
CUT_EVERY=${CUT_EVERY:-20}
CAP_KIB=${CAP_KIB:-256}
CAP_SECONDS=${CAP_SECONDS:-40}
AGENT_SETTINGS=$(realpath -- "${AGENT_SETTINGS:-$SOURCE/config/backup-ov.ini}")
REQUIRE_RESUME=${REQUIRE_RESUME:-1}
[[ -x $DRIVER ]] || { echo "link_bench: $DRIVER missing (build target link_bench_driver)" >&2; exit 2; }
for v in SIZE_MIB RUNS CUT_EVERY CAP_KIB CAP_SECONDS; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "link_bench: $v must be a whole number" >&2; exit 2; }
done

eval "$("$SOURCE/tests/harness/services" env | grep -E '^(SFTP_[A-Z0-9_]*|FTP_ROOT)=')"
SSHD_PIDFILE=$BACKUPOV_TEST_ROOT/services/sshd/sshd.pid

umask 077
WORK=$(mktemp -d /tmp/link-bench.XXXXXX)
CUTTER=
cleanup() {
    [[ -z $CUTTER ]] || kill "$CUTTER" 2>/dev/null || true
    rm -rf -- "$WORK"
}
trap cleanup EXIT

# The link's rate in bytes per second, from a tc rate in bits ("16mbit"); empty for others.
link_bytes_per_second() {
    awk -v r="$1" 'BEGIN {
        if (match(r, /^[0-9.]+/)) { n = substr(r, 1, RLENGTH); u = substr(r, RLENGTH + 1) } else exit
        m = (u == "bit") ? 1 : (u == "kbit") ? 1e3 : (u == "mbit") ? 1e6 : (u == "gbit") ? 1e9 : 0
        if (m) printf "%.0f\n", n * m / 8 }'
}
LINK_BPS=$(link_bytes_per_second "$RATE")

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
FAILED=0
verdict() { # CONDITION-HOLDS(0|1) TEXT
    if [[ $1 == 1 ]]; then printf '  %s: ok\n' "$2"; else printf '  %s: FAILED\n' "$2"; FAILED=1; fi
}

SRC=$WORK/source.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$SRC"
PROGRAM=$WORK/program
mkdir -p "$PROGRAM"
BASE=/link-bench
# The SFTP base folder exists on the server (group banco: start folder + base); FTP makes it.
mkdir -p "$SFTP_ROOT$BASE"
chmod 0777 "$SFTP_ROOT$BASE"
REMOTE_DIR_SFTP=$SFTP_ROOT$BASE/2020/03/S/E
REMOTE_DIR_FTP=$FTP_ROOT$BASE/2020/03/S/E
ANCHOR_REMOTE=$SFTP_ROOT/link-bench-anchor.bin
printf 'put %s %s\n' "$SRC" "$ANCHOR_REMOTE" >"$WORK/batch"

# Kills every per-connection process of the namespace's sshd (the listener's descendants):
# the session drops as on a cut line.
cut_sessions() {
    local listener
    listener=$(tr -cd 0-9 <"$SSHD_PIDFILE")
    ps -e -o pid=,ppid= | awk -v top="$listener" '
        { parent[$1] = $2 }
        END { do { changed = 0; for (p in parent) if (!(p in want) && (parent[p] == top || (parent[p] in want))) { want[p] = 1; changed = 1 } } while (changed)
              for (p in want) print p }' | xargs -r kill -KILL 2>/dev/null || true
}

run_anchor() { # sets T
    local t0
    t0=$EPOCHREALTIME
    sftp -q -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none \
        -i "$SFTP_KEY_ED25519" -o UserKnownHostsFile="$SFTP_KNOWN_HOSTS" \
        -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -P "$SFTP_PORT" \
        -b "$WORK/batch" "$SFTP_USER@$SFTP_HOST" >/dev/null
    T=$(calc "$EPOCHREALTIME - $t0")
    cmp -s "$SRC" "$ANCHOR_REMOTE" || { echo "link_bench: OpenSSH's upload differs" >&2; exit 1; }
    rm -f -- "$ANCHOR_REMOTE"
}

# run_agent KIND FILE [DRIVER-OPTIONS...]: sets T and ARRIVED (1 when the file arrived whole).
run_agent() {
    local kind=$1 file=$2 dir t0 rc=0
    shift 2
    dir=$REMOTE_DIR_SFTP
    [[ $kind == sftp ]] || dir=$REMOTE_DIR_FTP
    t0=$EPOCHREALTIME
    "$DRIVER" --kind "$kind" --file "$file" --name A.zip --base "$BASE" --program-dir "$PROGRAM" \
        --agent-settings "$AGENT_SETTINGS" "$@" >"$WORK/agent.out" 2>"$WORK/agent.err" || rc=$?
    T=$(calc "$EPOCHREALTIME - $t0")
    ARRIVED=0
    if [[ $rc == 0 ]]; then
        cmp -s "$file" "$dir/A.zip" || { echo "link_bench: the agent's upload differs" >&2; exit 1; }
        ARRIVED=1
    fi
    rm -f -- "$dir/A.zip" "$dir/.A.zip.enviando"
}

run_cut() { # the agent with cuts; sets T, ARRIVED and CUTS
    (
        n=0
        while sleep "$CUT_EVERY"; do
            cut_sessions
            n=$((n + 1))
            echo "$n" >"$WORK/cuts"
        done
    ) &
    CUTTER=$!
    echo 0 >"$WORK/cuts"
    run_agent sftp "$SRC"
    kill "$CUTTER" 2>/dev/null || true
    wait "$CUTTER" 2>/dev/null || true
    CUTTER=
    CUTS=$(cat "$WORK/cuts")
}

printf 'slow-link benchmark: link %s (%s bytes/s), %d MiB, %d rounds; load at start: %s\n' \
    "$RATE" "${LINK_BPS:-?}" "$SIZE_MIB" "$RUNS" "$(uptime | sed 's/.*load average: //')"
printf '  agent settings: %s\n' "$AGENT_SETTINGS"

ANCHOR_T=() AGENT_T=() CUT_T=() CUT_N=()
CUT_SKIPPED=
if has_part upload || has_part cut; then
    for ((round = 0; round < RUNS; round++)); do
        # The contenders in turn, each round starting one further along.
        order=()
        has_part upload && order+=(anchor)
        order+=(agent)
        has_part cut && [[ -z $CUT_SKIPPED ]] && order+=(cut)
        for ((k = 0; k < ${#order[@]}; k++)); do
            c=${order[$(((k + round) % ${#order[@]}))]}
            case $c in
            anchor) run_anchor; ANCHOR_T+=("$T") ;;
            agent)
                run_agent sftp "$SRC"
                [[ $ARRIVED == 1 ]] || { echo "link_bench: the agent's upload failed: $(cat "$WORK/agent.err")" >&2; exit 1; }
                AGENT_T+=("$T")
                ;;
            cut)
                run_cut
                if [[ $ARRIVED == 1 ]]; then
                    CUT_T+=("$T") CUT_N+=("$CUTS")
                elif [[ $REQUIRE_RESUME == 1 ]]; then
                    echo "link_bench: the upload with cuts failed: $(tail -n 3 "$WORK/agent.err")" >&2
                    CUT_SKIPPED=failed
                else
                    CUT_SKIPPED=skipped
                fi
                ;;
            esac
        done
    done
fi

if has_part upload; then
    A=$(printf '%s\n' "${ANCHOR_T[@]}" | median)
    G=$(printf '%s\n' "${AGENT_T[@]}" | median)
    BYTES=$((SIZE_MIB * 1048576))
    printf '  upload by SFTP, %d MiB:\n' "$SIZE_MIB"
    printf '    %-34s %9s %12s %10s\n' "" "median (s)" "MiB/s" "x link"
    for who in anchor agent; do
        if [[ $who == anchor ]]; then t=$A label="anchor (OpenSSH sftp -b put)"; else t=$G label="agent (TFrm_Progress, SFTP)"; fi
        printf '    %-34s %9.2f %12.3f %10s\n' "$label" "$t" "$(calc "$SIZE_MIB / $t")" \
            "$([[ -n $LINK_BPS ]] && calc "$BYTES / $t / $LINK_BPS" || echo -)"
    done
    printf '    all anchor rounds (s): %s\n    all agent rounds (s):  %s\n' "${ANCHOR_T[*]}" "${AGENT_T[*]}"
    printf '    ratio agent/anchor (throughput): %s\n' "$(calc "$A / $G")"
    if [[ -n $LINK_BPS ]]; then
        R=$(calc "$BYTES / $G / $LINK_BPS")
        verdict "$(awk "BEGIN { print ($R >= 0.9) }")" "agent throughput $R x the link's rate (target >= 0.9)"
    fi
fi

if has_part cut; then
    printf '  upload by SFTP with the session killed every %d s:\n' "$CUT_EVERY"
    if [[ $CUT_SKIPPED == skipped ]]; then
        echo "    the upload did not survive the cuts: needs resumed transfers (part skipped, REQUIRE_RESUME=0)"
    elif [[ $CUT_SKIPPED == failed ]]; then
        verdict 0 "the upload did not survive the cuts"
    else
        U=$(printf '%s\n' "${AGENT_T[@]}" | median)
        C=$(printf '%s\n' "${CUT_T[@]}" | median)
        printf '    uncut median %.2f s, cut median %.2f s (cuts per round: %s; rounds (s): %s)\n' \
            "$U" "$C" "${CUT_N[*]}" "${CUT_T[*]}"
        R=$(calc "$C / $U")
        verdict "$(awk "BEGIN { print ($R <= 1.3) }")" "with cuts $R x the uncut time (target <= 1.3)"
    fi
fi

# sample_sizes DIR: "seconds size" lines of the piece (or the final file) every 0.2 s
sample_sizes() {
    local dir=$1 t0=$EPOCHREALTIME s
    while :; do
        s=$(stat -c %s "$dir/.A.zip.enviando" 2>/dev/null || stat -c %s "$dir/A.zip" 2>/dev/null || echo 0)
        echo "$(calc "$EPOCHREALTIME - $t0") $s"
        sleep 0.2
    done
}

if has_part cap; then
    CAP_FILE=$WORK/cap.bin
    CAP_BYTES=$((CAP_KIB * 1024 * CAP_SECONDS))
    head -c "$CAP_BYTES" /dev/urandom >"$CAP_FILE"
    declare -A CAP_RATES=([sftp]="" [ftp]="")
    for ((round = 0; round < RUNS; round++)); do
        kinds=(sftp ftp)
        ((round % 2)) && kinds=(ftp sftp)
        for kind in "${kinds[@]}"; do
            dir=$REMOTE_DIR_SFTP
            [[ $kind == sftp ]] || dir=$REMOTE_DIR_FTP
            sample_sizes "$dir" >"$WORK/samples" &
            sampler=$!
            run_agent "$kind" "$CAP_FILE" --cap "$CAP_KIB"
            kill "$sampler" 2>/dev/null || true
            wait "$sampler" 2>/dev/null || true
            [[ $ARRIVED == 1 ]] || { echo "link_bench: the capped $kind upload failed: $(cat "$WORK/agent.err")" >&2; exit 1; }
            # "rate span": from 2 s after the first bytes to the last sample before the end
            read -r r span < <(awk -v total="$CAP_BYTES" '
                $2 > 0 && $2 < total {
                    if (first == "") first = $1
                    if (t0 == "" && $1 >= first + 2) { t0 = $1; s0 = $2 }
                    if (t0 != "") { t1 = $1; s1 = $2 }
                }
                END { if (t1 > t0) printf "%.0f %.2f\n", (s1 - s0) / (t1 - t0), t1 - t0; else print "0 0" }' "$WORK/samples")
            if awk "BEGIN { exit !($span < 30) }"; then
                echo "link_bench: the capped $kind upload was measured over ${span} s only (at least 30 needed; raise CAP_SECONDS)" >&2
                exit 1
            fi
            CAP_RATES[$kind]+="$r "
        done
    done
    printf '  cap [Transferencia] LimiteEnvioKiBs = %d (%d bytes/s), %d KiB each:\n' \
        "$CAP_KIB" $((CAP_KIB * 1024)) $((CAP_BYTES / 1024))
    for kind in sftp ftp; do
        read -r -a rates <<<"${CAP_RATES[$kind]}"
        M=$(printf '%s\n' "${rates[@]}" | median)
        R=$(calc "$M / ($CAP_KIB * 1024)")
        printf '    %-4s rounds (bytes/s): %s\n' "$kind" "${rates[*]}"
        verdict "$(awk "BEGIN { print ($R >= 0.9 && $R <= 1.1) }")" \
            "$kind: median rate $R x the cap (target 0.9 to 1.1)"
    done
fi

printf '  load at the end: %s\n' "$(uptime | sed 's/.*load average: //')"
exit "$FAILED"
