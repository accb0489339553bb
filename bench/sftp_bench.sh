#!/usr/bin/env bash
# SFTP upload benchmark: TSFTPClient::Put of one file (bench/sftp_bench_driver) against
# OpenSSH's `sftp -b` put of the same file to the same server, in the same run.
#
# Usage: bench/sftp_bench.sh [BUILD_DIR]      (default: $BUILD_DIR, else build/dev)
# Optional: SIZE_MIB (default 256), RUNS (default 3), BLOCK (the driver's WriteBufferLen;
#           default: the client's default).
#
# Server: the harness's sshd on the [Sftp] port of tests/harness/test-settings.ini. When
# one listens there it is reused (its scratch root is $BACKUPOV_TEST_ROOT, or read from
# the listener's command line); otherwise this script starts one with a scratch root of
# its own (tests/harness/services, as root) and stops it again at the end.
#
# What is measured, RUNS times each, alternating:
#   agent   sftp_bench_driver put: key (SFTP_KEY_ED25519) read into memory, public-key
#           login, host key checked against a copy of SFTP_KNOWN_HOSTS, Put of the file.
#   anchor  sftp -b with a "put" batch: key login with the same key, BatchMode, the same
#           known_hosts copy, OpenSSH's default ciphers and request pipelining.
# Both figures are the wall time of the whole process (connect, login, upload, close).
# The data is random (incompressible); each upload is compared with the source.
# Prints min and median of each, the ratio of throughputs agent/anchor (from the
# medians; target >= 0.8) and the agent's peak RSS (/usr/bin/time -v; target < 64 MiB).
# Exit status 1 when a target is missed or an upload is wrong.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
BUILD=$(realpath -- "${1:-${BUILD_DIR:-$SOURCE/build/dev}}")
DRIVER=$BUILD/bench/sftp_bench_driver
SERVICES=$SOURCE/tests/harness/services
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
BLOCK=${BLOCK:-}
export BACKUPOV_TEST_SETTINGS=${BACKUPOV_TEST_SETTINGS:-$SOURCE/tests/harness/test-settings.ini}

die() {
    echo "sftp_bench: $*" >&2
    exit 2
}

[[ -x $DRIVER ]] || die "$DRIVER missing (build target sftp_bench_driver)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time missing (apt-get install time)"
command -v sftp >/dev/null || die "sftp missing (openssh-client)"
[[ $RUNS =~ ^[1-9][0-9]*$ && $SIZE_MIB =~ ^[1-9][0-9]*$ ]] || die "RUNS and SIZE_MIB must be whole numbers"

PORT=$(awk -F= '/^\[Sftp\]/{s=1; next} /^\[/{s=0} s && $1 ~ /^Porta/ {gsub(/[ \r]/, "", $2); print $2}' \
    "$BACKUPOV_TEST_SETTINGS")
[[ $PORT =~ ^[0-9]+$ ]] || die "no [Sftp] Porta in $BACKUPOV_TEST_SETTINGS"

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/sftp-bench.XXXXXX")
OWN_ROOT=
REMOTE_FILES=()
cleanup() {
    local f
    for f in "${REMOTE_FILES[@]}"; do
        rm -f -- "$f"
    done
    if [[ -n $OWN_ROOT ]]; then
        BACKUPOV_TEST_ROOT=$OWN_ROOT "$SERVICES" stop sshd >/dev/null || true
        rm -rf -- "$OWN_ROOT"
    fi
    rm -rf -- "$WORK"
}
trap cleanup EXIT

# The server: reuse the one on the port, or start one of our own.
listener=$(ss -Htlnp "sport = :$PORT" 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2 || true)
if [[ -n $listener ]]; then
    if [[ -z ${BACKUPOV_TEST_ROOT:-} ]]; then
        # sshd writes its process title over its arguments: "sshd: /usr/sbin/sshd -D -f FILE ..."
        config=$(tr '\0' ' ' <"/proc/$listener/cmdline" | grep -o -- '-f [^ ]*/services/sshd/sshd_config' |
            head -1 | cut -c4- || true)
        [[ $config == */services/sshd/sshd_config ]] ||
            die "port $PORT is taken by pid $listener, which is not a harness sshd; set BACKUPOV_TEST_ROOT"
        export BACKUPOV_TEST_ROOT=${config%/services/sshd/sshd_config}
    fi
    echo "sftp_bench: reusing the sshd on port $PORT (scratch root $BACKUPOV_TEST_ROOT)"
else
    [[ $(id -u) == 0 ]] || die "no sshd on port $PORT, and starting one needs root"
    OWN_ROOT=$(mktemp -d /tmp/sftp-bench-root.XXXXXX)
    chmod 0755 "$OWN_ROOT"
    export BACKUPOV_TEST_ROOT=$OWN_ROOT
    "$SERVICES" start sshd >/dev/null
    echo "sftp_bench: started an sshd of its own on port $PORT (scratch root $OWN_ROOT)"
fi
eval "$("$SERVICES" env | grep -E '^(SFTP_[A-Z0-9_]*)=')"

SOURCE_FILE=$WORK/source.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$SOURCE_FILE"
KNOWN=$WORK/known_hosts
cp -- "$SFTP_KNOWN_HOSTS" "$KNOWN"
REMOTE_AGENT=$SFTP_ROOT/sftp-bench-agent-$$.bin
REMOTE_ANCHOR=$SFTP_ROOT/sftp-bench-anchor-$$.bin
REMOTE_FILES=("$REMOTE_AGENT" "$REMOTE_ANCHOR")
printf 'put %s %s\n' "$SOURCE_FILE" "$REMOTE_ANCHOR" >"$WORK/batch"

now() { date +%s.%N; }
peak_kib() { awk -F': *' '/Maximum resident set size/ {print $2}' "$1"; }

run_agent() {
    local t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time-agent.txt" \
        "$DRIVER" put --host "$SFTP_HOST" --port "$SFTP_PORT" --user "$SFTP_USER" \
        --key "$SFTP_KEY_ED25519" --known-hosts "$KNOWN" --file "$SOURCE_FILE" \
        --remote "$REMOTE_AGENT" ${BLOCK:+--block "$BLOCK"} >"$WORK/agent.out"
    t1=$(now)
    cmp -s "$SOURCE_FILE" "$REMOTE_AGENT" || { echo "sftp_bench: the agent's upload differs" >&2; exit 1; }
    rm -f -- "$REMOTE_AGENT"
    AGENT_TIMES+=("$(echo "$t1 - $t0" | bc -l)")
    AGENT_PEAK=$(( $(peak_kib "$WORK/time-agent.txt") > AGENT_PEAK ? $(peak_kib "$WORK/time-agent.txt") : AGENT_PEAK ))
}

run_anchor() {
    local t0 t1
    t0=$(now)
    sftp -q -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none \
        -i "$SFTP_KEY_ED25519" -o UserKnownHostsFile="$KNOWN" -o GlobalKnownHostsFile=/dev/null \
        -o StrictHostKeyChecking=yes -P "$SFTP_PORT" -b "$WORK/batch" \
        "$SFTP_USER@$SFTP_HOST" >/dev/null
    t1=$(now)
    cmp -s "$SOURCE_FILE" "$REMOTE_ANCHOR" || { echo "sftp_bench: OpenSSH's upload differs" >&2; exit 1; }
    rm -f -- "$REMOTE_ANCHOR"
    ANCHOR_TIMES+=("$(echo "$t1 - $t0" | bc -l)")
}

AGENT_TIMES=()
ANCHOR_TIMES=()
AGENT_PEAK=0
for ((i = 1; i <= RUNS; i++)); do
    if ((i % 2)); then
        run_anchor
        run_agent
    else
        run_agent
        run_anchor
    fi
done

stat_of() { # min|median of the arguments
    local what=$1
    shift
    printf '%s\n' "$@" | sort -g | awk -v w="$what" '{ v[NR] = $1 }
        END { if (w == "min") print v[1]; else if (NR % 2) print v[(NR + 1) / 2];
              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

AGENT_MIN=$(stat_of min "${AGENT_TIMES[@]}")
AGENT_MED=$(stat_of median "${AGENT_TIMES[@]}")
ANCHOR_MIN=$(stat_of min "${ANCHOR_TIMES[@]}")
ANCHOR_MED=$(stat_of median "${ANCHOR_TIMES[@]}")
RATIO=$(echo "$ANCHOR_MED / $AGENT_MED" | bc -l)
METHODS=$(sed -n 's/.*methods=\(.*\)$/\1/p' "$WORK/agent.out" | tr '_' ' ')
LIMIT_KIB=$((64 * 1024))

printf 'sftp upload benchmark: %d MiB of random data, %d runs each, to %s:%s\n' \
    "$SIZE_MIB" "$RUNS" "$SFTP_HOST" "$SFTP_PORT"
printf '  agent methods: %s\n' "$METHODS"
printf '  %-28s %9s %9s %12s\n' "" "min (s)" "median (s)" "MiB/s (med)"
printf '  %-28s %9.3f %9.3f %12.1f\n' "agent (TSFTPClient::Put)" "$AGENT_MIN" "$AGENT_MED" \
    "$(echo "$SIZE_MIB / $AGENT_MED" | bc -l)"
printf '  %-28s %9.3f %9.3f %12.1f\n' "anchor (OpenSSH sftp put)" "$ANCHOR_MIN" "$ANCHOR_MED" \
    "$(echo "$SIZE_MIB / $ANCHOR_MED" | bc -l)"
printf '  all agent runs (s):  %s\n' "${AGENT_TIMES[*]}"
printf '  all anchor runs (s): %s\n' "${ANCHOR_TIMES[*]}"
status=0
if (($(echo "$RATIO >= 0.8" | bc -l))); then
    printf '  throughput ratio agent/OpenSSH: %.2f (target >= 0.8): ok\n' "$RATIO"
else
    printf '  throughput ratio agent/OpenSSH: %.2f (target >= 0.8): FAILED\n' "$RATIO"
    status=1
fi
if ((AGENT_PEAK < LIMIT_KIB)); then
    printf '  agent peak RSS: %d KiB (target < %d KiB): ok\n' "$AGENT_PEAK" "$LIMIT_KIB"
else
    printf '  agent peak RSS: %d KiB (target < %d KiB): FAILED\n' "$AGENT_PEAK" "$LIMIT_KIB"
    status=1
fi
exit $status
