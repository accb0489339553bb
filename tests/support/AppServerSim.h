#pragma once

// The application-server simulator (tools/appserver-sim/appserver_sim.py) on a free
// loopback port, for one test, with its files in a given folder. Stopped when destroyed.

#include "support/TestEnv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <curl/curl.h>
#include <memory>
#include <stdexcept>

namespace backupov::test {

inline size_t acumulaResposta(char* dados, size_t tamanho, size_t n, void* destino) {
    static_cast<QByteArray*>(destino)->append(dados, static_cast<qsizetype>(tamanho * n));
    return tamanho * n;
}

class AppServerSim {
public:
    AppServerSim(const QString& dir, const QJsonObject& config) {
        const QString configFile = dir + QStringLiteral("/sim-config.json");
        const QString portFile = dir + QStringLiteral("/sim-port");
        writeFile(configFile, QJsonDocument(config).toJson());
        QString script =
            QStringLiteral(BACKUPOV_SOURCE_DIR "/tools/appserver-sim/appserver_sim.py");
        if (!QFile::exists(script)) {
            script = QStringLiteral(BACKUPOV_SOURCE_DIR "/tools/appserver-sim/simulator.py");
        }
        processo_ = std::make_unique<QProcess>();
        processo_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processo_->start(QStringLiteral("/usr/bin/python3"),
                         {script, QStringLiteral("--config"), configFile, QStringLiteral("--port"),
                          QStringLiteral("0"), QStringLiteral("--port-file"), portFile,
                          QStringLiteral("--record"), dir + QStringLiteral("/sim-calls.jsonl"),
                          QStringLiteral("--quiet")});
        QElapsedTimer relogio;
        relogio.start();
        while (relogio.elapsed() < 15000) {
            const QString texto = readFile(portFile).trimmed();
            if (!texto.isEmpty()) {
                port_ = texto.toInt();
                return;
            }
            if (processo_->state() == QProcess::NotRunning) {
                break;
            }
            processo_->waitForFinished(50);
        }
        throw std::runtime_error("the application-server simulator did not start: " +
                                 script.toStdString());
    }

    ~AppServerSim() {
        processo_->terminate();
        if (!processo_->waitForFinished(5000)) {
            processo_->kill();
            processo_->waitForFinished(5000);
        }
    }

    AppServerSim(const AppServerSim&) = delete;
    AppServerSim& operator=(const AppServerSim&) = delete;

    int port() const { return port_; }

    void configura(const QJsonObject& parte) {
        controle("POST", QStringLiteral("config"), QJsonDocument(parte).toJson());
    }
    void reinicia() { controle("POST", QStringLiteral("reset"), "{}"); }
    void esqueceTokens() { controle("POST", QStringLiteral("forget-tokens"), "{}"); }
    void liberaPendentes() { controle("POST", QStringLiteral("release-hung"), "{}"); }
    void limpaChamadas() { controle("DELETE", QStringLiteral("calls")); }
    QJsonObject estado() {
        return QJsonDocument::fromJson(controle("GET", QStringLiteral("state"))).object();
    }
    QJsonArray chamadas() {
        return QJsonDocument::fromJson(controle("GET", QStringLiteral("calls"))).array();
    }
    // The methods of the recorded calls, in order, without the keep-alive pings unless
    // asked for.
    QStringList metodos(bool comPing = false) {
        QStringList nomes;
        for (const QJsonValue& c : chamadas()) {
            const QString m = c.toObject().value(QStringLiteral("method")).toString();
            if (comPing || m != QLatin1String("Ping")) {
                nomes << m;
            }
        }
        return nomes;
    }
    QList<QJsonObject> chamadasDe(const QString& metodo) {
        QList<QJsonObject> lista;
        for (const QJsonValue& c : chamadas()) {
            if (c.toObject().value(QStringLiteral("method")).toString() == metodo) {
                lista << c.toObject();
            }
        }
        return lista;
    }
    QStringList tokens() { return estado().value(QStringLiteral("tokens")).toObject().keys(); }

private:
    QByteArray controle(const char* verbo, const QString& caminho, const QByteArray& corpo = {}) {
        const QByteArray url =
            QStringLiteral("http://127.0.0.1:%1/_control/%2").arg(port_).arg(caminho).toUtf8();
        CURL* c = curl_easy_init();
        QByteArray resposta;
        curl_slist* cabecalhos = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verbo);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabecalhos);
        if (!corpo.isEmpty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, corpo.constData());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(corpo.size()));
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &acumulaResposta);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &resposta);
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(cabecalhos);
        curl_easy_cleanup(c);
        if (rc != CURLE_OK || status != 200) {
            throw std::runtime_error("simulator control " + std::string(verbo) + " " +
                                     url.toStdString() + " failed: " + resposta.toStdString());
        }
        return resposta;
    }

    std::unique_ptr<QProcess> processo_;
    int port_ = 0;
};

// The salt and the clock user of a test's application server, which the agent settings
// carry too; by default those of the shipped settings file, so an agent running with that
// file and the simulator agree.
struct ChavesServidor {
    QString sal = shippedSetting(QStringLiteral("ServidorAplicacao"), QStringLiteral("Sal"));
    QString usuarioRelogio =
        shippedSetting(QStringLiteral("ServidorAplicacao"), QStringLiteral("UsuarioRelogio"));
};

// The simulator's configuration: the salt and the clock user of `chaves`, with `extra`
// merged over them.
inline QJsonObject configuracaoSimulador(const QJsonObject& extra = {},
                                         const ChavesServidor& chaves = {}) {
    QJsonObject config{{QStringLiteral("salt"), chaves.sal},
                       {QStringLiteral("clock_user"), chaves.usuarioRelogio}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        config.insert(it.key(), it.value());
    }
    return config;
}

// The simulator as an agent process of a test finds it: started in `dir` with the shipped
// salt and clock user, naming `configDb` as the configuration database and dir/repositorio
// as the repository (`extra` merged over), and path.ini in the Utilitarios folder below
// dir/pf (the ProgramFiles of the agent's settings file, support/AgentConfig.h) pointing
// at it.
inline std::unique_ptr<AppServerSim> simuladorDoAgente(const QString& dir, const QString& configDb,
                                                       const QJsonObject& extra = {}) {
    QJsonObject config{{QStringLiteral("database"), configDb},
                       {QStringLiteral("repository"), dir + QStringLiteral("/repositorio")}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        config.insert(it.key(), it.value());
    }
    auto simulador = std::make_unique<AppServerSim>(dir, configuracaoSimulador(config));
    writeFile(
        dir + QStringLiteral("/pf/Orvane/Utilitarios/path.ini"),
        QStringLiteral("[SISTEMA]\nIP=127.0.0.1\nPORTA=%1\nTCP=512\n").arg(simulador->port()));
    return simulador;
}

} // namespace backupov::test
