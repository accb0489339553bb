#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace backupov {

// A settings file that is missing, unreadable, or lacks a key. The message names the
// file and, where there is one, the section and key.
class SettingsError : public std::runtime_error {
public:
    explicit SettingsError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The agent settings file backup-ov.ini. It holds every account, password, salt and
// fixed place the agent needs; nothing of it is compiled in. Every key must be present;
// a few may be left empty to take the platform default (noted below).
struct AgentSettings {
    QString filePath;

    // [Agente]
    QString pastaPrograma;        // PastaPrograma; empty: the executable's folder
    QString programFiles;         // ProgramFiles; empty: /opt
    QStringList estacoesInternas; // EstacoesInternas, ";"-separated, blanks trimmed
    QString bibliotecaSenha;      // BibliotecaSenha; relative: below pastaPrograma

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

    // Reads and checks the file. executableDir fills an empty PastaPrograma.
    // Throws SettingsError.
    static AgentSettings load(const QString& path, const QString& executableDir);

    // The settings file to use: `explicitPath` when given, else backup-ov.ini in
    // executableDir.
    static QString locate(const QString& explicitPath, const QString& executableDir);

    // Derived places.
    QString programPath(const QString& fileName) const; // pastaPrograma + "/" + fileName
};

} // namespace backupov
