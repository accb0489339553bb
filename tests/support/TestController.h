#pragma once

// What the main controller needs of the application server and of the single-instance
// lock, for tests that run it without either: the handshake puts the given configuration
// database's location into the connection, and the lock is a flag. And the hooks it needs,
// each doing nothing, for tests to replace the ones they watch.

#include "shell/ApplicationServer.h"
#include "shell/MainController.h"

#include <QString>
#include <QStringList>

namespace backupov::test {

class ServidorTeste : public ServidorAplicacao {
public:
    bool Inicializar(db::FbConnection& conexao) override {
        ++inicializacoes;
        if (!aceita) {
            return false;
        }
        db::FbConnectParams p = conexao.params();
        p.location = local;
        conexao.setParams(p);
        return true;
    }
    bool LogarUsuario(const QString& usuario) override {
        usuarios << usuario;
        return true;
    }
    QString CaminhoRepositorio() override { return repositorio; }

    bool aceita = true;
    QString local;
    QString repositorio;
    QStringList usuarios;
    int inicializacoes = 0;
};

class TravaTeste : public TravaInstancia {
public:
    bool adquire() override {
        if (ocupada) {
            return false;
        }
        minha = true;
        return true;
    }
    void libera() override { minha = false; }
    bool ocupada = false; // held by another process
    bool minha = false;
};

// Every hook the agent needs, each harmless: the release-password library is there, the
// transfer settings stay as they are, the monitor, the timers' work and the desktop
// registration do nothing, the closing password is refused, the echo answers its text.
inline TFrm_Principal::Ganchos ganchosDeTeste() {
    TFrm_Principal::Ganchos g;
    g.sondaSenhaLiberacao = [] { return true; };
    g.GetConfigFTP = [] {};
    g.PedeSenha = [] { return false; };
    g.iniciaMonitor = [](const QString&) {};
    g.paraMonitor = [] {};
    g.iniciarComSistema = [](bool) {};
    g.BackupGeral = [] {};
    g.drenaFila = [] {};
    g.backupSistema = [](const RegistroSistema&) {};
    g.EchoString = [](const QString& texto) { return texto; };
    return g;
}

} // namespace backupov::test
