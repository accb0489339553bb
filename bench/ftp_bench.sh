#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and upload_* are called indirectly (trap, timed)
# FTP upload benchmark: the agent's FTP client (ClienteFtp::Put, through ftp_bench_driver)
# against `curl -T`, both uploading the same file to the harness FTP server in the same run.
#
# Usage: bench/ftp_bench.sh [BUILD_DIR]      (default: $BUILD_DIR, else build/bench)
# Needs the harness FTP server running (tests/harness/services start ftp) with
# BACKUPOV_TEST_ROOT set to its scratch root; it is used and left running.
# Optional environment:
#   SIZE_MIB    size of the uploaded file (default 256)
#   RUNS        uploads per side (default 3)
#   FTP_ACTIVE  1: both sides in active mode (default passive, EPSV)
#   BACKUPOV_TEST_SETTINGS  the harness settings (default tests/harness/test-settings.ini)
#
# What is measured (each run: one curl upload and one agent upload, the order alternating
# from run to run; before each upload its target is removed and the disk synced)
#   agent   ftp_bench_driver put: login, CWD into the bench folder, Put (STOR of the file
#           read in pieces), QUIT; the whole process, timed with date (nanoseconds).
#   anchor  curl -T FILE ftp://HOST:PORT/FOLDER/curl.bin with the harness netrc (the
#           credentials never appear on a command line): the same login, the same STOR.
# Both uploads land in a folder of this run below the server's root and are compared
# with the source (cmp) after every run. Figures: min and median wall time of each side,
# throughput (MiB/s) from the median, the ratio agent/curl of the median throughputs
# (target >= 0.9), and the agent's peak resident memory (/usr/bin/time -v, "Maximum
# resident set size"; target < 64 MiB: the file streams, it is never held whole).
# Exit status 1 when an upload is wrong or a target is missed; 2 when the set-up fails.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
BUILD=$(realpath -- "${1:-${BUILD_DIR:-$SOURCE/build/bench}}")
DRIVER=$BUILD/bench/ftp_bench_driver
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
RSS_LIMIT_KIB=$((64 * 1024))
MIN_RATIO=0.9

die() { echo "ftp_bench: $*" >&2; exit 2; }
[[ -x $DRIVER ]] || die "$DRIVER missing (build target ftp_bench_driver)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time missing (apt-get install time)"
command -v curl >/dev/null || die "curl missing"
[[ -n ${BACKUPOV_TEST_ROOT:-} ]] || die "set BACKUPOV_TEST_ROOT to the scratch root of the running harness FTP server"
export BACKUPOV_TEST_SETTINGS=${BACKUPOV_TEST_SETTINGS:-$SOURCE/tests/harness/test-settings.ini}

# The harness's view of the FTP server: plain NAME=VALUE lines, read without eval.
FTP_HOST='' FTP_PORT='' FTP_ROOT='' FTP_NETRC=''
while IFS='=' read -r nome valor; do
    case $nome in
    FTP_HOST | FTP_PORT | FTP_ROOT | FTP_NETRC) printf -v "$nome" '%s' "$valor" ;;
    esac
done < <("$SOURCE/tests/harness/services" env)
[[ -n $FTP_HOST && -n $FTP_PORT && -d $FTP_ROOT && -r $FTP_NETRC ]] ||
    die "harness FTP settings incomplete (is the ftp service prepared? tests/harness/services start ftp)"

MODE_CURL=()
MODE_AGENT=()
MODE_NAME=passive
if [[ ${FTP_ACTIVE:-0} == 1 ]]; then
    MODE_CURL=(--ftp-port -)
    MODE_AGENT=(--active)
    MODE_NAME=active
fi

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ftp-bench.XXXXXX")
REMOTE_DIR=ftp-bench-$$-$RANDOM
cleanup() {
    rm -rf -- "$WORK" "${FTP_ROOT:?}/$REMOTE_DIR"
}
trap cleanup EXIT
mkdir -m 0755 "$FTP_ROOT/$REMOTE_DIR"

SOURCE_FILE=$WORK/upload.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$SOURCE_FILE"
URL_BASE="ftp://$FTP_HOST:$FTP_PORT/$REMOTE_DIR"

CURL=(curl -sS --noproxy '*' --netrc-file "$FTP_NETRC" --connect-timeout 15 "${MODE_CURL[@]}")
timeout 30 "${CURL[@]}" -o /dev/null "$URL_BASE/" ||
    die "the FTP server at $FTP_HOST:$FTP_PORT does not answer"

now() { date +%s.%N; }
peak_kib() { awk -F': *' '/Maximum resident set size/ {print $2}' "$1"; }
stats() { # min median of the numbers given
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.3f\n", v[1], m }'
}

upload_curl() {
    /usr/bin/time -v -o "$WORK/time-curl.txt" "${CURL[@]}" -T "$SOURCE_FILE" "$URL_BASE/curl.bin" ||
        die "curl upload failed"
}
upload_agent() {
    /usr/bin/time -v -o "$WORK/time-agent.txt" "$DRIVER" put --host "$FTP_HOST" \
        --port "$FTP_PORT" --netrc "$FTP_NETRC" --file "$SOURCE_FILE" --remote agent.bin \
        --dir "/$REMOTE_DIR" "${MODE_AGENT[@]}" >"$WORK/agent.out" || {
        echo "ftp_bench: run $run: the agent's upload failed" >&2
        exit 1
    }
}
# One timed upload of SIDE (curl or agent) into an empty place, after the previous
# upload's data has reached the disk (so neither side pays for the other's write-back);
# its wall time goes to ELAPSED.
ELAPSED=
timed() {
    rm -f -- "$FTP_ROOT/$REMOTE_DIR/$1.bin"
    sync
    local t0 t1
    t0=$(now)
    "upload_$1"
    t1=$(now)
    ELAPSED=$(echo "$t1 - $t0" | bc -l)
}

CURL_S=() AGENT_S=() AGENT_INNER=() AGENT_KIB=() CURL_KIB=()
status=0
for run in $(seq 1 "$RUNS"); do
    # Alternating order: odd runs start with curl, even runs with the agent.
    if ((run % 2)); then
        timed curl && CURL_S+=("$ELAPSED")
        timed agent && AGENT_S+=("$ELAPSED")
    else
        timed agent && AGENT_S+=("$ELAPSED")
        timed curl && CURL_S+=("$ELAPSED")
    fi
    for side in curl agent; do
        cmp -s "$SOURCE_FILE" "$FTP_ROOT/$REMOTE_DIR/$side.bin" || {
            echo "ftp_bench: run $run: $side.bin differs from the source" >&2
            status=1
        }
    done
    AGENT_INNER+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/agent.out")")
    CURL_KIB+=("$(peak_kib "$WORK/time-curl.txt")")
    AGENT_KIB+=("$(peak_kib "$WORK/time-agent.txt")")
    printf '  run %d: curl %.3f s, agent %.3f s (Put alone %.3f s), agent peak RSS %d KiB\n' \
        "$run" "${CURL_S[-1]}" "${AGENT_S[-1]}" "${AGENT_INNER[-1]}" "${AGENT_KIB[-1]}"
done

read -r CURL_MIN CURL_MED <<<"$(stats "${CURL_S[@]}")"
read -r AGENT_MIN AGENT_MED <<<"$(stats "${AGENT_S[@]}")"
read -r INNER_MIN INNER_MED <<<"$(stats "${AGENT_INNER[@]}")"
AGENT_PEAK=$(printf '%s\n' "${AGENT_KIB[@]}" | sort -n | tail -1)
CURL_PEAK=$(printf '%s\n' "${CURL_KIB[@]}" | sort -n | tail -1)
CURL_TPUT=$(echo "$SIZE_MIB / $CURL_MED" | bc -l)
AGENT_TPUT=$(echo "$SIZE_MIB / $AGENT_MED" | bc -l)
RATIO=$(echo "$AGENT_TPUT / $CURL_TPUT" | bc -l)

printf 'ftp upload benchmark: %d MiB, %d runs each, %s mode, server %s:%s (harness pyftpdlib)\n' \
    "$SIZE_MIB" "$RUNS" "$MODE_NAME" "$FTP_HOST" "$FTP_PORT"
printf '  %-32s %9s %11s %14s %16s\n' "" "min (s)" "median (s)" "median MiB/s" "peak RSS (KiB)"
printf '  %-32s %9.3f %11.3f %14.1f %16d\n' "agent (ftp_bench_driver, process)" \
    "$AGENT_MIN" "$AGENT_MED" "$AGENT_TPUT" "$AGENT_PEAK"
printf '  %-32s %9.3f %11.3f %14.1f %16s\n' "agent (Put alone)" "$INNER_MIN" "$INNER_MED" \
    "$(echo "$SIZE_MIB / $INNER_MED" | bc -l)" "-"
printf '  %-32s %9.3f %11.3f %14.1f %16d\n' "anchor (curl -T, process)" "$CURL_MIN" "$CURL_MED" \
    "$CURL_TPUT" "$CURL_PEAK"
if (($(echo "$RATIO >= $MIN_RATIO" | bc -l))); then
    printf '  throughput ratio agent/curl (medians): %.3f >= %s: ok\n' "$RATIO" "$MIN_RATIO"
else
    printf '  throughput ratio agent/curl (medians): %.3f < %s: FAILED\n' "$RATIO" "$MIN_RATIO"
    status=1
fi
if ((AGENT_PEAK < RSS_LIMIT_KIB)); then
    printf '  agent peak RSS: %d KiB < %d KiB: ok\n' "$AGENT_PEAK" "$RSS_LIMIT_KIB"
else
    printf '  agent peak RSS: %d KiB >= %d KiB: FAILED\n' "$AGENT_PEAK" "$RSS_LIMIT_KIB"
    status=1
fi
exit $status
