#pragma once

#include "common/TransferSchedule.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace backupov {

// A settings file that is missing, unreadable, or lacks a key. The message names the
// file and, where there is one, the section and key.
class SettingsError : public std::runtime_error {
public:
    explicit SettingsError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A key added to the settings file after sites already had one. A file written before the
// key existed still starts the agent: the key takes its default, and the caller writes
// one program-log line naming it (AgentSettings::chavesAusentes). Every other key was
// there from the first version and stays required.
struct ChaveComPadrao {
    const char* secao;
    const char* chave;
    // The value a missing key takes. Empty: the value of `igualA` (a password is never
    // compiled in, so a new password key falls back to the one it was split from).
    const char* padrao;
    const char* igualA = nullptr; // key of the same section whose value is taken
};

// The keys introduced later, in the order they came. Documented in README's settings table.
inline constexpr ChaveComPadrao ChavesComPadrao[] = {
    // Split from SenhaRestauracao: both were the SYSDBA password of the local server.
    {"Firebird", "SenhaBancos", "", "SenhaRestauracao"},
    {"Firebird", "Gbak", "/opt/Repositorios/Orvane/S36/gbak;/usr/bin/gbak"},
    {"Agente", "ManterBackupsLocais", "0"},
    {"Agente", "IdadeMaximaBackupHoras", "26"},
    {"Transferencia", "LimiteEnvioKiBs", "0"},
    {"Transferencia", "ReenvioEsperas", "5min,15min,1h"},
    {"Transferencia", "ReenvioDispersaoPct", "20"},
    {"Transferencia", "JanelaEnvio", ""},
    {"Transferencia", "JanelaValeParaBackupDiario", "0"},
    {"Transferencia", "EspelhoSessaoOciosaS", "60"},
    {"Transferencia", "PrazoSemProgressoS", "120"},
};

// The agent settings file backup-ov.ini. It holds every account, password, salt and
// fixed place the agent needs; nothing of it is compiled in. Every key must be present,
// except the ones introduced later (ChavesComPadrao); a few may be left empty to take the
// platform default (noted below).
struct AgentSettings {
    QString filePath;

    // [Agente]
    QString pastaPrograma;        // PastaPrograma; empty: the executable's folder
    QString programFiles;         // ProgramFiles; empty: /opt
    QStringList estacoesInternas; // EstacoesInternas, ";"-separated, blanks trimmed
    QString bibliotecaSenha;      // BibliotecaSenha; relative: below pastaPrograma
    // ManterBackupsLocais: with BACKUP_LOCAL = 1, the newest verified archives kept per
    // system; 0 keeps every one.
    int manterBackupsLocais = 0;
    // IdadeMaximaBackupHoras: `status` fails for a system whose last verified backup is
    // older than this.
    int idadeMaximaBackupHoras = 26;

    // [Transferencia]
    int limiteEnvioKiBs = 0; // LimiteEnvioKiBs: uploads and the mirror, KiB/s; 0 = no cap
    // ReenvioEsperas: the waits before the second, third... attempt of an archive that did
    // not arrive; the last one repeats.
    std::vector<std::chrono::seconds> reenvioEsperas{
        std::chrono::minutes(5), std::chrono::minutes(15), std::chrono::hours(1)};
    int reenvioDispersaoPct = 20; // ReenvioDispersaoPct: each wait spread by up to this %
    // JanelaEnvio: outside it the re-uploads and the folder mirror's backlog wait.
    JanelaEnvio janelaEnvio;
    // JanelaValeParaBackupDiario: the daily run's own upload waits for the window too.
    bool janelaValeParaBackupDiario = false;
    // EspelhoSessaoOciosaS: the mirror's session is closed after this many seconds idle.
    int espelhoSessaoOciosaS = 60;
    // PrazoSemProgressoS: an upload with no progress for this many seconds is cut and
    // counts as a failed attempt; 0: only the transfer clients' own time-outs.
    int prazoSemProgressoS = 120;

    // [BancoConfiguracao]
    QString bancoUsuario; // Usuario
    QString bancoSenha;   // Senha

    // [Firebird]
    QString senhaBancos;      // SenhaBancos
    QString senhaFB3;         // SenhaFB3
    QString senhaRestauracao; // SenhaRestauracao
    QStringList gbak;         // Gbak: the backup tool's places after the utilities folder
    int portaPadrao = 0;      // PortaPadrao

    // [Central]
    QString centralServidor; // Servidor
    int centralPorta = 0;    // Porta
    QString centralBanco;    // Banco
    QString centralUsuario;  // Usuario
    QString centralSenha;    // Senha

    // [ServidorAplicacao]
    QString sal;              // Sal
    QString usuarioRelogio;   // UsuarioRelogio
    QString senhaAtualizador; // SenhaAtualizador

    // [Web]
    QString enderecoIp; // EnderecoIp

    // [Servico]
    QString servicoNome;       // Nome
    QString servicoExecutavel; // Executavel
    QString servicoControle;   // Controle; empty: systemctl

    // "[Secao] Chave" of each key introduced later that the file lacks (it took its
    // default), in ChavesComPadrao order.
    QStringList chavesAusentes;

    // Reads and checks the file. executableDir fills an empty PastaPrograma.
    // Throws SettingsError.
    static AgentSettings load(const QString& path, const QString& executableDir);

    // The settings file to use: `explicitPath` when given, else backup-ov.ini in
    // executableDir.
    static QString locate(const QString& explicitPath, const QString& executableDir);

    // Derived places.
    QString programPath(const QString& fileName) const; // pastaPrograma + "/" + fileName
};

// One program-log line for each key of `s.chavesAusentes`, naming the key and what it took
// (never a password's value). Creates the program folder (0700) when it is missing.
void RegistraChavesAusentes(const AgentSettings& s);

} // namespace backupov
