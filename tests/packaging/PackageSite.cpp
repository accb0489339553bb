// The site an installed package's agent runs against, for scripts/package-test: the
// configuration database (system 3 selected for backup) on the harness's Firebird server,
// a fresh central database on its MariaDB server with the transfer settings pointing at
// its FTP and sftp servers, and the application-server simulator; their settings written
// into a Debian root where the package is installed (the agent settings file under /etc,
// path.ini and the client INI below /opt, the release-password stand-in in the program
// folder).
//
//   backupov_package_site ROOT
//
// Prints "pronto" once the site is up, then answers one request a line on standard input,
// each answer ending with a line "fim":
//   sessoes     the session rows the agent recorded (ACESSOS), oldest first, one a line:
//               ID, DATAINICIO, DATAFIM, DATAPING, tab-separated ("-" for none)
//   envelhece   the newest session's last ping made 31 minutes older, as if the agent
//               had crashed half an hour ago (the 30-minute rule lets the next start through)
// At the end of standard input the simulator is stopped and the central database dropped.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

using namespace backupov;
namespace t = backupov::test;

namespace {

// The places of the packaged install (packaging/README.md).
const QString PastaPrograma = QStringLiteral("/var/lib/backup-ov");
const QString ArquivoConfiguracao = QStringLiteral("/etc/backup-ov/backup-ov.ini");
const QString PastaUtilitarios = QStringLiteral("/opt/Orvane/Utilitarios");
const QString IniCliente = QStringLiteral("/opt/Orvane/ServidorApl/OVSCliente.ini");

void copia(const QString& origem, const QString& destino) {
    QDir().mkpath(QFileInfo(destino).path());
    QFile::remove(destino);
    if (!QFile::copy(origem, destino)) {
        throw std::runtime_error(
            QStringLiteral("cannot copy %1 to %2").arg(origem, destino).toStdString());
    }
}

class Sitio {
public:
    explicit Sitio(const QString& raiz) : dir_(t::scratchDir(QStringLiteral("pacote"))) {
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        db::FbConnection banco;
        banco.setParams(t::firebirdParams(configDb_));
        banco.open();
        banco.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco.close();

        t::preencheConfigFtpHarness(central_,
                                    QStringLiteral("/pacote-") + QFileInfo(dir_).fileName());

        // The repository is a folder of the agent's machine: inside the root, where the
        // unit lets the agent write.
        simulador_ = t::simuladorDoAgente(
            dir_, configDb_,
            {{QStringLiteral("repository"), PastaPrograma + QStringLiteral("/repositorio")}});

        QString ini = t::configuracaoAgente(&central_, simulador_->port());
        t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("PastaPrograma"),
                      PastaPrograma);
        t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("ProgramFiles"), QString());
        t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("BibliotecaSenha"),
                      QStringLiteral("libTekalBKP.so"));
        // Written over the installed file, which keeps its owner and mode.
        t::writeFile(raiz + ArquivoConfiguracao, ini);
        copia(dir_ + QStringLiteral("/pf/Orvane/Utilitarios/path.ini"),
              raiz + PastaUtilitarios + QStringLiteral("/path.ini"));
        t::writeFile(raiz + IniCliente, QStringLiteral("3=/bancos/GESTAO.FDB\n"));
        copia(QStringLiteral(TEKAL_DOUBLE_DIR "/libTekalBKP.so"),
              raiz + PastaPrograma + QStringLiteral("/libTekalBKP.so"));
    }

    void sessoes() {
        db::FbConnection banco;
        abre(banco);
        const db::SqlResult r = banco.query(
            QStringLiteral("SELECT ID, DATAINICIO, DATAFIM, DATAPING FROM ACESSOS ORDER BY ID"));
        for (int i = 0; i < r.rowCount(); ++i) {
            QStringList campos;
            for (int c = 0; c < r.columnCount(); ++c) {
                const QVariant& v = r.value(i, c);
                campos << (v.isNull() ? QStringLiteral("-")
                           : v.typeId() == QMetaType::QDateTime
                               ? v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                               : v.toString());
            }
            std::printf("%s\n", qPrintable(campos.join(QLatin1Char('\t'))));
        }
    }

    void envelhece() {
        db::FbConnection banco;
        abre(banco);
        banco.execute(QStringLiteral("UPDATE ACESSOS SET DATAPING = DATEADD(-31 MINUTE TO "
                                     "DATAPING) WHERE ID = (SELECT MAX(ID) FROM ACESSOS)"));
    }

private:
    // A connection of its own for each request: it sees what the agent committed since.
    void abre(db::FbConnection& banco) const {
        banco.setParams(t::firebirdParams(configDb_));
        banco.open();
    }

    QString dir_;
    QString configDb_;
    t::CentralDb central_;
    std::unique_ptr<t::AppServerSim> simulador_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: backupov_package_site ROOT\n");
        return 2;
    }
    try {
        Sitio sitio(QString::fromLocal8Bit(argv[1]));
        std::printf("pronto\n");
        std::fflush(stdout);
        std::string pedido;
        while (std::getline(std::cin, pedido)) {
            try {
                if (pedido == "sessoes") {
                    sitio.sessoes();
                } else if (pedido == "envelhece") {
                    sitio.envelhece();
                } else {
                    std::printf("erro: pedido desconhecido: %s\n", pedido.c_str());
                }
            } catch (const std::exception& e) {
                std::printf("erro: %s\n", e.what());
            }
            std::printf("fim\n");
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backupov_package_site: %s\n", e.what());
        return 1;
    }
    return 0;
}
