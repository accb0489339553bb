#!/usr/bin/env bash
# Backup benchmark: one system's whole backup run by the agent (`backup-ov backup --system`)
# against the same work done by Firebird's own tools and zip in a shell, on the same
# database and the same server in the same run.
#
# Usage: bench/backup_bench.sh [--scale[=MIB]] [BUILD_DIR]   (default: $BUILD_DIR, else build/bench)
# Optional environment:
#   BENCH_DB_MIB        size of the generated database in MiB (default 420)
#   BENCH_RUNS          runs of each side (default 3)
#   BENCH_WORK          work folder (default: a new folder under $TMPDIR, removed at the
#                       end); a given folder is kept, and its database is used again when
#                       it was generated with the same BENCH_DB_MIB
#   BENCH_ANCHORS_ONLY  1: measure the shell anchors alone (no agent run)
#   BENCH_SKIP_BUILD    1: use the agent already built in BUILD_DIR as it is
#   BENCH_PATHS         the paths to measure (default "services gbak"); "services" alone
#                       prints the services path's figures and, with BENCH_RESULT=FILE,
#                       writes them to FILE as key=value lines
#   BENCH_RUNS=0        generate the database (into BENCH_WORK) and measure nothing
#   BACKUPOV_TEST_ROOT  scratch root of a Firebird server of tests/harness that already
#                       runs; it is used and left running. Without one, the benchmark
#                       starts its own (port 3052, so no other harness server may run)
#                       below the work folder and stops it at the end.
#   BACKUPOV_TEST_SETTINGS  the harness settings (default tests/harness/test-settings.ini)
# Runs as root (the harness servers do). Needs fbsvcmgr, gbak, isql-fb, zip, unzip,
# /usr/bin/time and python3; about four times the database size free in the work folder.
#
# What is measured
#   database  generated on the server with EXECUTE BLOCK (isql-fb): customers, products
#             (some with binary pictures), sales with their items (numbers, dates,
#             repeated texts) and, for a quarter of the sales, the invoice XML as a text
#             blob. Sizes and contents follow from BENCH_DB_MIB alone.
#   services path (system 3, a Firebird server reached through the services API)
#     shell   fbsvcmgr action_backup (server-side, not verbose) to X.FBK,
#             fbsvcmgr action_restore of X.FBK into X.FBK.FDB (res_create res_replace),
#             zip -6 -j X.FBK.zip X.FBK: one sequence, timed as a whole.
#     agent   backup-ov --config INI backup --system 3: the whole process (application-
#             server handshake, configuration database, backup, test restore, zip) into
#             BKP/ beside the database, which must hold one NAME_D_M_Y__H_M_S.FBK.zip.
#   gbak path (system "PELMO30", the Firebird 3 system: the agent runs gbak, found as
#             ProgramFiles/Orvane/Utilitarios/gbak3/gbak, a link to /usr/bin/gbak here)
#     shell (i)   gbak -b -v 127.0.0.1/PORT:DB X.FBK, gbak -r -v X.FBK
#                 127.0.0.1/PORT:X.FBK.FDB (restore through the server), zip -6 -j.
#     shell (ii)  the same with gbak -r -v X.FBK X.FBK.FDB (restore by the embedded
#                 engine, no server); left out when embedded access does not work here.
#                 The like-for-like anchor: the agent's test restore also goes to a file.
#     agent       backup-ov --config INI backup --system 30.
#   The agent's sandbox is the demo's: the shipped settings with the harness server's
#   passwords, a configuration database (one row per system, BACKUP_LOCAL = 1,
#   ENVIARVIAFTP = 0), the application-server client INI and the simulator. No central
#   database is set up: the agent logs that it cannot reach it (a refused connection) and
#   goes on, as the backup run does.
# Each side runs BENCH_RUNS times, the sides alternating (their order turns each round so
# neither always finds the caches the other left). BKP/ and the shell's files are emptied
# between runs. Figures: wall time of each run (date, nanoseconds), min and median per
# side, the ratio of the medians agent/shell, the archive sizes and their ratio (agent
# archive / zip archive, last run of each) and the agent's peak memory (/usr/bin/time -v,
# "Maximum resident set size", the largest of its runs; it counts the children the agent
# waited for, gbak on the gbak path, so the agent's own high-water mark, VmHWM sampled
# every 50 ms, is printed beside it as "alone"). Credentials reach the Firebird
# tools through ISC_USER/ISC_PASSWORD only; the agent gets them from its settings copy
# (0600), never from its environment.
#
# The cycle at scale (--scale, opt-in: it takes minutes and about 4 x MIB of free disk for
# the large database, and removes everything afterwards unless BENCH_WORK is given): the
# services path (the shell sequence fbsvcmgr backup, fbsvcmgr restore, zip -6 against
# `backup-ov backup --system`) on the usual database (BENCH_DB_MIB) and on a large one of
# MIB (default 2048), one after the other in one run, BENCH_RUNS (default 1) of each side
# on each. Checked: the agent's time per GiB of database on the large one is within 10 %
# of that on the small one; its peak memory is below 100 MiB on both and flat (the large
# run's at most 8 MiB above the small run's). BENCH_WORK=DIR keeps both databases in
# DIR/small and DIR/large for the next run.
# Exit status: 0 done, 1 a step failed (or a scale check failed), 2 missing prerequisites.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE=$(dirname "$HERE")
SCALE=
case ${1:-} in
--scale) SCALE=2048 && shift ;;
--scale=*) SCALE=${1#--scale=} && shift ;;
esac
BUILD=$(realpath -m -- "${1:-${BUILD_DIR:-$SOURCE/build/bench}}")

if [[ -n $SCALE ]]; then
    [[ $SCALE =~ ^[0-9]+$ && $SCALE -ge 2048 ]] || {
        echo "backup_bench: --scale=MIB takes at least 2048 MiB" >&2
        exit 2
    }
    SMALL=${BENCH_DB_MIB:-420}
    echo "backup_bench: the cycle at scale: $SMALL MiB and $SCALE MiB, services path; free disk:"
    df -h "${BENCH_WORK:-${TMPDIR:-/tmp}}" 2>/dev/null || df -h "${TMPDIR:-/tmp}"
    RESULTS=$(mktemp -d "${TMPDIR:-/tmp}/backup-bench-scale.XXXXXX")
    trap 'rm -rf -- "$RESULTS"' EXIT
    for size in small large; do
        mib=$SMALL
        [[ $size == large ]] && mib=$SCALE
        echo
        echo "== $size database: $mib MiB"
        env BENCH_DB_MIB="$mib" BENCH_RUNS="${BENCH_RUNS:-1}" BENCH_PATHS=services \
            BENCH_RESULT="$RESULTS/$size" ${BENCH_WORK:+BENCH_WORK="$BENCH_WORK/$size"} \
            "${BASH_SOURCE[0]}" "$BUILD" || exit $?
        # The first run built the agent; the second uses it as it is.
        export BENCH_SKIP_BUILD=1
    done
    value() { sed -n "s/^$2=//p" "$RESULTS/$1"; }
    per_gib() { echo "scale=6; $(value "$1" "$2") * 1073741824 / $(value "$1" db_bytes)" | bc -l; }
    fmt() { awk '{ printf "%.1f", $1 }' <<<"$1"; }
    A_SMALL=$(per_gib small agent_s)
    A_LARGE=$(per_gib large agent_s)
    S_SMALL=$(per_gib small shell_s)
    S_LARGE=$(per_gib large shell_s)
    GROWTH=$(echo "scale=6; $A_LARGE / $A_SMALL" | bc -l)
    RSS_SMALL=$(($(value small agent_rss_kib) / 1024))
    RSS_LARGE=$(($(value large agent_rss_kib) / 1024))
    echo
    echo "== the cycle at scale"
    printf '  %-10s %10s %14s %14s %16s\n' "" "database" "agent (s/GiB)" "shell (s/GiB)" "agent peak RSS"
    printf '  %-10s %6s MiB %14s %14s %12s MiB\n' small $(($(value small db_bytes) / 1048576)) \
        "$(fmt "$A_SMALL")" "$(fmt "$S_SMALL")" "$RSS_SMALL"
    printf '  %-10s %6s MiB %14s %14s %12s MiB\n' large $(($(value large db_bytes) / 1048576)) \
        "$(fmt "$A_LARGE")" "$(fmt "$S_LARGE")" "$RSS_LARGE"
    printf '  agent time per GiB, large / small: %.3f (shell: %.3f)\n' "$GROWTH" \
        "$(echo "scale=6; $S_LARGE / $S_SMALL" | bc -l)"
    failed=0
    if (($(echo "$GROWTH <= 1.10" | bc -l))); then
        echo "  time check: within 10 % of the small database's: ok"
    else
        echo "  time check: more than 10 % above the small database's: FAILED"
        failed=1
    fi
    if ((RSS_SMALL < 100 && RSS_LARGE < 100 && RSS_LARGE <= RSS_SMALL + 8)); then
        echo "  memory check: below 100 MiB and flat (at most 8 MiB apart): ok"
    else
        echo "  memory check: not below 100 MiB or not flat: FAILED"
        failed=1
    fi
    echo "  load: $(uptime)"
    exit "$failed"
fi
AGENT=$BUILD/src/backup-ov
TEKAL=$BUILD/tools/tekal-double/libTekalBKP.so
SERVICES=$SOURCE/tests/harness/services
SIMULATOR=$SOURCE/tools/appserver-sim/appserver_sim.py
SETTINGS=$(realpath -m -- "${BACKUPOV_TEST_SETTINGS:-$SOURCE/tests/harness/test-settings.ini}")
DB_MIB=${BENCH_DB_MIB:-420}
RUNS=${BENCH_RUNS:-3}
ANCHORS_ONLY=${BENCH_ANCHORS_ONLY:-0}
SKIP_BUILD=${BENCH_SKIP_BUILD:-0}
PATHS=${BENCH_PATHS:-services gbak}
RESULT=${BENCH_RESULT:-}
SYSTEM_SERVICES=3
SYSTEM_GBAK=30
export LC_ALL=C.UTF-8

say() { echo "backup_bench: $*"; }
die() {
    echo "backup_bench: $*" >&2
    exit 1
}
need() {
    echo "backup_bench: $*" >&2
    exit 2
}

[[ $DB_MIB =~ ^[0-9]+$ && $DB_MIB -ge 8 ]] || need "BENCH_DB_MIB must be a whole number of MiB, at least 8"
[[ $RUNS =~ ^[0-9]+$ ]] || need "BENCH_RUNS must be a whole number (0: generate the database only)"
[[ $(id -u) == 0 ]] || need "must run as root (the harness servers run as root)"
for tool in fbsvcmgr gbak isql-fb zip unzip bc python3 cmake ninja; do
    command -v "$tool" >/dev/null || need "$tool missing (scripts/deps installs it)"
done
[[ -x /usr/bin/time ]] || need "/usr/bin/time missing (apt-get install time)"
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
SERVICE_MGR=$SERVER:service_mgr
# The Firebird tools read these; no password goes on a command line.
ISC_USER=$(ini_get "$SETTINGS" Firebird Usuario)
ISC_PASSWORD=$(ini_get "$SETTINGS" Firebird Senha)
export ISC_USER ISC_PASSWORD
unset FIREBIRD FIREBIRD_LOCK FIREBIRD_TMP

# --- the work folder, the server, clean-up ------------------------------------------------

umask 077
if [[ -n ${BENCH_WORK:-} ]]; then
    WORK=$(realpath -m -- "$BENCH_WORK")
    mkdir -p "$WORK"
    KEEP_WORK=1
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/backup-bench.XXXXXX")
    KEEP_WORK=0
fi
[[ $WORK =~ [[:space:]] ]] && need "the work folder must not contain white space: '$WORK'"
DBDIR=$WORK/db
DB=$DBDIR/BENCH.FDB
BKP=$DBDIR/BKP
SHELLDIR=$WORK/shell
SANDBOX=$WORK/sandbox
LOGS=$WORK/logs
OWN_SERVER=0
SIM_PID=
AGENT_PIDS=

cleanup() {
    local rc=$?
    if [[ -n $AGENT_PIDS ]]; then
        # an agent run under way: its /usr/bin/time and the agent; KILL after 10 s
        # shellcheck disable=SC2086
        kill -TERM $AGENT_PIDS 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "${AGENT_PIDS%% *}" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "${AGENT_PIDS%% *}" 2>/dev/null; then
            # shellcheck disable=SC2086
            kill -KILL $AGENT_PIDS 2>/dev/null || true
        fi
        wait "${AGENT_PIDS%% *}" 2>/dev/null || true
    fi
    if [[ -n $SIM_PID ]]; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    if ((OWN_SERVER)); then
        BACKUPOV_TEST_ROOT=$WORK/services "$SERVICES" stop firebird >/dev/null 2>&1 ||
            echo "backup_bench: could not stop the benchmark's Firebird server (BACKUPOV_TEST_ROOT=$WORK/services)" >&2
    fi
    if ((KEEP_WORK)); then
        # a given work folder keeps the database and the logs, not the runs' output
        rm -rf -- "$SHELLDIR" "$BKP" "$SANDBOX" "$WORK/services"
        rm -f -- "$WORK"/{times,rss,own,zip,fbk,archive,checked}.*
    else
        rm -rf -- "$WORK"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$DBDIR" "$SHELLDIR" "$LOGS"
free_mib=$(df --output=avail -B1M "$WORK" | tail -n 1 | tr -d ' ')
((free_mib >= 4 * DB_MIB + 512)) ||
    need "$WORK has $free_mib MiB free; the benchmark needs about $((4 * DB_MIB + 512)) MiB (BENCH_DB_MIB=$DB_MIB)"

# show_log TITLE FILE: the last lines of FILE on standard error.
show_log() {
    [[ -s $2 ]] || return 0
    echo "----- $1 ($2), last lines -----" >&2
    tail -n "${3:-40}" "$2" >&2 || true
}

# --- the agent ----------------------------------------------------------------------------

# (The help is read whole: grep -q leaving early would break the pipe under pipefail.)
agent_has_backup() { [[ $("$AGENT" --help 2>/dev/null) == *"backup --system"* ]]; }

if [[ $SKIP_BUILD == 1 ]]; then
    say "using the agent built in $BUILD as it is"
    [[ $ANCHORS_ONLY == 1 || (-x $AGENT && -e $TEKAL) ]] || need "$AGENT or $TEKAL missing (BENCH_SKIP_BUILD=1)"
else
    say "building the agent in $BUILD"
    if ! { cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBACKUPOV_BUILD_TESTS=OFF && cmake --build "$BUILD" -j "$(nproc)" --target backup-ov tekal_double_0; } \
        >"$LOGS/build.log" 2>&1; then
        show_log "build" "$LOGS/build.log"
        die "the build failed"
    fi
fi
if [[ $ANCHORS_ONLY != 1 ]] && ! agent_has_backup; then
    need "$AGENT has no 'backup --system' command yet (backup-ov --help); BENCH_ANCHORS_ONLY=1 measures the anchors alone"
fi

# --- Firebird server ----------------------------------------------------------------------

if [[ -n ${BACKUPOV_TEST_ROOT:-} ]] && "$SERVICES" status firebird >"$LOGS/server.log" 2>&1; then
    say "using the running Firebird server of BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT on $SERVER"
else
    if [[ -n ${BACKUPOV_TEST_ROOT:-} ]]; then
        say "no Firebird server answers under BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT: starting the benchmark's own"
    fi
    export BACKUPOV_TEST_ROOT=$WORK/services
    export BACKUPOV_TEST_SETTINGS=$SETTINGS
    say "starting a Firebird server on $SERVER (BACKUPOV_TEST_ROOT=$BACKUPOV_TEST_ROOT)"
    OWN_SERVER=1
    if ! "$SERVICES" start firebird >"$LOGS/server.log" 2>&1; then
        cat "$LOGS/server.log" >&2
        die "the Firebird server did not start; when another harness server holds port $FB_PORT, run with its BACKUPOV_TEST_ROOT"
    fi
fi

# --- the database -------------------------------------------------------------------------

# The generator's pseudo-random numbers: a linear congruential generator modulo 2^31 whose
# upper 15 bits (R) are used, so a given size always gives the same database.
NX='S = MOD(S * 1103515245 + 12345, 2147483648); R = S / 65536;'

# pick WORD...: an expression choosing one of the words by R.
pick() {
    local expr="DECODE(MOD(R, $#)" i=0 w
    for w in "$@"; do
        if [[ $w == NULL ]]; then
            expr+=", $i, NULL"
        else
            expr+=", $i, '$w'"
        fi
        i=$((i + 1))
    done
    printf '%s)' "$expr"
}

N_CLIENTES=20000
N_PRODUTOS=5000

schema_sql() {
    cat <<SQL
CREATE DATABASE '$SERVER:$DB' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
CREATE TABLE CLIENTES (
    ID INTEGER NOT NULL PRIMARY KEY,
    RAZAO_SOCIAL VARCHAR(80), FANTASIA VARCHAR(60), CNPJ VARCHAR(18), INSCRICAO_ESTADUAL VARCHAR(20),
    ENDERECO VARCHAR(100), NUMERO VARCHAR(10), BAIRRO VARCHAR(40), CIDADE VARCHAR(40), UF CHAR(2),
    CEP VARCHAR(9), TELEFONE VARCHAR(20), EMAIL VARCHAR(80), DATA_CADASTRO DATE,
    LIMITE_CREDITO NUMERIC(15,2), ATIVO SMALLINT);
CREATE TABLE PRODUTOS (
    ID INTEGER NOT NULL PRIMARY KEY, DESCRICAO VARCHAR(100), UNIDADE VARCHAR(3), NCM VARCHAR(10),
    CODIGO_BARRAS VARCHAR(14), PRECO NUMERIC(15,4), CUSTO NUMERIC(15,4), ESTOQUE NUMERIC(15,3),
    FOTO BLOB SUB_TYPE 0);
CREATE TABLE VENDAS (
    ID INTEGER NOT NULL PRIMARY KEY, CLIENTE_ID INTEGER NOT NULL, DATA_EMISSAO TIMESTAMP,
    VENCIMENTO DATE, VENDEDOR VARCHAR(40), FORMA_PAGAMENTO VARCHAR(30), SITUACAO CHAR(1),
    VALOR_PRODUTOS NUMERIC(15,2), DESCONTO NUMERIC(15,2), VALOR_TOTAL NUMERIC(15,2),
    OBSERVACAO VARCHAR(200), XML_NFE BLOB SUB_TYPE TEXT);
CREATE TABLE VENDAS_ITENS (
    VENDA_ID INTEGER NOT NULL, ITEM SMALLINT NOT NULL, PRODUTO_ID INTEGER, DESCRICAO VARCHAR(100),
    QUANTIDADE NUMERIC(15,3), PRECO_UNITARIO NUMERIC(15,4), VALOR_TOTAL NUMERIC(15,2),
    CFOP VARCHAR(5), CONSTRAINT PK_VENDAS_ITENS PRIMARY KEY (VENDA_ID, ITEM));
CREATE INDEX IX_VENDAS_CLIENTE ON VENDAS (CLIENTE_ID);
CREATE INDEX IX_VENDAS_EMISSAO ON VENDAS (DATA_EMISSAO);
CREATE INDEX IX_ITENS_PRODUTO ON VENDAS_ITENS (PRODUTO_ID);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE I INTEGER = 1;
    DECLARE K INTEGER;
    DECLARE S BIGINT = 20240611;
    DECLARE R BIGINT;
    DECLARE NOME VARCHAR(40);
    DECLARE RAMO VARCHAR(40);
    DECLARE FANTASIA VARCHAR(60);
    DECLARE CIDADE VARCHAR(40);
    DECLARE UF CHAR(2);
    DECLARE SUFIXO VARCHAR(10);
    DECLARE RUA VARCHAR(60);
    DECLARE BAIRRO VARCHAR(40);
    DECLARE DOMINIO VARCHAR(20);
    DECLARE DESCRICAO VARCHAR(100);
    DECLARE UNIDADE VARCHAR(3);
    DECLARE PRECO NUMERIC(15,4);
    DECLARE FOTO VARCHAR(16000) CHARACTER SET OCTETS;
BEGIN
    WHILE (I <= $N_CLIENTES) DO BEGIN
        $NX NOME = $(pick SILVA SANTOS OLIVEIRA SOUZA RODRIGUES FERREIRA ALVES PEREIRA LIMA GOMES COSTA \
            RIBEIRO MARTINS CARVALHO ALMEIDA LOPES SOARES FERNANDES VIEIRA BARBOSA ROCHA DIAS NASCIMENTO \
            ANDRADE MOREIRA NUNES MARQUES MACHADO MENDES FREITAS CARDOSO RAMOS);
        $NX NOME = NOME || ' ' || $(pick SILVA SANTOS OLIVEIRA SOUZA RODRIGUES FERREIRA ALVES PEREIRA \
            LIMA GOMES COSTA RIBEIRO MARTINS CARVALHO ALMEIDA LOPES);
        $NX RAMO = $(pick 'COMERCIO DE ALIMENTOS' 'MATERIAIS DE CONSTRUCAO' 'AUTO PECAS' SUPERMERCADO \
            FARMACIA PAPELARIA DISTRIBUIDORA TRANSPORTES CONFECCOES FERRAGENS INFORMATICA AGROPECUARIA);
        FANTASIA = RAMO || ' ' || SUBSTRING(NOME FROM 1 FOR POSITION(' ' IN NOME) - 1);
        $NX K = MOD(R, 16);
        CIDADE = DECODE(K, 0, 'SAO PAULO', 1, 'CAMPINAS', 2, 'RIBEIRAO PRETO', 3, 'CURITIBA',
            4, 'LONDRINA', 5, 'MARINGA', 6, 'BELO HORIZONTE', 7, 'UBERLANDIA', 8, 'PORTO ALEGRE',
            9, 'CAXIAS DO SUL', 10, 'FLORIANOPOLIS', 11, 'JOINVILLE', 12, 'GOIANIA',
            13, 'CAMPO GRANDE', 14, 'CUIABA', 15, 'SALVADOR');
        UF = DECODE(K, 0, 'SP', 1, 'SP', 2, 'SP', 3, 'PR', 4, 'PR', 5, 'PR', 6, 'MG', 7, 'MG',
            8, 'RS', 9, 'RS', 10, 'SC', 11, 'SC', 12, 'GO', 13, 'MS', 14, 'MT', 15, 'BA');
        $NX SUFIXO = $(pick LTDA ME EIRELI 'S/A' 'LTDA ME' EPP);
        $NX RUA = $(pick 'RUA ' 'RUA ' 'AVENIDA ' 'TRAVESSA ' 'RODOVIA ');
        $NX RUA = RUA || $(pick 'XV DE NOVEMBRO' 'SETE DE SETEMBRO' BRASIL 'GETULIO VARGAS' \
            'SANTOS DUMONT' TIRADENTES 'DOM PEDRO II' 'PRESIDENTE KENNEDY' 'DAS FLORES' 'SAO JOAO' \
            'MARECHAL DEODORO' 'RIO BRANCO' 'JOSE BONIFACIO' 'DUQUE DE CAXIAS' 'VISCONDE DE MAUA');
        $NX BAIRRO = $(pick CENTRO 'JARDIM AMERICA' 'VILA NOVA' 'SANTA CRUZ' 'BOA VISTA' 'SAO JOSE' \
            INDUSTRIAL 'JARDIM DAS FLORES' 'VILA MARIA' 'PARQUE INDUSTRIAL' 'ALTO DA GLORIA' 'BELA VISTA');
        $NX DOMINIO = $(pick GMAIL.COM HOTMAIL.COM UOL.COM.BR TERRA.COM.BR YAHOO.COM.BR OUTLOOK.COM \
            BOL.COM.BR);
        $NX INSERT INTO CLIENTES VALUES (:I, :RAMO || ' ' || :NOME || ' ' || :SUFIXO, :FANTASIA,
            LPAD(MOD(:S, 100), 2, '0') || '.' || LPAD(MOD(:S / 7, 1000), 3, '0') || '.'
                || LPAD(MOD(:R, 1000), 3, '0') || '/0001-' || LPAD(MOD(:I * 37, 100), 2, '0'),
            LPAD(MOD(:S * 13, 1000000000), 9, '0') || LPAD(MOD(:I, 100), 2, '0'),
            :RUA, MOD(:S, 3000) + 1, :BAIRRO, :CIDADE, :UF,
            LPAD(MOD(:S, 100000), 5, '0') || '-' || LPAD(MOD(:I, 1000), 3, '0'),
            '(' || (11 + MOD(:R, 89)) || ') ' || (30000000 + MOD(:S, 69999999)),
            LOWER(REPLACE(:FANTASIA, ' ', '')) || '@' || :DOMINIO,
            DATEADD(DAY, :I / 4, DATE '2008-03-01'),
            (MOD(:R, 50) + 1) * 500.00,
            IIF(MOD(:I, 11) = 0, 0, 1));
        I = I + 1;
    END
    I = 1;
    WHILE (I <= $N_PRODUTOS) DO BEGIN
        $NX DESCRICAO = $(pick PARAFUSO PORCA ARRUELA 'CABO FLEXIVEL' DISJUNTOR TOMADA 'LAMPADA LED' \
            'TINTA ACRILICA' CIMENTO ARGAMASSA 'TUBO PVC' 'JOELHO PVC' REGISTRO TORNEIRA CHUVEIRO \
            'FITA ISOLANTE' LIXA PINCEL 'ROLO DE PINTURA' MANGUEIRA 'ARAME GALVANIZADO' PREGO BROCA \
            SERRA 'LUVA DE PROTECAO' 'OLEO LUBRIFICANTE' COLA SILICONE TELHA TIJOLO AREIA BRITA);
        $NX DESCRICAO = DESCRICAO || ' ' || $(pick SEXTAVADO ZINCADO INOX BRANCO PRETO CINZA REFORCADO \
            PREMIUM ECONOMICO '3/4' '1/2' 25MM 10MM '2,5MM' 6MM 110V 220V BIVOLT);
        $NX DESCRICAO = DESCRICAO || ' ' || $(pick 1KG 5KG 18L '3,6L' UN 'CX 100' 'PCT 50' M 'ROLO 50M' \
            'SC 50KG');
        $NX PRECO = (MOD(R, 20000) + 35) / 100.0;
        FOTO = NULL;
        IF (MOD(I, 20) = 0) THEN BEGIN
            -- a product picture: incompressible bytes, as a JPEG is
            FOTO = '';
            K = 0;
            WHILE (K < 700) DO BEGIN
                FOTO = FOTO || GEN_UUID();
                K = K + 1;
            END
        END
        $NX UNIDADE = $(pick UN CX PC KG M L SC RL);
        $NX INSERT INTO PRODUTOS VALUES (:I, :DESCRICAO, :UNIDADE, LPAD(MOD(:S, 100000000), 8, '0'),
            '789' || LPAD(:I, 10, '0'), :PRECO, :PRECO * 0.62, MOD(:R, 5000) / 4.0, :FOTO);
        I = I + 1;
    END
END^
SET TERM ; ^
COMMIT;
SQL
}

# sales_sql FIRST LAST: sales FIRST..LAST with their items and, for a quarter, the XML.
sales_sql() {
    cat <<SQL
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE V INTEGER = $1;
    DECLARE S BIGINT = $(($1 * 7919 % 2147483648));
    DECLARE R BIGINT;
    DECLARE N INTEGER;
    DECLARE IT INTEGER;
    DECLARE P INTEGER;
    DECLARE CLI INTEGER;
    DECLARE NFE SMALLINT;
    DECLARE DESCRICAO VARCHAR(100);
    DECLARE PRECO NUMERIC(15,4);
    DECLARE QTD NUMERIC(15,3);
    DECLARE TOTAL NUMERIC(15,2);
    DECLARE SOMA NUMERIC(15,2);
    DECLARE DESCONTO NUMERIC(15,2);
    DECLARE EMISSAO TIMESTAMP;
    DECLARE CFOP VARCHAR(5);
    DECLARE RAZAO VARCHAR(80);
    DECLARE CNPJ VARCHAR(18);
    DECLARE UF CHAR(2);
    DECLARE VENDEDOR VARCHAR(40);
    DECLARE FORMA VARCHAR(30);
    DECLARE OBSERVACAO VARCHAR(200);
    DECLARE CERT VARCHAR(1400) = '';
    DECLARE XML VARCHAR(30000);
BEGIN
    WHILE (CHAR_LENGTH(CERT) < 1300) DO
        CERT = CERT || REPLACE(UUID_TO_CHAR(GEN_UUID()), '-', '');
    WHILE (V <= $2) DO BEGIN
        $NX CLI = 1 + MOD(S, $N_CLIENTES);
        EMISSAO = DATEADD(SECOND, V * 97 + MOD(R, 3600), TIMESTAMP '2016-01-04 08:00:00');
        $NX NFE = IIF(MOD(R, 4) = 0, 1, 0);
        $NX N = 1 + MOD(R, 8);
        IF (NFE = 1) THEN BEGIN
            SELECT RAZAO_SOCIAL, CNPJ, UF FROM CLIENTES WHERE ID = :CLI INTO RAZAO, CNPJ, UF;
            XML = '<?xml version="1.0" encoding="UTF-8"?><nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe">'
                || '<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe41' || LPAD(V, 12, '0')
                || '123456780001905500100' || LPAD(V, 9, '0') || '1' || LPAD(S, 8, '0') || '" versao="4.00">'
                || '<ide><cUF>41</cUF><cNF>' || LPAD(S, 8, '0') || '</cNF><natOp>VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS</natOp>'
                || '<mod>55</mod><serie>1</serie><nNF>' || V || '</nNF><dhEmi>' || EMISSAO || '-03:00</dhEmi>'
                || '<tpNF>1</tpNF><idDest>1</idDest><cMunFG>4106902</cMunFG><tpImp>1</tpImp><tpEmis>1</tpEmis>'
                || '<cDV>' || MOD(V, 10) || '</cDV><tpAmb>1</tpAmb><finNFe>1</finNFe><indFinal>0</indFinal>'
                || '<indPres>1</indPres><procEmi>0</procEmi><verProc>ORVANE 5.12</verProc></ide>'
                || '<emit><CNPJ>12345678000190</CNPJ><xNome>ORVANE MATERIAIS DE CONSTRUCAO LTDA</xNome>'
                || '<enderEmit><xLgr>AVENIDA SETE DE SETEMBRO</xLgr><nro>1500</nro><xBairro>CENTRO</xBairro>'
                || '<cMun>4106902</cMun><xMun>CURITIBA</xMun><UF>PR</UF><CEP>80060070</CEP></enderEmit>'
                || '<IE>9012345678</IE><CRT>3</CRT></emit><dest><CNPJ>'
                || REPLACE(REPLACE(REPLACE(CNPJ, '.', ''), '/', ''), '-', '') || '</CNPJ><xNome>' || RAZAO
                || '</xNome><enderDest><UF>' || UF || '</UF></enderDest><indIEDest>1</indIEDest></dest>';
        END
        SOMA = 0;
        IT = 1;
        WHILE (IT <= N) DO BEGIN
            $NX P = 1 + MOD(R * R, $N_PRODUTOS);
            SELECT DESCRICAO, PRECO FROM PRODUTOS WHERE ID = :P INTO DESCRICAO, PRECO;
            $NX QTD = IIF(MOD(R, 5) = 0, (MOD(R, 5000) + 100) / 1000.0, 1 + MOD(R, 24));
            TOTAL = QTD * PRECO;
            SOMA = SOMA + TOTAL;
            $NX CFOP = $(pick 5102 5102 5102 5405 6102);
            INSERT INTO VENDAS_ITENS VALUES (:V, :IT, :P, :DESCRICAO, :QTD, :PRECO, :TOTAL, :CFOP);
            IF (NFE = 1) THEN
                XML = XML || '<det nItem="' || IT || '"><prod><cProd>' || LPAD(P, 6, '0') || '</cProd><cEAN>789'
                    || LPAD(P, 10, '0') || '</cEAN><xProd>' || DESCRICAO || '</xProd><NCM>73181500</NCM><CFOP>'
                    || CFOP || '</CFOP><uCom>UN</uCom><qCom>' || QTD || '</qCom><vUnCom>' || PRECO
                    || '</vUnCom><vProd>' || TOTAL || '</vProd><indTot>1</indTot></prod><imposto><ICMS><ICMS00>'
                    || '<orig>0</orig><CST>00</CST><modBC>3</modBC><vBC>' || TOTAL || '</vBC><pICMS>18.00</pICMS>'
                    || '<vICMS>' || CAST(TOTAL * 0.18 AS NUMERIC(15,2)) || '</vICMS></ICMS00></ICMS><PIS><PISAliq>'
                    || '<CST>01</CST><vBC>' || TOTAL || '</vBC><pPIS>1.65</pPIS><vPIS>'
                    || CAST(TOTAL * 0.0165 AS NUMERIC(15,2)) || '</vPIS></PISAliq></PIS><COFINS><COFINSAliq>'
                    || '<CST>01</CST><vBC>' || TOTAL || '</vBC><pCOFINS>7.60</pCOFINS><vCOFINS>'
                    || CAST(TOTAL * 0.076 AS NUMERIC(15,2)) || '</vCOFINS></COFINSAliq></COFINS></imposto></det>';
            IT = IT + 1;
        END
        $NX DESCONTO = IIF(MOD(R, 6) = 0, CAST(SOMA * 0.05 AS NUMERIC(15,2)), 0);
        IF (NFE = 1) THEN
            XML = XML || '<total><ICMSTot><vBC>' || SOMA || '</vBC><vICMS>' || CAST(SOMA * 0.18 AS NUMERIC(15,2))
                || '</vICMS><vProd>' || SOMA || '</vProd><vDesc>' || DESCONTO || '</vDesc><vNF>' || (SOMA - DESCONTO)
                || '</vNF></ICMSTot></total><transp><modFrete>9</modFrete></transp><pag><detPag><tPag>01</tPag>'
                || '<vPag>' || (SOMA - DESCONTO) || '</vPag></detPag></pag></infNFe>'
                || '<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><CanonicalizationMethod '
                || 'Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/><SignatureMethod '
                || 'Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/></SignedInfo><SignatureValue>'
                || REPLACE(UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID())
                    || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID())
                    || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()), '-', '')
                || '</SignatureValue><KeyInfo><X509Data><X509Certificate>' || CERT
                || '</X509Certificate></X509Data></KeyInfo></Signature></NFe><protNFe versao="4.00"><infProt>'
                || '<tpAmb>1</tpAmb><verAplic>PR-v4_7_21</verAplic><chNFe>41' || LPAD(V, 42, '0')
                || '</chNFe><dhRecbto>' || DATEADD(MINUTE, 2, EMISSAO) || '-03:00</dhRecbto><nProt>1412'
                || LPAD(V, 11, '0') || '</nProt><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>'
                || '</infProt></protNFe></nfeProc>';
        $NX VENDEDOR = $(pick 'JOAO CARLOS' 'MARIA APARECIDA' 'ANA PAULA' 'JOSE ROBERTO' 'CARLOS EDUARDO' \
            'FERNANDA LIMA' 'PAULO HENRIQUE' 'LUCIANA SOUZA' 'RAFAEL MARTINS' 'PATRICIA GOMES' \
            'MARCOS ANTONIO' 'JULIANA COSTA');
        $NX FORMA = $(pick DINHEIRO 'CARTAO DE CREDITO' 'CARTAO DE DEBITO' 'BOLETO 30 DIAS' \
            'BOLETO 30/60/90' PIX CHEQUE);
        $NX OBSERVACAO = $(pick NULL NULL NULL NULL 'ENTREGAR NO PERIODO DA MANHA' 'CLIENTE RETIRA NA LOJA' \
            'CONFERIR MERCADORIA NA ENTREGA' 'PEDIDO VIA TELEFONE - CONFIRMAR ENDERECO' \
            'VENDA COM DESCONTO AUTORIZADO PELA GERENCIA');
        $NX INSERT INTO VENDAS VALUES (:V, :CLI, :EMISSAO, DATEADD(DAY, 30, CAST(:EMISSAO AS DATE)),
            :VENDEDOR, :FORMA, IIF(MOD(:R, 9) = 0, 'C', 'F'), :SOMA, :DESCONTO, :SOMA - :DESCONTO,
            :OBSERVACAO, IIF(:NFE = 1, :XML, NULL));
        V = V + 1;
    END
END^
SET TERM ; ^
COMMIT;
SQL
}

# isql LOG [DATABASE]: isql-fb with the script on standard input, stopping at the first error.
isql() {
    isql-fb -q -bail ${2:+"$2"} >"$1" 2>&1 || {
        show_log "isql-fb" "$1"
        die "an isql-fb script failed (log $1)"
    }
}

db_bytes() { stat -c %s "$DB"; }
mib() { echo "scale=1; $1 / 1048576" | bc; }

generate_database() {
    local target=$((DB_MIB * 1048576)) first=1 count=2000 size before per_sale t0
    rm -f -- "$DB" "$DBDIR/BENCH.mib"
    t0=$(date +%s)
    schema_sql | isql "$LOGS/generate.log"
    # written without waiting for the disk while generating; forced writes again after
    fbsvcmgr "$SERVICE_MGR" action_properties dbname "$DB" prp_write_mode prp_wm_async ||
        die "could not switch $DB to asynchronous writes"
    size=$(db_bytes)
    while ((size < target || first == 1)); do
        before=$size
        sales_sql "$first" $((first + count - 1)) | isql "$LOGS/generate.log" "$SERVER:$DB"
        first=$((first + count))
        size=$(db_bytes)
        printf '\r  %d sales, %s MiB of %d MiB ' $((first - 1)) "$(mib "$size")" "$DB_MIB"
        # the next batch aims at the target, at most 50000 sales at a time
        per_sale=$(((size - before) / count + 1))
        count=$(((target - size) / per_sale + 1))
        ((count <= 50000)) || count=50000
        ((count >= 500)) || count=500
    done
    echo
    fbsvcmgr "$SERVICE_MGR" action_properties dbname "$DB" prp_write_mode prp_wm_sync ||
        die "could not switch $DB back to forced writes"
    echo "$DB_MIB" >"$DBDIR/BENCH.mib"
    say "database generated in $(($(date +%s) - t0)) s"
}

if [[ -s $DB && "$(cat "$DBDIR/BENCH.mib" 2>/dev/null)" == "$DB_MIB" ]]; then
    say "using the database generated before: $DB"
else
    say "generating a database of $DB_MIB MiB: $DB"
    generate_database
fi
SALES=$(printf 'SET HEADING OFF;\nSELECT COUNT(*) FROM VENDAS;\n' | isql-fb -q "$SERVER:$DB" | tr -dc 0-9)
DB_SIZE=$(db_bytes)
if ((RUNS == 0)); then
    say "database ready ($(mib "$DB_SIZE") MiB); BENCH_RUNS=0: nothing measured"
    exit 0
fi

# --- anchors ------------------------------------------------------------------------------

now() { date +%s.%N; }
X=$SHELLDIR/BENCH.FBK

clean_shell() { rm -f -- "$X" "$X.FDB" "$X.zip"; }

# anchor NAME: one shell sequence, its wall time appended to $WORK/times.NAME.
anchor() {
    local name=$1 t0 t1 log=$LOGS/anchor-$1.log
    clean_shell
    : >"$log"
    t0=$(now)
    case $name in
    services)
        fbsvcmgr "$SERVICE_MGR" action_backup dbname "$DB" bkp_file "$X" >>"$log" 2>&1 &&
            fbsvcmgr "$SERVICE_MGR" action_restore bkp_file "$X" dbname "$X.FDB" res_create res_replace >>"$log" 2>&1 &&
            zip -q -6 -j "$X.zip" "$X" >>"$log" 2>&1
        ;;
    gbak-remote)
        gbak -b -v "$SERVER:$DB" "$X" >>"$log" 2>&1 &&
            gbak -r -v "$X" "$SERVER:$X.FDB" >>"$log" 2>&1 &&
            zip -q -6 -j "$X.zip" "$X" >>"$log" 2>&1
        ;;
    gbak-local)
        gbak -b -v "$SERVER:$DB" "$X" >>"$log" 2>&1 &&
            gbak -r -v "$X" "$X.FDB" >>"$log" 2>&1 &&
            zip -q -6 -j "$X.zip" "$X" >>"$log" 2>&1
        ;;
    esac || {
        show_log "$name" "$log"
        die "the shell anchor '$name' failed"
    }
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$WORK/times.$name"
    # the restored database holds every sale (checked once per anchor, outside the timing)
    if [[ ! -e $WORK/checked.$name ]]; then
        local n
        n=$(printf 'SET HEADING OFF;\nSELECT COUNT(*) FROM VENDAS;\n' | isql-fb -q "$SERVER:$X.FDB" | tr -dc 0-9)
        [[ $n == "$SALES" ]] || die "the shell anchor '$name' restored $n sales instead of $SALES"
        touch "$WORK/checked.$name"
    fi
    stat -c %s "$X" >"$WORK/fbk.$name"
    stat -c %s "$X.zip" >"$WORK/zip.$name"
    printf '    %-22s %8.2f s\n' "shell ($name)" "$(tail -n 1 "$WORK/times.$name")"
    clean_shell
}

# Embedded access: a restore by the embedded engine of a small backup, without a server.
LOCAL_RESTORE=1
LOCAL_WHY=
probe() {
    local p=$SHELLDIR/probe
    printf "CREATE DATABASE '%s';\nCREATE TABLE T (N INTEGER);\nCOMMIT;\n" "$SERVER:$p.fdb" | isql-fb -q -bail &&
        gbak -b "$SERVER:$p.fdb" "$p.fbk" && gbak -r "$p.fbk" "$p.restored.fdb"
}
if ! probe >"$LOGS/probe.log" 2>&1; then
    LOCAL_RESTORE=0
    LOCAL_WHY=$(grep -v '^$' "$LOGS/probe.log" | tail -n 1 || true)
    say "gbak restore without a server does not work here: $LOCAL_WHY"
fi
rm -f -- "$SHELLDIR"/probe*

# --- the agent's sandbox ------------------------------------------------------------------

INI=$SANDBOX/backup-ov.ini
CONFIG_DB=$SERVER:$SANDBOX/dados/CONFIG.FDB

make_sandbox() {
    rm -rf -- "$SANDBOX"
    mkdir -p "$SANDBOX"/{programa,dados,run,xdg,simulador,repositorio} \
        "$SANDBOX/programfiles/Orvane/ServidorApl" "$SANDBOX/programfiles/Orvane/Utilitarios/gbak3"
    # The shipped settings with the program folder and ProgramFiles inside the sandbox and
    # the harness server's accounts; the passwords come from the environment, not argv.
    awk -v tekal="$TEKAL" -v port="$FB_PORT" '
        /^\[/ { sec = $0 }
        sec == "[Agente]" && /^PastaPrograma=/ { print "PastaPrograma=programa"; next }
        sec == "[Agente]" && /^ProgramFiles=/ { print "ProgramFiles=programfiles"; next }
        sec == "[Agente]" && /^BibliotecaSenha=/ { print "BibliotecaSenha=" tekal; next }
        sec == "[BancoConfiguracao]" && /^Usuario=/ { print "Usuario=" ENVIRON["ISC_USER"]; next }
        sec == "[BancoConfiguracao]" && /^Senha=/ { print "Senha=" ENVIRON["ISC_PASSWORD"]; next }
        sec == "[Firebird]" && /^SenhaFB3=/ { print "SenhaFB3=" ENVIRON["ISC_PASSWORD"]; next }
        sec == "[Firebird]" && /^SenhaBancos=/ { print "SenhaBancos=" ENVIRON["ISC_PASSWORD"]; next }
        sec == "[Firebird]" && /^SenhaRestauracao=/ { print "SenhaRestauracao=" ENVIRON["ISC_PASSWORD"]; next }
        sec == "[Firebird]" && /^PortaPadrao=/ { print "PortaPadrao=" port; next }
        { print }' "$SOURCE/config/backup-ov.ini" >"$INI"
    ln -s /usr/bin/gbak "$SANDBOX/programfiles/Orvane/Utilitarios/gbak3/gbak"

    "$AGENT" --config "$INI" create-config-db "$CONFIG_DB" >"$LOGS/sandbox.log" 2>&1 || {
        show_log "create-config-db" "$LOGS/sandbox.log"
        die "the agent could not create the configuration database"
    }
    printf '%s\n' \
        "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES ($SYSTEM_SERVICES, 'Gestao Comercial', 1);" \
        "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES ($SYSTEM_GBAK, 'PELMO30', 1);" \
        "UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0;" \
        "COMMIT;" | isql-fb -q -bail "$CONFIG_DB" >>"$LOGS/sandbox.log" 2>&1 || {
        show_log "configuration database" "$LOGS/sandbox.log"
        die "could not fill the configuration database"
    }
    printf '[BANCOS]\n%s=%s\n%s=%s\n' "$SYSTEM_SERVICES" "$SERVER:$DB" "$SYSTEM_GBAK" "$SERVER:$DB" \
        >"$SANDBOX/programfiles/Orvane/ServidorApl/OVSCliente.ini"

    # The application-server simulator, its salt and clock user read from the settings copy.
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
    # the public-address page of the simulator, so nothing leaves the machine
    sed -i "s|^EnderecoIp=.*|EnderecoIp=http://127.0.0.1:$(<"$SANDBOX/simulador/port")/backup/ip.php|" "$INI"
}

# agent NAME CODE: one backup run of system CODE; wall time to $WORK/times.NAME, peak
# memory (KiB) to $WORK/rss.NAME (the process and the children it waited for, as
# /usr/bin/time reports it: on the gbak path, gbak's) and $WORK/own.NAME (the agent's own
# VmHWM, sampled every 50 ms), the archive's size to $WORK/zip.NAME.
agent() {
    local name=$1 code=$2 t0 t1 out=$LOGS/agent-$1.out tv=$LOGS/agent-$1.time archives rc=0
    local tpid apid='' own=0 hwm
    rm -rf -- "$BKP"
    t0=$(now)
    env -u ISC_USER -u ISC_PASSWORD XDG_RUNTIME_DIR="$SANDBOX/run" XDG_CONFIG_HOME="$SANDBOX/xdg" \
        /usr/bin/time -v -o "$tv" "$AGENT" --config "$INI" backup --system "$code" >"$out" 2>&1 &
    tpid=$!
    AGENT_PIDS=$tpid
    for _ in $(seq 1 200); do
        apid=$(pgrep -P "$tpid" || true)
        [[ -z $apid ]] || break
        sleep 0.01
    done
    AGENT_PIDS="$tpid $apid"
    if [[ -n $apid ]]; then
        while hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$apid/status" 2>/dev/null) && [[ -n $hwm ]]; do
            own=$hwm
            sleep 0.05
        done
    fi
    wait "$tpid" || rc=$?
    t1=$(now)
    AGENT_PIDS=
    # the program log and the run logs of the last run stay in the logs folder
    rm -rf -- "$LOGS/programa-$name"
    mkdir -p "$LOGS/programa-$name"
    cp -- "$SANDBOX"/programa/*.txt "$LOGS/programa-$name/" 2>/dev/null || true
    if ((rc != 0)); then
        show_log "the agent's output" "$out" 60
        show_log "the program log" "$LOGS/programa-$name/LOG_ViruvuRaz.txt"
        die "the agent's backup of system $code failed (exit status $rc)"
    fi
    shopt -s nullglob
    archives=("$BKP"/*_*_*_*__*_*_*.FBK.zip)
    shopt -u nullglob
    if ((${#archives[@]} != 1)); then
        show_log "the agent's output" "$out" 60
        ls -la "$BKP" >&2 2>/dev/null || echo "(no $BKP)" >&2
        die "the agent left ${#archives[@]} archives NAME_D_M_Y__H_M_S.FBK.zip in $BKP instead of one"
    fi
    unzip -tqq "${archives[0]}" >/dev/null 2>&1 || die "the agent's archive ${archives[0]} does not test as a valid zip"
    echo "$t1 - $t0" | bc -l >>"$WORK/times.$name"
    awk -F': *' '/Maximum resident set size/ {print $2}' "$tv" >>"$WORK/rss.$name"
    echo "$own" >>"$WORK/own.$name"
    stat -c %s "${archives[0]}" >"$WORK/zip.$name"
    unzip -Zt "${archives[0]}" | awk '{ print $3 }' >"$WORK/fbk.$name"
    basename -- "${archives[0]}" >"$WORK/archive.$name"
    printf '    %-22s %8.2f s, peak RSS %d MiB, the agent alone %d MiB (%s)\n' "agent (system $code)" \
        "$(tail -n 1 "$WORK/times.$name")" $((($(tail -n 1 "$WORK/rss.$name") + 512) / 1024)) $(((own + 512) / 1024)) \
        "$(<"$WORK/archive.$name")"
    rm -rf -- "$BKP"
}

# --- runs ---------------------------------------------------------------------------------

rm -f -- "$WORK"/times.* "$WORK"/rss.* "$WORK"/own.* "$WORK"/zip.* "$WORK"/fbk.* "$WORK"/archive.* "$WORK"/checked.*
if [[ $ANCHORS_ONLY != 1 ]]; then
    make_sandbox
fi

# round SIDE...: one run of each side, in the order given.
round() {
    local side
    for side in "$@"; do
        case $side in
        agent-services) agent agent-services "$SYSTEM_SERVICES" ;;
        agent-gbak) agent agent-gbak "$SYSTEM_GBAK" ;;
        *) anchor "$side" ;;
        esac
    done
}

# sides of each path, the agent left out with BENCH_ANCHORS_ONLY=1
SVC_SIDES=(services)
GBAK_SIDES=(gbak-remote)
((LOCAL_RESTORE)) && GBAK_SIDES+=(gbak-local)
if [[ $ANCHORS_ONLY != 1 ]]; then
    SVC_SIDES+=(agent-services)
    GBAK_SIDES+=(agent-gbak)
fi

printf 'backup benchmark: database %s MiB (%s sales), %d runs of each side\n' "$(mib "$DB_SIZE")" "$SALES" "$RUNS"
for path in $PATHS; do
    if [[ $path == services ]]; then sides=("${SVC_SIDES[@]}"); else sides=("${GBAK_SIDES[@]}"); fi
    echo "  $path path:"
    for r in $(seq 1 "$RUNS"); do
        # the order turns each round
        k=$(((r - 1) % ${#sides[@]}))
        round "${sides[@]:k}" "${sides[@]:0:k}"
    done
done

# --- figures ------------------------------------------------------------------------------

# stat_of NAME min|median: of the wall times of NAME
stat_of() {
    sort -g "$WORK/times.$1" | awk -v what="$2" '
        { v[NR] = $1 }
        END {
            if (what == "min") { printf "%.1f", v[1]; exit }
            if (NR % 2) printf "%.1f", v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2
        }'
}
median() { stat_of "$1" median; }
ratio() { echo "scale=4; $1 / $2" | bc -l | awk '{ printf "%.2f", $1 }'; }
size_mib() { mib "$(<"$WORK/zip.$1")"; }
peak_mib() { sort -n "$WORK/$2.$1" | tail -n 1 | awk '{ printf "%d", $1 / 1024 + 0.5 }'; }

if [[ " $PATHS " != *" gbak "* ]]; then
    # The services path alone (BENCH_PATHS=services), as the scale comparison runs it.
    echo
    printf '  %-36s %9s %9s\n' "" "min (s)" "median (s)"
    for side in "${SVC_SIDES[@]}"; do
        printf '  %-36s %9s %9s\n' "$side" "$(stat_of "$side" min)" "$(median "$side")"
    done
    SUMMARY=$LOGS/summary.txt
    {
        printf 'services path: shell %s s' "$(median services)"
        if [[ $ANCHORS_ONLY != 1 ]]; then
            printf ', agent %s s, ratio %s; agent peak RSS %s MiB (alone %s MiB)' \
                "$(median agent-services)" "$(ratio "$(median agent-services)" "$(median services)")" \
                "$(peak_mib agent-services rss)" "$(peak_mib agent-services own)"
        fi
        printf '; database %s MiB (%s sales), FBK %s MiB, zip %s MiB, %d runs of each side\n' \
            "$(mib "$DB_SIZE")" "$SALES" "$(mib "$(<"$WORK/fbk.services")")" "$(size_mib services)" "$RUNS"
    } >"$SUMMARY"
    echo
    echo "== summary"
    cat "$SUMMARY"
    if [[ -n $RESULT ]]; then
        {
            echo "db_bytes=$DB_SIZE"
            echo "shell_s=$(median services)"
            if [[ $ANCHORS_ONLY != 1 ]]; then
                echo "agent_s=$(median agent-services)"
                echo "agent_rss_kib=$(sort -n "$WORK/rss.agent-services" | tail -n 1)"
                echo "agent_own_kib=$(sort -n "$WORK/own.agent-services" | tail -n 1)"
            fi
        } >"$RESULT"
    fi
    exit 0
fi

echo
printf '  %-36s %9s %9s\n' "" "min (s)" "median (s)"
for side in "${SVC_SIDES[@]}" "${GBAK_SIDES[@]}"; do
    printf '  %-36s %9s %9s\n' "$side" "$(stat_of "$side" min)" "$(median "$side")"
done
printf '  backup file (FBK): services %s MiB, gbak %s MiB' \
    "$(mib "$(<"$WORK/fbk.services")")" "$(mib "$(<"$WORK/fbk.gbak-remote")")"
if [[ $ANCHORS_ONLY != 1 ]]; then
    printf '; in the agent'"'"'s archives: services %s MiB, gbak %s MiB' \
        "$(mib "$(<"$WORK/fbk.agent-services")")" "$(mib "$(<"$WORK/fbk.agent-gbak")")"
fi
echo

SUMMARY=$LOGS/summary.txt
{
    if [[ $ANCHORS_ONLY == 1 ]]; then
        printf 'services path: shell %s s; zip %s MiB (agent not measured)\n' "$(median services)" "$(size_mib services)"
        printf 'gbak path: shell (remote restore) %s s' "$(median gbak-remote)"
        if ((LOCAL_RESTORE)); then
            printf ', shell (local restore) %s s' "$(median gbak-local)"
        fi
        printf '; zip %s MiB (agent not measured)\n' "$(size_mib gbak-remote)"
    else
        printf 'services path: shell %s s, agent %s s, ratio %s; archive %s MiB vs zip %s MiB (%s); agent peak RSS %s MiB (alone %s MiB)\n' \
            "$(median services)" "$(median agent-services)" \
            "$(ratio "$(median agent-services)" "$(median services)")" \
            "$(size_mib agent-services)" "$(size_mib services)" \
            "$(echo "scale=6; $(<"$WORK/zip.agent-services") / $(<"$WORK/zip.services")" | bc -l | awk '{ printf "%.3f", $1 }')" \
            "$(peak_mib agent-services rss)" "$(peak_mib agent-services own)"
        printf 'gbak path: shell (remote restore) %s s' "$(median gbak-remote)"
        if ((LOCAL_RESTORE)); then
            printf ', shell (local restore) %s s' "$(median gbak-local)"
        fi
        printf ', agent %s s, ratio %s' "$(median agent-gbak)" "$(ratio "$(median agent-gbak)" "$(median gbak-remote)")"
        if ((LOCAL_RESTORE)); then
            printf ' (remote) / %s (local)' "$(ratio "$(median agent-gbak)" "$(median gbak-local)")"
        fi
        printf '; archive %s MiB vs zip %s MiB (%s); agent peak RSS %s MiB with gbak (alone %s MiB)\n' \
            "$(size_mib agent-gbak)" "$(size_mib gbak-remote)" \
            "$(echo "scale=6; $(<"$WORK/zip.agent-gbak") / $(<"$WORK/zip.gbak-remote")" | bc -l | awk '{ printf "%.3f", $1 }')" \
            "$(peak_mib agent-gbak rss)" "$(peak_mib agent-gbak own)"
    fi
    if ((!LOCAL_RESTORE)); then
        printf 'gbak restore without a server: not available here (%s)\n' "$LOCAL_WHY"
    fi
    printf 'database %s MiB (%s sales), %d runs of each side, medians; Firebird %s on %s\n' \
        "$(mib "$DB_SIZE")" "$SALES" "$RUNS" \
        "$(fbsvcmgr "$SERVICE_MGR" info_server_version 2>/dev/null | sed -n 's/^Server version: //p')" "$SERVER"
} >"$SUMMARY"
echo
echo "== summary"
cat "$SUMMARY"
