#!/usr/bin/env bash
# Script executor benchmark: `backup-ov run-script` (the database updater's executor)
# against `isql-fb -i` on the same generated update script, on twin databases of the same
# Firebird server in the same run.
#
# Usage: bench/script_executor_bench.sh [BUILD_DIR]   (default: $BUILD_DIR, else build/test)
# Optional environment:
#   STATEMENTS  statements of the script (default 10000)
#   RUNS        runs of each side per mode (default 3; medians are shown)
#   MODES       the databases' write modes to measure (default "async sync"): sync is
#               Firebird's default (forced writes: every commit waits for the disk),
#               async leaves the writes to the system (gfix -write async)
#   BACKUPOV_TEST_ROOT  scratch root of a Firebird server of tests/harness that already
#               runs; it is used and left running. Without one, the benchmark starts its
#               own below its work folder and stops it at the end.
#   BACKUPOV_TEST_SETTINGS  the harness settings (default tests/harness/test-settings.ini)
# Runs as root (the harness servers do). Needs isql-fb, gfix, python3 and /usr/bin/time.
#
# The script (generated, fixed for a given STATEMENTS): 20 tables (DDL), a few
# ALTER TABLEs, 10 procedures and 5 triggers in SET TERM ^ blocks with blank lines and
# comments, INSERTs with quoted texts holding ";", "--" and "/*", UPDATEs and DELETEs,
# comment lines and blank lines, COMMIT every 2,000 statements and at the end.
# Per mode, each contender gets its own fresh database:
#   executor     backup-ov run-script SCRIPT --config-db LOCATION: the whole process;
#                DDL committed at once, row changes committed in groups (at the next
#                other statement, every 500 statements and at the end), like isql
#   isql         isql-fb -q -i SCRIPT LOCATION: DDL committed at once (AUTODDL), DML in
#                one transaction up to each COMMIT
#   isql-commit  isql-fb with a COMMIT after every statement outside the SET TERM blocks
#                (what the executor cost when it committed every statement on its own)
# Each side runs RUNS times per mode, the order of the sides turning each round.
# Figures: wall time (date, nanoseconds; medians), the ratios executor/isql and
# executor/isql-commit, peak memory of the executor (/usr/bin/time -v, maximum resident
# set size), and the executor's peak memory on the script and on one 4 times as long,
# both with async writes (memory must not grow with the script's length). The databases are checked to hold the
# same row counts afterwards. Credentials reach isql through ISC_USER/ISC_PASSWORD only,
# the agent through its settings copy (0600).
# Exit status: 0 done, 1 a step failed, 2 missing prerequisites.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
BUILD=$(realpath -m -- "${1:-${BUILD_DIR:-$SOURCE/build/test}}")
AGENT=$BUILD/src/backup-ov
SERVICES=$SOURCE/tests/harness/services
SETTINGS=$(realpath -m -- "${BACKUPOV_TEST_SETTINGS:-$SOURCE/tests/harness/test-settings.ini}")
STATEMENTS=${STATEMENTS:-10000}
MODES=${MODES:-"async sync"}
RUNS=${RUNS:-3}
export LC_ALL=C.UTF-8

say() { echo "script_executor_bench: $*"; }
die() {
    echo "script_executor_bench: $*" >&2
    exit 1
}
need() {
    echo "script_executor_bench: $*" >&2
    exit 2
}

[[ $STATEMENTS =~ ^[0-9]+$ && $STATEMENTS -ge 1000 ]] || need "STATEMENTS must be a whole number, at least 1000"
[[ $RUNS =~ ^[0-9]+$ && $RUNS -ge 1 ]] || need "RUNS must be a whole number, at least 1"
[[ $(id -u) == 0 ]] || need "must run as root (the harness servers run as root)"
for tool in isql-fb gfix python3; do
    command -v "$tool" >/dev/null || need "$tool missing (scripts/deps installs it)"
done
[[ -x /usr/bin/time ]] || need "/usr/bin/time missing (apt-get install time)"
[[ -x $AGENT ]] || need "$AGENT missing (build the target backup-ov)"
"$AGENT" --help | grep -q 'run-script' || need "$AGENT has no run-script command"
[[ -r $SETTINGS ]] || need "cannot read the harness settings $SETTINGS"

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
WORK=$(mktemp -d "${TMPDIR:-/tmp}/script-executor-bench.XXXXXX")
# The server reads and writes the databases here.
chmod 0711 "$WORK"
OWN_SERVER=0
cleanup() {
    local rc=$?
    if ((OWN_SERVER)); then
        BACKUPOV_TEST_ROOT=$WORK/services "$SERVICES" stop firebird >/dev/null 2>&1 ||
            echo "script_executor_bench: could not stop the benchmark's Firebird server" >&2
    fi
    rm -rf -- "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -n ${BACKUPOV_TEST_ROOT:-} ]] && "$SERVICES" status firebird >"$WORK/server.log" 2>&1; then
    say "using the running Firebird server of BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT on $SERVER"
else
    export BACKUPOV_TEST_ROOT=$WORK/services
    export BACKUPOV_TEST_SETTINGS=$SETTINGS
    say "starting a Firebird server on $SERVER (BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT)"
    OWN_SERVER=1
    "$SERVICES" start firebird >"$WORK/server.log" 2>&1 || {
        cat "$WORK/server.log" >&2
        die "the Firebird server did not start"
    }
fi

# gen COUNT COMMIT_EACH FILE: the update script (COMMIT_EACH 1: a COMMIT after every
# statement outside the SET TERM blocks).
gen() {
    python3 - "$1" "$2" "$3" <<'PY'
import sys
count, commit_each, path = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3]
lines = []
n = 0
def stmt(text):
    global n
    lines.append(text + ";")
    n += 1
    if commit_each:
        lines.append("COMMIT;")
lines.append("-- generated update script")
for t in range(20):
    stmt(f"CREATE TABLE TAB{t} (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60), "
         f"VALOR NUMERIC(15,2), OBS VARCHAR(200))")
for t in range(0, 20, 4):
    stmt(f"ALTER TABLE TAB{t} ADD EXTRA VARCHAR(20) DEFAULT 'x;y'")
lines.append("")
lines.append("SET TERM ^ ;")
for p in range(10):
    lines += [f"CREATE PROCEDURE SOMA{p} (X INTEGER) RETURNS (Y INTEGER)", "AS", "",
              "-- the body; with a semicolon in a comment", "BEGIN",
              f"  Y = X + {p}; /* inline; */", "", "  SUSPEND;", "END^"]
    n += 1
for t in range(5):
    lines += [f"CREATE TRIGGER TAB{t}_BI FOR TAB{t} ACTIVE BEFORE INSERT AS", "BEGIN",
              "  NEW.OBS = COALESCE(NEW.OBS, 'auto;');", "END^"]
    n += 1
lines.append("SET TERM ; ^")
i = 0
while n < count - 1:
    t = i % 20
    k = i // 20
    r = i % 10
    if r < 7:
        stmt(f"INSERT INTO TAB{t} (ID, NOME, VALOR, OBS) VALUES ({k}, 'nome {i}; -- /* x', "
             f"{k}.{i % 100:02d}, 'linha {i}')")
    elif r == 7:
        stmt(f"UPDATE TAB{t} SET VALOR = VALOR + 1 WHERE ID = {k // 2}")
    elif r == 8:
        lines.append(f"-- step {i}")
        stmt(f"INSERT INTO TAB{t} (ID, NOME) VALUES ({k}, 'dois'); ")
    else:
        stmt(f"DELETE FROM TAB{t} WHERE ID = {k} - 1000")
        lines.append("")
    i += 1
    if n % 2000 == 0 and not commit_each:
        lines.append("COMMIT;")
lines.append("COMMIT;")
with open(path, "w", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")
PY
}

say "generating the scripts ($STATEMENTS statements)"
gen "$STATEMENTS" 0 "$WORK/script.sql"
gen "$STATEMENTS" 1 "$WORK/script-commit.sql"
gen $((STATEMENTS * 4)) 0 "$WORK/script-long.sql"
say "script: $(wc -l <"$WORK/script.sql") lines, $(($(stat -c %s "$WORK/script.sql") / 1024)) KiB"

mkdir -p "$WORK/prog"
python3 - "$SOURCE/config/backup-ov.ini" "$WORK/backup-ov.ini" "$WORK/prog" "$ISC_USER" <<'PY'
import os, re, sys
src, dst, prog, user = sys.argv[1:5]
text = open(src, encoding="utf-8").read()
text = re.sub(r"(?m)^PastaPrograma=.*$", "PastaPrograma=" + prog, text, count=1)
section = text.index("[BancoConfiguracao]")
head, tail = text[:section], text[section:]
tail = re.sub(r"(?m)^Usuario=.*$", "Usuario=" + user, tail, count=1)
tail = re.sub(r"(?m)^Senha=.*$", "Senha=" + os.environ["ISC_PASSWORD"], tail, count=1)
fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    f.write(head + tail)
PY

# newdb NAME MODE: a fresh database; prints its location.
newdb() {
    local loc=$SERVER:$WORK/$1.fdb
    printf "CREATE DATABASE '%s' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\n" "$loc" >"$WORK/create.sql"
    isql-fb -q -i "$WORK/create.sql" >/dev/null || die "cannot create $loc"
    gfix -write "$2" "$loc" || die "gfix -write $2 $loc failed"
    echo "$loc"
}

now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
rss_mib() { awk -F: '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1"; }

# counts LOCATION: the row count of every table, one line.
counts() {
    local sql="$WORK/counts.sql"
    : >"$sql"
    for t in $(seq 0 19); do echo "SELECT 'TAB$t', COUNT(*), SUM(VALOR) FROM TAB$t;" >>"$sql"; done
    isql-fb -q -i "$sql" "$1" | awk 'NF == 3 && $1 ~ /^TAB/ { printf "%s=%s/%s ", $1, $2, $3 }'
}

# executor SCRIPT LOCATION TAG: runs the agent's executor; prints the seconds.
executor() {
    local t0 t1 rc=0
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time.$3" "$AGENT" --config "$WORK/backup-ov.ini" run-script "$1" \
        --config-db "$2" >"$WORK/out.$3" 2>"$WORK/err.$3" || rc=$?
    t1=$(now)
    ((rc == 0)) || {
        tail -n 5 "$WORK/err.$3" >&2
        die "run-script failed (exit status $rc)"
    }
    secs "$t0" "$t1"
}

# isqlrun SCRIPT LOCATION TAG: prints the seconds.
isqlrun() {
    local t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time.$3" isql-fb -q -i "$1" "$2" >"$WORK/out.$3" 2>"$WORK/err.$3" ||
        die "isql-fb failed"
    t1=$(now)
    [[ ! -s $WORK/err.$3 ]] || {
        head -n 5 "$WORK/err.$3" >&2
        die "isql-fb reported errors"
    }
    secs "$t0" "$t1"
}

# median VALUES...: the median of the numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

SUMMARY=()
for mode in $MODES; do
    [[ $mode == sync || $mode == async ]] || need "MODES: sync or async, not $mode"
    TE=() TI=() TC=()
    for run in $(seq 1 "$RUNS"); do
        db_e=$(newdb "exec-$mode-$run" "$mode")
        db_i=$(newdb "isql-$mode-$run" "$mode")
        db_c=$(newdb "isqlc-$mode-$run" "$mode")
        # The order turns each round, so no side always finds the caches another left.
        order=(executor isql isql-commit)
        for _ in $(seq 2 "$run"); do order=("${order[@]:1}" "${order[0]}"); done
        for side in "${order[@]}"; do
            case $side in
                executor) t=$(executor "$WORK/script.sql" "$db_e" "e-$mode"); TE+=("$t") ;;
                isql) t=$(isqlrun "$WORK/script.sql" "$db_i" "i-$mode"); TI+=("$t") ;;
                isql-commit) t=$(isqlrun "$WORK/script-commit.sql" "$db_c" "c-$mode"); TC+=("$t") ;;
            esac
            say "$mode writes, run $run: $side $t s"
        done
        ce=$(counts "$db_e")
        ci=$(counts "$db_i")
        cc=$(counts "$db_c")
        [[ $ce == "$ci" && $ce == "$cc" ]] || die "$mode: the databases differ: executor [$ce] isql [$ci] isql-commit [$cc]"
    done
    te=$(median "${TE[@]}")
    ti=$(median "${TI[@]}")
    tc=$(median "${TC[@]}")
    line="$mode writes (median of $RUNS): executor $te s, isql $ti s, isql-commit $tc s; ratio executor/isql $(ratio "$te" "$ti"), executor/isql-commit $(ratio "$te" "$tc"); executor peak RSS $(rss_mib "$WORK/time.e-$mode") MiB, isql $(rss_mib "$WORK/time.i-$mode") MiB"
    say "$line"
    SUMMARY+=("$line")
done

# Memory against length: async writes, so the long script takes seconds, not minutes.
say "executor on a script 4 times as long (memory, async writes)..."
db_s=$(newdb "short-mem" async)
executor "$WORK/script.sql" "$db_s" short >/dev/null
db_l=$(newdb "long-mem" async)
tl=$(executor "$WORK/script-long.sql" "$db_l" long)
line="memory: executor peak RSS $(rss_mib "$WORK/time.short") MiB at $STATEMENTS statements, $(rss_mib "$WORK/time.long") MiB at $((STATEMENTS * 4)) (async writes, $tl s)"
say "$line"
SUMMARY+=("$line")

echo
echo "== script executor benchmark: $STATEMENTS statements, $(nproc) cores =="
printf '%s\n' "${SUMMARY[@]}"
