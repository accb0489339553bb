// The upload driver on a slow link. Runs inside scripts/slow-link: a network namespace
// whose loopback tc tbf shapes, with an sshd and an FTP server of its own on the ports of
// test-settings.ini. The cap on the site's uplink ([Transferencia] LimiteEnvioKiBs) holds
// over more than half a minute, by FTP and by SFTP, measured where the bytes land; an
// upload whose connections are cut every 20 s arrives whole in one call, by FTP and by
// SFTP, without sending the archive again from its start.

#include "support/LinkSupport.h"

#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace backupov;
namespace t = backupov::test;

namespace {

std::string nomeTipo(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Ftp" : "Sftp";
}

class EnlaceLentoTest : public t::EnvioNoEnlace, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Tipos, EnlaceLentoTest, ::testing::Values(0, 1), nomeTipo);

class EnlaceCortadoTest : public t::EnvioNoEnlace, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Tipos, EnlaceCortadoTest, ::testing::Values(0, 1), nomeTipo);

} // namespace

// 256 KiB/s on a link of 16 Mbit/s (about 1.9 MiB/s): the cap, not the link, sets the pace.
// The rate is the server's: the growth of the piece it holds, from 2 s after the first
// bytes (the connection's start) to the last sample before it is whole, over 35 s or more.
// Every 10 s of it stays within a quarter of the cap too: a pacing that sends in bursts
// and waits shows there, however right its average.
TEST_P(EnlaceLentoTest, TheCapOnTheUplinkHoldsOverHalfAMinute) {
    constexpr qint64 Limite = 256 * 1024;
    settings_.limiteEnvioKiBs = 256;
    const qint64 tamanho = 40 * Limite;
    t::arquivoAleatorio(arquivo_, tamanho);

    usa(GetParam());
    t::Amostrador amostras({pecaNoServidor(GetParam()), noServidor(GetParam())});
    TFrm_Progress janela(contexto());
    ASSERT_TRUE(
        janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), destino_, arquivo_, GetParam()))
        << logPrograma().toStdString();
    const std::vector<t::Amostra> a = amostras.para();
    EXPECT_EQ(t::md5(noServidor(GetParam())), t::md5(arquivo_));

    const t::Trecho medido = t::trechoDeRegime(a, tamanho, 2.0);
    ASSERT_GE(medido.segundos(), 35.0) << t::descreve(a);
    const double taxa = medido.taxa();
    EXPECT_GE(taxa, 0.9 * Limite) << t::descreve(a);
    EXPECT_LE(taxa, 1.1 * Limite) << t::descreve(a);
    for (const t::Trecho& janela10 : t::janelas(a, medido, 10.0)) {
        SCOPED_TRACE(janela10.texto());
        EXPECT_GE(janela10.taxa(), 0.75 * Limite);
        EXPECT_LE(janela10.taxa(), 1.25 * Limite);
    }
}

// A line that drops every 20 s on a link of 16 Mbit/s. SFTP: the server's per-connection
// processes are killed, as a cut line ends a session; FTP (one server process for every
// session): every open connection of the link is destroyed at both ends (ss -K). One upload
// call still delivers the archive, byte for byte, and the link carries little more than the
// archive once, where starting again after each cut would carry again everything the
// server held at each cut.
TEST_P(EnlaceCortadoTest, AnUploadCutEveryTwentySecondsArrivesWholeWithoutStartingOver) {
    const int tipo = GetParam();
    usa(tipo);
    const qint64 tamanho = qint64{96} * 1024 * 1024; // about 55 s at the link's rate
    t::arquivoAleatorio(arquivo_, tamanho);
    t::Amostrador amostras({pecaNoServidor(tipo), noServidor(tipo)});
    const qint64 antes = t::bytesNoEnlace();

    std::vector<qint64> noServidorAoCortar; // what the server held at each cut
    std::atomic<bool> fim{false};
    std::thread cortador([&] {
        using namespace std::chrono;
        auto proximo = steady_clock::now() + seconds(20);
        while (!fim && noServidorAoCortar.size() < 10) {
            std::this_thread::sleep_for(milliseconds(50));
            if (steady_clock::now() >= proximo) {
                noServidorAoCortar.push_back(amostras.tamanhoAgora());
                if (tipo == 0) {
                    t::cortaConexoes();
                } else {
                    t::cortaSessoesSftp();
                }
                proximo += seconds(20);
            }
        }
    });
    TFrm_Progress janela(contexto());
    const bool chegou =
        janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), destino_, arquivo_, tipo);
    fim = true;
    cortador.join();
    const qint64 noEnlace = t::bytesNoEnlace() - antes;
    amostras.para();

    ASSERT_TRUE(chegou) << janela.erro().toStdString() << "\n" << logPrograma().toStdString();
    EXPECT_EQ(t::md5(noServidor(tipo)), t::md5(arquivo_));
    EXPECT_FALSE(QFileInfo::exists(pecaNoServidor(tipo)));
    EXPECT_FALSE(estado_.FalhaEnvio);
    ASSERT_GE(noServidorAoCortar.size(), 2U) << "the upload ended before the second cut";
    qint64 perdidoRecomecando = 0;
    for (const qint64 n : noServidorAoCortar) {
        perdidoRecomecando += n;
    }
    // The cuts fell where starting over would cost at least half the archive again.
    ASSERT_GT(perdidoRecomecando, tamanho / 2);
    // Headers, acknowledgements and what was in flight at each cut, on top of the archive.
    EXPECT_LT(noEnlace, tamanho + tamanho / 4)
        << "link bytes " << noEnlace << ", archive " << tamanho << ", starting over would send "
        << tamanho + perdidoRecomecando << " and more";
}
