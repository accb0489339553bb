// File download rules that need no server: the server path forms of fb_File and
// fb_DataFile, the updater folder, the updater's arguments and block decoding.

#include "appserver/DownloadArquivo.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using backupov::DownloadArquivo;

namespace {

std::string show(const QString& s) {
    return s.toStdString();
}

} // namespace

TEST(DownloadArquivo, ServerPathForms) {
    struct Caso {
        const char* caminho;
        bool sistema;
        const char* file;     // as fb_File sends it
        const char* dataFile; // as fb_DataFile sends it
    };
    const std::vector<Caso> casos = {
        // a system file: "S36\" for fb_File, "\S36\" for fb_DataFile
        {"backup-ov", true, "S36\\backup-ov", "\\S36\\backup-ov"},
        {"Ferramentas\\gbak.exe", true, "S36\\Ferramentas\\gbak.exe",
         "\\S36\\Ferramentas\\gbak.exe"},
        // not a system file: one leading "\" in both forms
        {"PADRAO\\Atualizador\\AtualizadorExe.exe", false,
         "\\PADRAO\\Atualizador\\AtualizadorExe.exe", "\\PADRAO\\Atualizador\\AtualizadorExe.exe"},
        // a path that already starts with "\": the doubled backslash collapses
        {"\\Scripts\\S36\\001.sql", false, "\\Scripts\\S36\\001.sql", "\\Scripts\\S36\\001.sql"},
        {"\\x.txt", true, "S36\\x.txt", "\\S36\\x.txt"},
        // doubled separators inside the path collapse too
        {"Scripts\\\\S36\\\\002.sql", false, "\\Scripts\\S36\\002.sql", "\\Scripts\\S36\\002.sql"},
        // one pass, left to right: three backslashes become two, four become two
        {"a\\\\\\b", false, "\\a\\\\b", "\\a\\\\b"},
        {"a\\\\\\\\b", true, "S36\\a\\\\b", "\\S36\\a\\\\b"},
        // "/" is not a separator here and stays as it is
        {"dir/arq.txt", false, "\\dir/arq.txt", "\\dir/arq.txt"},
        // an empty path
        {"", false, "\\", "\\"},
        {"", true, "S36\\", "\\S36\\"},
    };
    for (const Caso& c : casos) {
        const QString caminho = QString::fromUtf8(c.caminho);
        EXPECT_EQ(show(DownloadArquivo::CaminhoEnvioFile(caminho, c.sistema)), c.file)
            << c.caminho << " sistema=" << c.sistema;
        EXPECT_EQ(show(DownloadArquivo::CaminhoEnvioDataFile(caminho, c.sistema)), c.dataFile)
            << c.caminho << " sistema=" << c.sistema;
    }
}

TEST(DownloadArquivo, UpdaterFolder) {
    struct Caso {
        const char* pastaPrograma;
        const char* esperado;
    };
    const std::vector<Caso> casos = {
        // below a folder named Orvane: that folder's Utilitarios
        {"/opt/Orvane/Backup-OV", "/opt/Orvane/Utilitarios/"},
        {"/opt/Orvane/Backup-OV/", "/opt/Orvane/Utilitarios/"},
        {"/opt/Orvane/Sistemas/Backup/bin", "/opt/Orvane/Utilitarios/"},
        // any case; the folder keeps its own spelling
        {"/srv/orvane/backup", "/srv/orvane/Utilitarios/"},
        {"/srv/ORVANE/backup", "/srv/ORVANE/Utilitarios/"},
        // the first "Orvane/" counts
        {"/a/Orvane/b/Orvane/c", "/a/Orvane/Utilitarios/"},
        // the program folder is Orvane itself
        {"/opt/Orvane", "/opt/Orvane/Utilitarios/"},
        // a name that ends in "orvane" matches as a text, as the rule reads
        {"/opt/MyOrvane/bin", "/opt/MyOrvane/Utilitarios/"},
        // blanks around the folder are trimmed
        {"  /opt/Orvane/Backup-OV  ", "/opt/Orvane/Utilitarios/"},
        // elsewhere: the Utilitarios of the program folder's parent
        {"/usr/lib/backup-ov", "/usr/lib/Utilitarios/"},
        {"/usr/lib/backup-ov/", "/usr/lib/Utilitarios/"},
        {"/opt/Orvanex/bin", "/opt/Orvanex/Utilitarios/"},
        {"/opt/Orvan/bin", "/opt/Orvan/Utilitarios/"},
        {"/backup-ov", "/Utilitarios/"},
        {"/", "/Utilitarios/"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(show(DownloadArquivo::PastaAtualizador(QString::fromUtf8(c.pastaPrograma))),
                  c.esperado)
            << c.pastaPrograma;
    }
}

TEST(DownloadArquivo, ServerFileName) {
    const std::vector<std::pair<const char*, const char*>> casos = {
        {"PADRAO\\Atualizador\\AtualizadorExe.exe", "AtualizadorExe.exe"},
        {"\\S36\\backup-ov", "backup-ov"},
        {"Scripts/S36/001.sql", "001.sql"},
        {"sem-pasta.txt", "sem-pasta.txt"},
        {"pasta\\", ""},
    };
    for (const auto& [caminho, nome] : casos) {
        EXPECT_EQ(show(DownloadArquivo::NomeArquivoServidor(QString::fromUtf8(caminho))), nome)
            << caminho;
    }
}

TEST(DownloadArquivo, UpdaterArgumentsHoldAPlaceholderWhereThePasswordWas) {
    const QStringList argumentos = DownloadArquivo::ArgumentosAtualizador(
        QStringLiteral("/opt/Orvane/Backup OV/backup-ov"), QStringLiteral("  10.0.0.5 "), 512,
        QStringLiteral("backup-ov"));
    const QStringList esperado = {QStringLiteral("/opt/Orvane/Backup OV/backup-ov"),
                                  QStringLiteral("10.0.0.5"),
                                  QStringLiteral("512"),
                                  QStringLiteral("S36\\backup-ov"),
                                  QStringLiteral("env:BACKUPOV_SENHA_ATUALIZADOR"),
                                  QStringLiteral("1")};
    EXPECT_EQ(argumentos, esperado);
}

TEST(DownloadArquivo, BlockDecoding) {
    struct Caso {
        const char* hex;
        std::optional<QByteArray> bytes;
    };
    const std::vector<Caso> casos = {
        {"", QByteArray()},
        {"41", QByteArray("A")},
        {"4142", QByteArray("AB")},
        {"00FF7f80", QByteArray("\x00\xff\x7f\x80", 4)},
        {"abcdef", QByteArray("\xab\xcd\xef")},
        // an odd digit at the end is not a byte
        {"41422", std::nullopt},
        {"4", std::nullopt},
        // anything that is not a hex digit, wherever it is
        {"4G", std::nullopt},
        {"G4", std::nullopt},
        {"41 42", std::nullopt},
        {"4142\"", std::nullopt},
        {"41-2", std::nullopt},
        {"0x41", std::nullopt},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(DownloadArquivo::DecodificaBloco(QString::fromUtf8(c.hex)), c.bytes) << c.hex;
        QByteArray noLugar(c.hex);
        const bool ok = DownloadArquivo::DecodificaBlocoNoLugar(noLugar);
        EXPECT_EQ(ok, c.bytes.has_value()) << c.hex;
        if (ok) {
            EXPECT_EQ(noLugar, *c.bytes) << c.hex;
        }
    }
    // Bytes beyond ASCII are not digits either.
    QByteArray alto("\xb4\xb1");
    EXPECT_FALSE(DownloadArquivo::DecodificaBlocoNoLugar(alto));
    // Characters beyond Latin-1 whose low byte is a hex digit are not digits.
    const QString largo = QString(QChar(0x0141)) + QChar(0x0141);
    EXPECT_EQ(DownloadArquivo::DecodificaBloco(largo), std::nullopt);
}
