#!/usr/bin/env bash
# Idle benchmark: the agent at rest in the notification area against the headless agent at
# rest, in one run, on the same sandbox: how often each wakes up and how much memory it
# holds. The headless agent is the anchor.
#
# Usage: bench/tray_idle_bench.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  default: $BUILD_DIR, else build/bench (a new folder is configured with
#              BACKUPOV_BUILD_GUI=ON; one that exists is only built)
#   SECONDS    the window each agent is watched at rest (default 60; 300 for the figure
#              worth quoting)
# Optional environment:
#   BENCH_SETTLE        seconds after the agent reached the tray state before the window
#                       opens (default 5)
#   BACKUPOV_TEST_ROOT  scratch root of a Firebird server of tests/harness that already
#                       runs; it is used and left running. Without one, the benchmark
#                       starts its own below the work folder and stops it at the end.
#   BACKUPOV_TEST_SETTINGS  the harness settings (default tests/harness/test-settings.ini)
# Runs as root (the harness servers do). Needs xvfb-run, trayer, isql-fb and python3.
#
# What is measured, for each agent in turn (headless first, then the tray):
#   the agent runs in its sandbox (the configuration database with two systems, the
#   application-server simulator, no central database: the start-up logs that it cannot
#   reach it, the same for both); the tray agent on a virtual X server (Xvfb) with a real
#   tray host (trayer), the headless one with --headless.
#   wake-ups  voluntary_ctxt_switches + nonvoluntary_ctxt_switches of /proc/PID/status
#             (the main thread, where the event loop runs) at the start and at the end of
#             the window, per minute; the same summed over /proc/PID/task/*/status (every
#             thread) beside it.
#   memory    VmRSS at the end of the window.
# Figures: each agent's wake-ups per minute (main thread, all threads) and RSS in MiB, and
# the ratios tray / headless.
# Exit status: 0 done, 1 a step failed, 2 missing prerequisites.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
BUILD=$(realpath -m -- "${1:-${BUILD_DIR:-$SOURCE/build/bench}}")
WINDOW=${2:-60}
SETTLE=${BENCH_SETTLE:-5}
AGENT=$BUILD/src/backup-ov
TEKAL=$BUILD/tools/tekal-double/libTekalBKP.so
SERVICES=$SOURCE/tests/harness/services
SIMULATOR=$SOURCE/tools/appserver-sim/appserver_sim.py
SETTINGS=$(realpath -m -- "${BACKUPOV_TEST_SETTINGS:-$SOURCE/tests/harness/test-settings.ini}")
export LC_ALL=C.UTF-8

say() { echo "tray_idle_bench: $*"; }
die() {
    echo "tray_idle_bench: $*" >&2
    exit 1
}
need() {
    echo "tray_idle_bench: $*" >&2
    exit 2
}

[[ $WINDOW =~ ^[0-9]+$ && $WINDOW -ge 5 ]] || need "SECONDS must be a whole number, at least 5"
[[ $SETTLE =~ ^[0-9]+$ ]] || need "BENCH_SETTLE must be a whole number of seconds"
[[ $(id -u) == 0 ]] || need "must run as root (the harness servers run as root)"
for tool in xvfb-run trayer isql-fb python3 cmake ninja; do
    command -v "$tool" >/dev/null || need "$tool missing (scripts/deps installs it)"
done
[[ -r $SETTINGS ]] || need "cannot read the harness settings $SETTINGS"

# ini_get FILE SECTION KEY: a value of an INI file (section and key case-insensitive).
ini_get() {
    awk -v s="$2" -v k="$3" '
        BEGIN { s = tolower(s); k = tolower(k); found = 0 }
        { sub(/\r$/, "") }
        /^[ \t]*[;#]/ { next }
        /^[ \t]*\[.*\][ \t]*$/ {
            cur = $0; sub(/^[ \t]*\[[ \t]*/, "", cur); sub(/[ \t]*\][ \t]*$/, "", cur)
            cur = tolower(cur); next
        }
        cur == s {
            i = index($0, "="); if (i == 0) next
            key = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", key)
            if (tolower(key) == k) {
                val = substr($0, i + 1); gsub(/^[ \t]+|[ \t]+$/, "", val)
                print val; found = 1; exit
            }
        }
        END { exit found ? 0 : 1 }' "$1" || die "$1: missing [$2] $3"
}

FB_HOST=$(ini_get "$SETTINGS" Firebird Host)
FB_PORT=$(ini_get "$SETTINGS" Firebird Porta)
SERVER=$FB_HOST/$FB_PORT
ISC_USER=$(ini_get "$SETTINGS" Firebird Usuario)
ISC_PASSWORD=$(ini_get "$SETTINGS" Firebird Senha)
export ISC_USER ISC_PASSWORD
unset FIREBIRD FIREBIRD_LOCK FIREBIRD_TMP

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tray-idle-bench.XXXXXX")
SANDBOX=$WORK/sandbox
LOGS=$WORK/logs
INI=$SANDBOX/backup-ov.ini
CONFIG_DB=$SERVER:$SANDBOX/dados/CONFIG.FDB
OWN_SERVER=0
SIM_PID=
RUN_PID=
mkdir -p "$LOGS"

show_log() {
    [[ -s $2 ]] || return 0
    echo "----- $1 ($2), last lines -----" >&2
    tail -n "${3:-40}" "$2" >&2 || true
}

# stop_agent: the agent under way (its process id in $WORK/agent.pid), TERM then KILL, and
# the wrapper that started it.
stop_agent() {
    local apid
    apid=$(cat "$WORK/agent.pid" 2>/dev/null || true)
    if [[ -n $apid ]] && kill -0 "$apid" 2>/dev/null; then
        kill -TERM "$apid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$apid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$apid" 2>/dev/null || true
    fi
    if [[ -n $RUN_PID ]]; then
        wait "$RUN_PID" 2>/dev/null || true
        RUN_PID=
    fi
    rm -f -- "$WORK/agent.pid"
}

cleanup() {
    local rc=$?
    stop_agent
    if [[ -n $SIM_PID ]]; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    if ((OWN_SERVER)); then
        BACKUPOV_TEST_ROOT=$WORK/services "$SERVICES" stop firebird >/dev/null 2>&1 || true
    fi
    rm -rf -- "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "building the agent in $BUILD"
# A build folder that exists keeps its own options (it may be a test build).
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBACKUPOV_BUILD_GUI=ON -DBACKUPOV_BUILD_TESTS=OFF >"$LOGS/build.log" 2>&1 || {
        show_log "configure" "$LOGS/build.log"
        die "the build could not be configured"
    }
fi
if ! cmake --build "$BUILD" -j 2 --target backup-ov tekal_double_0 >>"$LOGS/build.log" 2>&1; then
    show_log "build" "$LOGS/build.log"
    die "the build failed"
fi

if [[ -n ${BACKUPOV_TEST_ROOT:-} ]] && "$SERVICES" status firebird >"$LOGS/server.log" 2>&1; then
    say "using the running Firebird server of BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT on $SERVER"
else
    export BACKUPOV_TEST_ROOT=$WORK/services
    export BACKUPOV_TEST_SETTINGS=$SETTINGS
    say "starting a Firebird server on $SERVER (BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT)"
    OWN_SERVER=1
    "$SERVICES" start firebird >"$LOGS/server.log" 2>&1 || {
        cat "$LOGS/server.log" >&2
        die "the Firebird server did not start"
    }
fi

# --- the sandbox (as bench/backup_bench.sh makes it, without databases to back up) --------

mkdir -p "$SANDBOX"/{programa,dados,run,xdg,simulador,repositorio} \
    "$SANDBOX/programfiles/Orvane/ServidorApl" "$SANDBOX/programfiles/Orvane/Utilitarios"
awk -v tekal="$TEKAL" -v port="$FB_PORT" '
    /^\[/ { sec = $0 }
    sec == "[Agente]" && /^PastaPrograma=/ { print "PastaPrograma=programa"; next }
    sec == "[Agente]" && /^ProgramFiles=/ { print "ProgramFiles=programfiles"; next }
    sec == "[Agente]" && /^BibliotecaSenha=/ { print "BibliotecaSenha=" tekal; next }
    sec == "[BancoConfiguracao]" && /^Usuario=/ { print "Usuario=" ENVIRON["ISC_USER"]; next }
    sec == "[BancoConfiguracao]" && /^Senha=/ { print "Senha=" ENVIRON["ISC_PASSWORD"]; next }
    sec == "[Firebird]" && /^PortaPadrao=/ { print "PortaPadrao=" port; next }
    { print }' "$SOURCE/config/backup-ov.ini" >"$INI"
"$AGENT" --config "$INI" create-config-db "$CONFIG_DB" >"$LOGS/sandbox.log" 2>&1 || {
    show_log "create-config-db" "$LOGS/sandbox.log"
    die "the agent could not create the configuration database"
}
printf '%s\n' \
    "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestao Comercial', 1);" \
    "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (8, 'Contabil', 1);" \
    "UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0;" \
    "COMMIT;" | isql-fb -q -bail "$CONFIG_DB" >>"$LOGS/sandbox.log" 2>&1 || {
    show_log "configuration database" "$LOGS/sandbox.log"
    die "could not fill the configuration database"
}
printf '[BANCOS]\n3=%s\n8=%s\n' "$SERVER:$SANDBOX/dados/GESTAO.FDB" "$SERVER:$SANDBOX/dados/CONTABIL.FDB" \
    >"$SANDBOX/programfiles/Orvane/ServidorApl/OVSCliente.ini"
/usr/bin/python3 - "$INI" "$SANDBOX/simulador/config.json" "$CONFIG_DB" "$SANDBOX/repositorio" <<'PY'
import configparser, json, os, sys
ini, path, database, repository = sys.argv[1:]
cp = configparser.RawConfigParser(strict=False)
cp.read(ini, encoding="utf-8")
with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump({"salt": cp.get("ServidorAplicacao", "Sal"),
               "clock_user": cp.get("ServidorAplicacao", "UsuarioRelogio"),
               "database": database, "repository": repository, "entity_code": 1234}, f, indent=2)
PY
/usr/bin/python3 "$SIMULATOR" --config "$SANDBOX/simulador/config.json" --port 0 \
    --port-file "$SANDBOX/simulador/port" --quiet >"$LOGS/simulator.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 300); do
    [[ -s $SANDBOX/simulador/port ]] && break
    kill -0 "$SIM_PID" 2>/dev/null || {
        show_log "simulator" "$LOGS/simulator.log"
        die "the application-server simulator ended"
    }
    sleep 0.05
done
[[ -s $SANDBOX/simulador/port ]] || die "the application-server simulator wrote no port"
printf '[SISTEMA]\nIP=127.0.0.1\nPORTA=%s\nTCP=512\n' "$(<"$SANDBOX/simulador/port")" \
    >"$SANDBOX/programfiles/Orvane/Utilitarios/path.ini"
sed -i "s|^EnderecoIp=.*|EnderecoIp=http://127.0.0.1:$(<"$SANDBOX/simulador/port")/backup/ip.php|" "$INI"

# --- one agent at rest -------------------------------------------------------------------

# switches PID: the main thread's context switches, then every thread's.
switches() {
    local main all=0 f n
    main=$(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "/proc/$1/status")
    for f in /proc/"$1"/task/*/status; do
        n=$(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null || echo 0)
        all=$((all + n))
    done
    echo "$main $all"
}

# measure NAME MARK: waits for the program-log line MARK, settles, watches the window;
# writes "wakeups_main wakeups_all rss_kib" to $WORK/figures.NAME.
measure() {
    local name=$1 mark=$2 apid log=$SANDBOX/programa/LOG_ViruvuRaz.txt a0 a1 m0 m1 rss
    for _ in $(seq 1 600); do
        [[ -s $WORK/agent.pid ]] && grep -q -- "$mark" "$log" 2>/dev/null && break
        [[ -n $RUN_PID ]] && ! kill -0 "$RUN_PID" 2>/dev/null && break
        sleep 0.1
    done
    apid=$(cat "$WORK/agent.pid" 2>/dev/null || true)
    if [[ -z $apid ]] || ! kill -0 "$apid" 2>/dev/null || ! grep -q -- "$mark" "$log" 2>/dev/null; then
        show_log "the agent's output" "$LOGS/agent-$name.out"
        show_log "the program log" "$log"
        die "the $name agent did not reach its rest ('$mark' in the program log)"
    fi
    sleep "$SETTLE"
    read -r m0 a0 < <(switches "$apid")
    sleep "$WINDOW"
    kill -0 "$apid" 2>/dev/null || die "the $name agent ended during the window"
    read -r m1 a1 < <(switches "$apid")
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$apid/status")
    echo "$(((m1 - m0) * 60 / WINDOW)) $(((a1 - a0) * 60 / WINDOW)) $rss" >"$WORK/figures.$name"
    cp -- "$log" "$LOGS/programa-$name.txt" 2>/dev/null || true
    stop_agent
    rm -f -- "$log"
}

ENVIRONMENT=(env -u ISC_USER -u ISC_PASSWORD XDG_RUNTIME_DIR="$SANDBOX/run" XDG_CONFIG_HOME="$SANDBOX/xdg")

say "headless agent at rest: ${WINDOW} s"
env -u DISPLAY -u WAYLAND_DISPLAY "${ENVIRONMENT[@]}" \
    bash -c 'echo $$ >"$1"; exec "$2" --config "$3" --headless' agent \
    "$WORK/agent.pid" "$AGENT" "$INI" >"$LOGS/agent-headless.out" 2>&1 &
RUN_PID=$!
measure headless "Agente em execução (sem bandeja)"

say "tray agent at rest (Xvfb + trayer): ${WINDOW} s"
# Inside the virtual server: the tray host, then the agent (its process id written for the
# measurement); the host is stopped when the agent ends.
inner='
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
  --transparent false --expand true >/dev/null 2>&1 &
host=$!
sleep 1
"$2" --config "$3" &
echo $! >"$1"
wait $! || true
kill "$host" 2>/dev/null || true
wait "$host" 2>/dev/null || true
'
"${ENVIRONMENT[@]}" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$inner" agent "$WORK/agent.pid" "$AGENT" "$INI" \
    >"$LOGS/agent-tray.out" 2>&1 &
RUN_PID=$!
measure tray "Agente em execução (bandeja)"

read -r hm ha hr <"$WORK/figures.headless"
read -r tm ta tr <"$WORK/figures.tray"
ratio() { python3 -c "import sys; a, b = map(float, sys.argv[1:]); print('%.2f' % (a / b) if b else 'n/a')" "$1" "$2"; }
printf '\n%-10s %22s %22s %10s\n' "agent" "wake-ups/min (main)" "wake-ups/min (all)" "RSS MiB"
printf '%-10s %22s %22s %10.1f\n' headless "$hm" "$ha" "$(awk -v k="$hr" 'BEGIN { print k / 1024 }')"
printf '%-10s %22s %22s %10.1f\n' tray "$tm" "$ta" "$(awk -v k="$tr" 'BEGIN { print k / 1024 }')"
printf 'ratio tray/headless: wake-ups (main) %s, wake-ups (all) %s, RSS %s (window %s s)\n' \
    "$(ratio "$tm" "$hm")" "$(ratio "$ta" "$ha")" "$(ratio "$tr" "$hr")" "$WINDOW"
