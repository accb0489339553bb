#!/usr/bin/env bash
# Download benchmark: DownloadArquivo::BaixaArquivo of one file from the application-server
# simulator (tools/appserver-sim), against curl fetching the same blocks from the same
# simulator in the same run.
#
# Usage: bench/download_bench.sh [BUILD_DIR]      (default: $BUILD_DIR, else /tmp/bd)
# Optional: SIZE_MIB (default 32), BLOCK_SIZE (default 65536, the simulator's default),
# RUNS (default 3: each side runs that many times, the sides alternating; medians).
#
# What is measured (both sides make the same calls to the same simulator, in the same order:
# "ultimoAcesso" for the synchronised clock, "PropertsFile" for the block count,
# "ultimoAcesso" again for block 1's stamp, then GetFile 1..B+1, the last finding the end;
# neither logs in, since these calls need only the client's credentials)
#   agent   download_bench_driver baixa: PropertsFile, then BaixaArquivo: each call of the
#           agent's client on a connection of its own, then the blocks over connections
#           kept open, block n+1 asked for as soon as the head of block n's reply is in
#           (two requests under way at most, so two connections), each block's hex decoded
#           and written to the temporary file in order (one write each); the file flushed
#           to disk (fsync) at the end.
#   anchor  curl -K with the same credentials and passwords made the same way: the same
#           calls over one connection kept open (curl's own way with a list of URLs), one
#           request at a time, the bodies to /dev/null. That is the transport a real client
#           must do, without keeping anything, so the ratio is the agent's whole overhead
#           on top (process start, decoding, writing, the fsync that keeps the file safe).
#           The goal is a ratio of at most 1.0.
#   anchor (bodies kept)  the same with the bodies written as they arrive to a file on the
#           same file system (curl cannot decode them, so it writes the hex: twice the
#           bytes, never flushed to disk); for reference.
#   anchor (new connections)  the same with "Connection: close": a new connection per
#           request, as the agent made them before it kept its connection; for reference.
# Connections: the simulator's record of each run (distinct client ports) is printed for
# both sides.
# Figures: wall time of each process (date, nanoseconds) and peak memory (/usr/bin/time -v,
# "Maximum resident set size"). The memory check: blocks stream to disk, so the agent's
# peak for the whole file exceeds its peak for a file of one block (the process, its
# libraries and one block: the constant) by at most two block replies (the block being
# written and the one arriving, each 2 x BLOCK_SIZE hex digits) plus 1 MiB of allocator
# slack, whatever the file's size. Exit status 1 when the check fails or a download is
# wrong; the time ratio is reported, not checked (the machine may be shared).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
BUILD=$(realpath -- "${1:-${BUILD_DIR:-/tmp/bd}}")
DRIVER=$BUILD/bench/download_bench_driver
SIMULATOR=$SOURCE/tools/appserver-sim/appserver_sim.py
SIZE_MIB=${SIZE_MIB:-32}
BLOCK_SIZE=${BLOCK_SIZE:-65536}

[[ -x $DRIVER ]] || { echo "download_bench: $DRIVER missing (build target download_bench_driver)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "download_bench: /usr/bin/time missing (apt-get install time)" >&2; exit 2; }
command -v curl >/dev/null || { echo "download_bench: curl missing" >&2; exit 2; }

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")
SIM_PID=
cleanup() {
    if [[ -n $SIM_PID ]]; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    rm -rf -- "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/files/bench"
SOURCE_FILE=$WORK/files/bench/grande.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$SOURCE_FILE"
SIZE=$(stat -c %s "$SOURCE_FILE")
SERVER_PATH='\bench\grande.bin'
# The constant of the memory check: a file of one block.
ONE_FILE=$WORK/files/bench/um-bloco.bin
head -c "$BLOCK_SIZE" /dev/urandom >"$ONE_FILE"
ONE_PATH='\bench\um-bloco.bin'
RUNS=${RUNS:-3}

# A salt of this run only; the configuration file is 0600 (umask) and read by both sides.
SALT=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
cat >"$WORK/config.json" <<JSON
{"salt": "$SALT", "clock_user": "RELOGIO-BENCH", "files_root": "$WORK/files",
 "block_size": $BLOCK_SIZE}
JSON

/usr/bin/python3 "$SIMULATOR" --config "$WORK/config.json" --port 0 \
    --port-file "$WORK/port" --quiet >/dev/null &
SIM_PID=$!
for _ in $(seq 1 300); do
    [[ -s $WORK/port ]] && break
    kill -0 "$SIM_PID" 2>/dev/null || { echo "download_bench: the simulator ended" >&2; exit 2; }
    sleep 0.05
done
[[ -s $WORK/port ]] || { echo "download_bench: the simulator wrote no port" >&2; exit 2; }
PORT=$(<"$WORK/port")

now() { date +%s.%N; }
peak_kib() { awk -F': *' '/Maximum resident set size/ {print $2}' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -n | tail -n 1; }

# The simulator's record of calls: cleared before a run; after it, the number of calls and
# of connections (distinct client ports) they came over, as "CALLS CONNECTIONS".
# CPU seconds the simulator has used so far (user + system).
sim_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$SIM_PID/stat"; }

calls_clear() { curl -s --noproxy '*' -X DELETE "http://127.0.0.1:$PORT/_control/calls" >/dev/null; }
calls_connections() {
    curl -s --noproxy '*' "http://127.0.0.1:$PORT/_control/calls" |
        /usr/bin/python3 -c 'import json, sys; c = json.load(sys.stdin); print(len(c), len({x["peer_port"] for x in c}))'
}

# agent PATH SOURCE: one download by the agent; appends wall time, BaixaArquivo's own time
# and peak RSS to $WORK/agent.{wall,inner,rss} (or $WORK/one.rss for the one-block file).
agent() {
    local path=$1 source=$2 kind=$3 t0 t1 c0
    rm -f -- "$WORK/baixado.bin_"
    calls_clear
    c0=$(sim_cpu)
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time-agent.txt" \
        "$DRIVER" baixa --config "$WORK/config.json" --port "$PORT" --path "$path" \
        --out "$WORK/baixado.bin_" >"$WORK/agent.out"
    t1=$(now)
    echo "$(sim_cpu) - $c0" | bc -l >>"$WORK/$kind.simcpu"
    cmp -s "$source" "$WORK/baixado.bin_" || { echo "download_bench: the downloaded file differs" >&2; exit 1; }
    peak_kib "$WORK/time-agent.txt" >>"$WORK/$kind.rss"
    calls_connections >>"$WORK/$kind.conn"
    if [[ $kind == agent ]]; then
        echo "$t1 - $t0" | bc -l >>"$WORK/agent.wall"
        sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/agent.out" >>"$WORK/agent.inner"
        BLOCKS=$(sed -n 's/.*blocks=\([0-9]*\).*/\1/p' "$WORK/agent.out")
    fi
}

# anchor NAME: curl over the request list $WORK/NAME.curl; wall time and peak RSS appended.
# The request list (with the request passwords, stamped now: block 1's stamp must not be
# older than the client's last access) goes to a 0600 file only.
anchor() {
    local t0 t1 c0 extra=() out=/dev/null
    [[ $1 == close ]] && extra=(--new-connections)
    [[ $1 == kept ]] && out=$WORK/anchor.out
    "$DRIVER" curl-config --config "$WORK/config.json" --port "$PORT" --path "$SERVER_PATH" \
        --blocks "$BLOCKS" "${extra[@]}" >"$WORK/$1.curl"
    rm -f -- "$WORK/anchor.out"
    calls_clear
    c0=$(sim_cpu)
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time-curl.txt" curl -K "$WORK/$1.curl" >"$out"
    t1=$(now)
    echo "$(sim_cpu) - $c0" | bc -l >>"$WORK/$1.simcpu"
    calls_connections >>"$WORK/$1.conn"
    rm -f -- "$WORK/anchor.out"
    echo "$t1 - $t0" | bc -l >>"$WORK/$1.wall"
    peak_kib "$WORK/time-curl.txt" >>"$WORK/$1.rss"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
agent "$ONE_PATH" "$ONE_FILE" one
agent "$SERVER_PATH" "$SOURCE_FILE" agent
anchor keepalive
anchor kept
anchor close
for _ in $(seq 2 "$RUNS"); do
    anchor keepalive
    agent "$SERVER_PATH" "$SOURCE_FILE" agent
    anchor kept
    anchor close
done

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
AGENT_S=$(median <"$WORK/agent.wall")
INNER=$(median <"$WORK/agent.inner")
CURL_S=$(median <"$WORK/keepalive.wall")
CLOSE_S=$(median <"$WORK/close.wall")
KEPT_S=$(median <"$WORK/kept.wall")
AGENT_KIB=$(largest <"$WORK/agent.rss")
ONE_KIB=$(largest <"$WORK/one.rss")
CURL_KIB=$(largest <"$WORK/keepalive.rss")
REPLY=$((2 * BLOCK_SIZE + 15))
LIMIT_KIB=$((ONE_KIB + (2 * REPLY + 1048576) / 1024))

read -r AGENT_CALLS AGENT_CONN < <(tail -n 1 "$WORK/agent.conn")
read -r CURL_CALLS CURL_CONN < <(tail -n 1 "$WORK/keepalive.conn")
read -r CLOSE_CALLS CLOSE_CONN < <(tail -n 1 "$WORK/close.conn")
printf 'download benchmark: %d MiB in %d blocks of %d bytes, median of %d runs\n' \
    "$SIZE_MIB" "$BLOCKS" "$BLOCK_SIZE" "$RUNS"
printf '  load average (1, 5, 15 min): %s before, %s after\n' "$LOAD_BEFORE" "$LOAD_AFTER"
printf '  calls (connections): agent %d (%d), curl %d (%d), curl with a connection per request %d (%d)\n' \
    "$AGENT_CALLS" "$AGENT_CONN" "$CURL_CALLS" "$CURL_CONN" "$CLOSE_CALLS" "$CLOSE_CONN"
printf '  %-40s %9s %14s\n' "" "wall (s)" "peak RSS (KiB)"
printf '  %-40s %9.3f %14d\n' "agent (BaixaArquivo, whole process)" "$AGENT_S" "$AGENT_KIB"
printf '  %-40s %9.3f %14s\n' "agent (BaixaArquivo alone)" "$INNER" "-"
printf '  %-40s %9s %14d\n' "agent, a file of one block" "-" "$ONE_KIB"
printf '  %-40s %9.3f %14d\n' "anchor (curl, one connection)" "$CURL_S" "$CURL_KIB"
printf '  %-40s %9.3f %14s\n' "anchor (curl, bodies kept in a file)" "$KEPT_S" "-"
printf '  %-40s %9.3f %14s\n' "anchor (curl, a connection per request)" "$CLOSE_S" "-"
printf '  simulator CPU during a run (median): agent %.3f s, curl %.3f s (the server side of the wall time)\n' \
    "$(median <"$WORK/agent.simcpu")" "$(median <"$WORK/keepalive.simcpu")"
printf '  time ratio agent/curl: %.2f (BaixaArquivo alone: %.2f; goal <= 1.0)\n' \
    "$(echo "$AGENT_S / $CURL_S" | bc -l)" "$(echo "$INNER / $CURL_S" | bc -l)"
printf '  against curl keeping the bodies: %.2f\n' "$(echo "$AGENT_S / $KEPT_S" | bc -l)"
printf '  against curl with a connection per request: %.2f\n' "$(echo "$AGENT_S / $CLOSE_S" | bc -l)"
printf '  agent throughput: %.1f MiB/s; curl: %.1f MiB/s\n' \
    "$(echo "$SIZE_MIB / $INNER" | bc -l)" "$(echo "$SIZE_MIB / $CURL_S" | bc -l)"
if ((AGENT_KIB <= LIMIT_KIB)); then
    printf '  memory check: %d KiB <= %d KiB (one-block run + 2 replies + 1 MiB): ok\n' "$AGENT_KIB" "$LIMIT_KIB"
else
    printf '  memory check: %d KiB > %d KiB (one-block run + 2 replies + 1 MiB): FAILED\n' "$AGENT_KIB" "$LIMIT_KIB"
    exit 1
fi
