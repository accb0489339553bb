#pragma once

// The database updater's shared state: what the wizard, the list runner and the script
// executor read and set while the maker's update scripts are applied to the agent's own
// configuration database.

#include <QString>
#include <QTime>

namespace backupov {

namespace db {
class FbConnection;
}

struct EstadoAtualizador {
    // Script language markers; set once, never changed (a script changes its own current
    // terminator only, through SET TERM).
    QString TerminadorPadrao = QStringLiteral(";");
    QString ComentarioLinha = QStringLiteral("--");
    QString ComentarioInicio = QStringLiteral("/*");
    QString ComentarioFim = QStringLiteral("*/");

    // Show the error dialog when a statement fails; true again at the start of each script.
    bool Display_Erros = false;
    // Stop flag: once set, no further script line is read and no further list entry runs.
    bool GerouErroScript = false;
    // Outcome of the whole update; the executor only clears it (the user chose to stop).
    bool ConcluiuAtualizacao = false;
    bool ClickCancelar = false;
    bool AtualizandoBanco = false;
    bool ExecutouAlgumScript = false;
    bool FinalizaOutPut = false;

    // Line count of the current script minus one (set by the list runner).
    int NumLinhas = 0;
    // Lines processed of the current script (reset by the list runner).
    int LinhadoScript = 0;
    // Number of list files the progress bar is divided into.
    int QtosArquivosLista = 0;
    // Ordinal (from 1) of the script file being run.
    int ArquivoListaExecutado = 0;
    // Start of the whole run (set by the list runner).
    QTime Tempo_Inicial;

    // The connection to the agent's configuration database; not owned.
    db::FbConnection* Banco = nullptr;
};

} // namespace backupov
