// The upload driver on a slow link. Runs inside scripts/slow-link: a network namespace
// whose loopback tc tbf shapes, with an sshd and an FTP server of its own on the ports of
// test-settings.ini. The cap on the site's uplink ([Transferencia] LimiteEnvioKiBs) holds
// over more than half a minute, by FTP and by SFTP, measured where the bytes land.

#include "support/LinkSupport.h"

#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

std::string nomeTipo(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Ftp" : "Sftp";
}

class EnlaceLentoTest : public t::EnvioNoEnlace, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Tipos, EnlaceLentoTest, ::testing::Values(0, 1), nomeTipo);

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
