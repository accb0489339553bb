#pragma once

// The agent's run state: the process-wide flags that tell the timers, the commands, the
// upload and the folder mirror what is going on, the guard that sets a flag for a scope,
// and the reference date of the remote folders. The main controller owns the one
// EstadoExecucao; everything else reaches it by reference. All of it lives on the main
// thread (pumped work never touches it).

#include <QDateTime>

namespace backupov {

// One flag of the run state. It is set and cleared only through its own calls or a
// FlagLigada, so that every place that changes it can be found.
class Flag {
public:
    Flag() = default;
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    bool ligada() const { return valor_; }
    explicit operator bool() const { return valor_; }

    // A plain set or clear, for the places where the flag does not follow a scope (a
    // start-up reset, the upload clearing the backup flag on its way out).
    void liga() { valor_ = true; }
    void desliga() { valor_ = false; }

private:
    bool valor_ = false;
};

// Sets a flag for as long as it lives and clears it however the scope ends, an exception
// included.
//
//     const FlagLigada geral(estado.BackupGeralEmAndamento);
//
// The "if free" form takes the flag only when it is clear, and never waits: the one that
// holds it may be further down this very thread's stack, waiting in a pumped call.
//
//     const FlagLigada uso(emUso_, FlagLigada::seLivre);
//     if (!uso) { return; } // busy: skipped this time
//
// A guard that did not take the flag leaves it alone at its end.
class FlagLigada {
public:
    enum SeLivre { seLivre };

    explicit FlagLigada(Flag& flag) : flag_(&flag) { flag_->liga(); }
    FlagLigada(Flag& flag, SeLivre) : flag_(flag.ligada() ? nullptr : &flag) {
        if (flag_ != nullptr) {
            flag_->liga();
        }
    }
    ~FlagLigada() { libera(); }
    FlagLigada(const FlagLigada&) = delete;
    FlagLigada& operator=(const FlagLigada&) = delete;

    // True when this guard set the flag (and has not let it go yet).
    bool obtida() const { return flag_ != nullptr; }
    explicit operator bool() const { return obtida(); }

    // Clears the flag now, before the scope ends; nothing is left for the end.
    void libera() {
        if (flag_ != nullptr) {
            flag_->desliga();
            flag_ = nullptr;
        }
    }

private:
    Flag* flag_;
};

// The process-wide guard flags, each where it is set and cleared, and the reference date.
struct EstadoExecucao {
    // A backup run is using the databases and the network. Set by the run (Inicial_Bkp)
    // from the moment it begins the backup to its end (cleared earlier when the database
    // does not answer), set again by the report of a good backup before its upload, and
    // cleared by the upload (FtpUpload) on its way out. While it is set the request poll,
    // the daily run, the commands and the resend do not start, and the folder mirror only
    // queues its changes.
    Flag BackupEmAndamento;
    // The daily run started by the schedule timer, for as long as it runs.
    Flag BackupAgendadoEmAndamento;
    // The run over all systems (BackupGeral), for as long as it runs.
    Flag BackupGeralEmAndamento;
    // The progress window is to stay hidden; cleared by the commands and at start-up.
    Flag AndamentoOculto;
    // Set by the upload when it could not connect; cleared at the start of each backup run.
    Flag FalhaEnvio;
    // A queued archive is being sent again by the running agent (from the start of the step
    // to its end), or the operator's resend runs: no other re-upload starts, and the daily
    // run whose time comes meanwhile waits for its end.
    Flag ReenvioEmAndamento;

    // The date that names the remote folders (year and month) of the upload and its
    // report. Set by a backup run at its start (the central clock, or the local date) and
    // by a resend before it sends.
    const QDateTime& DataReferencia() const { return dataReferencia_; }
    void defineDataReferencia(const QDateTime& data) { dataReferencia_ = data; }

    EstadoExecucao() = default;
    EstadoExecucao(const EstadoExecucao&) = delete;
    EstadoExecucao& operator=(const EstadoExecucao&) = delete;

private:
    QDateTime dataReferencia_;
};

} // namespace backupov
