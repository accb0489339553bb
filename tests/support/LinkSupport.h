#pragma once

// What the slow-link tests share (tests run inside scripts/slow-link, whose sshd and FTP
// server listen on the ports of test-settings.ini in a network namespace of their own):
// an upload driver set up for both servers, a random archive, and the piece on the server
// sampled as it grows, to measure the rate where the bytes land.

#include "common/RunState.h"
#include "common/Settings.h"
#include "support/RecordingUi.h"
#include "transfer/UploadDriver.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace backupov::test {

// The whole file's MD5 in hex; empty when it cannot be read.
QByteArray md5(const QString& arquivo);
// A file of `tamanho` random bytes (nothing on the way can compress it).
void arquivoAleatorio(const QString& caminho, qint64 tamanho);

// One look at the server's file: seconds since the sampling began, its size then.
struct Amostra {
    double segundos = 0;
    qint64 tamanho = 0;
};

// A stretch between two samples, and the rate the server received at over it.
struct Trecho {
    Amostra de, ate;
    double segundos() const { return ate.segundos - de.segundos; }
    double taxa() const;
    std::string texto() const;
};

// Looks at the first of `caminhos` that exists every 100 ms, from a thread of its own,
// until para(): the piece under its temporary name first, then the final name.
class Amostrador {
public:
    explicit Amostrador(QStringList caminhos);
    ~Amostrador();
    Amostrador(const Amostrador&) = delete;
    Amostrador& operator=(const Amostrador&) = delete;
    std::vector<Amostra> para();
    // The size now (the first path that exists; 0 when none does).
    qint64 tamanhoAgora() const;

private:
    QStringList caminhos_;
    std::atomic<bool> parar_{false};
    std::vector<Amostra> amostras_;
    std::thread thread_;
};

// The steady part of an upload of `total` bytes: from the first sample `aquecimento`
// seconds after the first bytes arrived to the last sample before the file was whole.
Trecho trechoDeRegime(const std::vector<Amostra>& amostras, qint64 total, double aquecimento);
// `trecho` cut into consecutive stretches of about `segundos` each (the last partial one
// left out).
std::vector<Trecho> janelas(const std::vector<Amostra>& amostras, const Trecho& trecho,
                            double segundos);
// The samples, one a second, for a failure's message.
std::string descreve(const std::vector<Amostra>& amostras);

// Bytes the shaped loopback has carried so far, both ways (the tbf's counter, tc -s).
qint64 bytesNoEnlace();
// Kills (SIGKILL) every per-connection process of the namespace's sshd, the descendants of
// its listener: each session drops as on a cut line. How many were killed.
int cortaSessoesSftp();
// Destroys every established TCP connection of the namespace at both ends (ss -K): each
// side's next call fails, as on a cut line, while the servers go on listening.
void cortaConexoes();

// The upload driver against the namespace's servers, group banco of both kinds, into a base
// folder of its own; the archive `arquivo_` (written by the test) goes as `destino_` into
// 2020/03/S/E/. Fails the test at once outside scripts/slow-link.
class EnvioNoEnlace : public ::testing::Test {
protected:
    void SetUp() override;
    // The group's password for kind `tipo` (0 FTP, 1 SFTP), before the upload.
    void usa(int tipo);
    TFrm_Progress::Contexto contexto();
    QString logPrograma() const;
    // Where the archive lands by kind `tipo` (0 FTP, 1 SFTP), and its piece on the way.
    QString noServidor(int tipo) const;
    QString pecaNoServidor(int tipo) const;

    QString dir_, raizFtp_, raizSftp_, base_, arquivo_, destino_;
    AgentSettings settings_;
    UiDeTeste ui_;
    ConfigFtp config_;
    EstadoExecucao estado_;
    QStringList memo_;
};

} // namespace backupov::test
