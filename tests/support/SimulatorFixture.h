#pragma once

// The fixture of the tests that talk to the application-server simulator through the
// agent's client (the client itself, the downloads, the updater and their windows): the
// test's folder with the program log in it, the simulator started there, the agent
// settings with the salt and the clock user the simulator was given, the client and the
// downloads over it. Each step is asked for by the test (or its fixture's SetUp), so a
// suite whose other tests need no server may use it too; whatever was made is undone
// at the test's end.
//
//     class DownloadTest : public test::SimuladorTest {
//     protected:
//         void SetUp() override {
//             criaPasta(QStringLiteral("download"));
//             iniciaSimulador({{QStringLiteral("files_root"), pasta_}});
//             criaCliente();
//         }
//     };

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/AppServerSim.h"
#include "support/RecordingUi.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>
#include <memory>

namespace backupov::test {

// What the client says it is, and where path.ini says the server is.
struct MaquinaCliente {
    // The address as path.ini gives it (it may have blanks around it there).
    QString endereco = QStringLiteral("127.0.0.1");
    // The updater's port (path.ini's TCP).
    int portaAtualizador = 0;
    IdentidadeHost identidade{QStringLiteral("PC-TESTE"), QStringLiteral("DISCO1"),
                              QStringLiteral("0000ABCD")};
};

// Its parts are public, for the tables of cases that reach them through the fixture.
class SimuladorTest : public ::testing::Test {
public:
    // The test's own folder (below the run's scratch folder, its name beginning with
    // `nome`); the program log is written there.
    void criaPasta(const QString& nome) {
        pasta_ = scratchDir(nome);
        ProgramLog::setFolder(pasta_);
    }

    // Starts the simulator with `config` and the salt and clock user of `chaves` (its own
    // files in the test's folder, "simulador"); the agent settings get the same two.
    void iniciaSimulador(const QJsonObject& config = {}, const ChavesServidor& chaves = {}) {
        simulador_ =
            std::make_unique<AppServerSim>(pastaSimulador(), configuracaoSimulador(config, chaves));
        settings_.sal = chaves.sal;
        settings_.usuarioRelogio = chaves.usuarioRelogio;
    }

    // The agent's client of the simulator, identified as `maquina`, with automatic updating
    // on, as the agent is after its start-up handshake; and the downloads over it. The
    // program folder and ProgramFiles are those the test set in the settings, else
    // "programa" and "pf" in the test's folder; the program folder is created.
    void criaCliente(const MaquinaCliente& maquina = {}) {
        if (settings_.pastaPrograma.isEmpty()) {
            settings_.pastaPrograma = pasta_ + QStringLiteral("/programa");
        }
        if (settings_.programFiles.isEmpty()) {
            settings_.programFiles = pasta_ + QStringLiteral("/pf");
        }
        QDir().mkpath(settings_.pastaPrograma);
        const IdentidadeHost identidade = maquina.identidade;
        cliente_ = std::make_unique<TfrmGetFile>(
            settings_, ui_, ui_, [identidade] { return identidade; }, pathServidor_);
        cliente_->setServidor({maquina.endereco, simulador_->port(), maquina.portaAtualizador});
        cliente_->montaIdentificador();
        cliente_->setAtualizacaoAutomatica(true);
        download_ = std::make_unique<DownloadArquivo>(*cliente_, settings_, ui_);
    }

    // Where the simulator keeps its configuration, its port and the calls it recorded.
    QString pastaSimulador() const {
        const QString pasta = pasta_ + QStringLiteral("/simulador");
        QDir().mkpath(pasta);
        return pasta;
    }

    QString pasta_;
    AgentSettings settings_;
    UiDeTeste ui_;
    QString pathServidor_; // the client's Fpath_server
    std::unique_ptr<AppServerSim> simulador_;
    std::unique_ptr<TfrmGetFile> cliente_;
    std::unique_ptr<DownloadArquivo> download_;

protected:
    void TearDown() override {
        download_.reset();
        cliente_.reset();
        simulador_.reset();
        ProgramLog::setFolder(QString());
    }
};

} // namespace backupov::test
