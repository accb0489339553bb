// The choice of a transfer-server session by kind and group, made before any connection.

#include "transfer/FtpRemoteServer.h"
#include "transfer/RemoteServer.h"
#include "transfer/SftpRemoteServer.h"

#include <gtest/gtest.h>

using namespace backupov;

namespace {

// Builds a config whose four ports are all valid and different, so a test that spoils one of them
// knows no other port can cause a failure.
ConfigFtp configuracao() {
    ConfigFtp c;
    c.banco.porta = QStringLiteral("21");
    c.banco.portaSsh = QStringLiteral("22");
    c.arquivos.porta = QStringLiteral("2121");
    c.arquivos.portaSsh = QStringLiteral("2222");
    return c;
}

// The path is only passed along; no test here creates the file.
const QString KnownHosts = QStringLiteral("/nao-usado/known_hosts");

TEST(CriaServidorRemoto, KindZeroIsFtpAndEveryOtherKindSftp) {
    // Besides 1, the kinds 2, -1 and 7 check that any nonzero kind, including negative and
    // unlisted ones, gives an SFTP session.
    for (const int tipo : {0, 1, 2, -1, 7}) {
        for (const int perfil : {PerfilBanco, PerfilArquivos}) {
            SCOPED_TRACE(testing::Message() << "tipo " << tipo << ", perfil " << perfil);
            const std::unique_ptr<ServidorRemoto> s =
                CriaServidorRemoto(tipo, perfil, configuracao(), KnownHosts);
            ASSERT_NE(s, nullptr);
            // The two checks compare casts with opposite conditions, so exactly one of the casts
            // must succeed for each kind.
            EXPECT_EQ(dynamic_cast<ServidorFtp*>(s.get()) != nullptr, tipo == 0);
            EXPECT_EQ(dynamic_cast<ServidorSftp*>(s.get()) != nullptr, tipo != 0);
            EXPECT_FALSE(s->conectado());
        }
    }
}

// Only the port of the session's own kind and group counts, and a bad one stops the session
// from being made at all.
TEST(CriaServidorRemoto, APortThatIsNotANumberRaisesForItsOwnKindAndGroupOnly) {
    // Each row spoils one port. For example, row three gives an FTP session for the banco group
    // but spoils only arquivos.porta, so creation must not throw.
    const struct {
        int tipo;
        int perfil;
        // Pointer to the member of GrupoFtp that receives the bad text.
        QString GrupoFtp::*campo;
        // Chooses the group whose field is spoiled: true for banco, false for arquivos.
        bool grupoBanco;
        bool levanta;
    } casos[] = {
        {0, PerfilBanco, &GrupoFtp::porta, true, true},
        {0, PerfilArquivos, &GrupoFtp::porta, false, true},
        {0, PerfilBanco, &GrupoFtp::porta, false, false},
        {0, PerfilBanco, &GrupoFtp::portaSsh, true, false},
        {1, PerfilBanco, &GrupoFtp::portaSsh, true, true},
        {1, PerfilArquivos, &GrupoFtp::portaSsh, false, true},
        {1, PerfilArquivos, &GrupoFtp::portaSsh, true, false},
        {1, PerfilBanco, &GrupoFtp::porta, true, false},
    };
    for (const auto& c : casos) {
        // Text with a trailing letter and empty text must both be refused.
        for (const QString& texto : {QStringLiteral("21a"), QStringLiteral("")}) {
            SCOPED_TRACE(testing::Message() << "tipo " << c.tipo << ", perfil " << c.perfil
                                            << ", grupo " << (c.grupoBanco ? "banco" : "arquivos")
                                            << ", porta '" << texto.toStdString() << "'");
            ConfigFtp config = configuracao();
            (c.grupoBanco ? config.banco : config.arquivos).*c.campo = texto;
            if (c.levanta) {
                EXPECT_THROW(CriaServidorRemoto(c.tipo, c.perfil, config, KnownHosts),
                             std::exception);
            } else {
                EXPECT_NO_THROW(CriaServidorRemoto(c.tipo, c.perfil, config, KnownHosts));
            }
        }
    }
}

} // namespace
