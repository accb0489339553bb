# Writes the manual page backup-ov(1) from the built program's own --help and --version,
# so the page and the help text have one source.
#   cmake -DPROGRAM=path/to/backup-ov -DOUTPUT=backup-ov.1 -P ManPage.cmake
foreach(var PROGRAM OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ManPage.cmake: ${var} not set")
    endif()
endforeach()

# No display is needed for the help; the offscreen platform keeps Qt from looking for one.
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc_help)
execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc_version
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc_help EQUAL 0 OR NOT rc_version EQUAL 0 OR help STREQUAL "" OR version STREQUAL "")
    message(FATAL_ERROR "ManPage.cmake: ${PROGRAM} --help/--version failed")
endif()

# roff: a backslash is written \e; a line that starts with "." or "'" would be a request,
# so it is guarded by the zero-width \&.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
string(REGEX REPLACE "^\n" "" help "${help}")
string(REGEX REPLACE "\n+$" "" help "${help}")

# TIMESTAMP honours SOURCE_DATE_EPOCH, so a reproducible build gets a fixed date.
string(TIMESTAMP today "%Y-%m-%d" UTC)

file(WRITE "${OUTPUT}" ".TH BACKUP-OV 1 \"${today}\" \"Backup-OV ${version}\" \"Comandos do usuário\"
.SH NOME
backup-ov \\- agente de backup de bancos Firebird (Backup-OV)
.SH DESCRIÇÃO
O texto abaixo é a saída de
.B backup-ov \\-\\-help
da versão ${version}.
.PP
.nf
${help}
.fi
.SH ARQUIVOS
.TP
.I /etc/backup-ov/backup-ov.ini
configurações do agente (contas, senhas, pastas); modo 0600
.TP
.I /var/lib/backup-ov/
pasta do programa: dados.ini, o log do programa LOG_ViruvuRaz.txt, known_hosts, os logs de cada backup
.TP
.I /lib/systemd/system/backup-ov.service
o agente sem bandeja como serviço (\\fBjournalctl \\-u backup-ov\\fR)
.SH VERSÃO
${version}
")
