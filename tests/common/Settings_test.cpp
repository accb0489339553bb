#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace backupov;

namespace {

QString shippedSettings() {
    QFile f(QStringLiteral(BACKUPOV_SOURCE_DIR "/config/backup-ov.ini"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromUtf8(f.readAll());
}

QString write(const QString& dir, const QString& text) {
    const QString path = dir + QStringLiteral("/backup-ov.ini");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    return path;
}

} // namespace

TEST(Settings, ShippedFileLoadsWithTheBuiltInValuesAndPlatformDefaults) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    const AgentSettings s =
        AgentSettings::load(write(dir, shippedSettings()), QStringLiteral("/usr/lib/backup-ov"));
    EXPECT_EQ(s.pastaPrograma, QStringLiteral("/usr/lib/backup-ov"));
    EXPECT_EQ(s.programFiles, QStringLiteral("/opt"));
    EXPECT_TRUE(s.estacoesInternas.isEmpty());
    EXPECT_EQ(s.bancoUsuario, QStringLiteral("sysdba"));
    EXPECT_EQ(s.portaPadrao, 3052);
    EXPECT_EQ(s.centralPorta, 3306);
    EXPECT_EQ(s.centralBanco, QStringLiteral("backup"));
    EXPECT_EQ(s.centralUsuario, QStringLiteral("root"));
    EXPECT_EQ(s.usuarioRelogio, QStringLiteral("VIZEDOZI"));
    EXPECT_EQ(s.servicoNome, QStringLiteral("OrvaneSistemasClientServer"));
    EXPECT_EQ(s.servicoExecutavel, QStringLiteral("OvClienteServidor.exe"));
    EXPECT_EQ(s.servicoControle, QStringLiteral("systemctl"));
    EXPECT_EQ(s.bibliotecaSenha, QStringLiteral("/usr/lib/backup-ov/libTekalBKP.so"));
    EXPECT_TRUE(s.enderecoIp.endsWith(QStringLiteral("/backup/ip.php")));
}

TEST(Settings, RelativeFoldersAreBelowTheSettingsFileAndStationsAreTrimmed) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    QString text = shippedSettings();
    text.replace(QStringLiteral("PastaPrograma=\n"), QStringLiteral("PastaPrograma=programa\n"));
    text.replace(QStringLiteral("ProgramFiles=\n"), QStringLiteral("ProgramFiles=/srv/pf\n"));
    text.replace(QStringLiteral("EstacoesInternas=\n"),
                 QStringLiteral("EstacoesInternas= SUPORTE01 ;DEV-02;;\n"));
    const AgentSettings s = AgentSettings::load(write(dir, text), QStringLiteral("/nao/usado"));
    EXPECT_EQ(s.pastaPrograma, dir + QStringLiteral("/programa"));
    EXPECT_EQ(s.programFiles, QStringLiteral("/srv/pf"));
    EXPECT_EQ(s.estacoesInternas,
              (QStringList{QStringLiteral("SUPORTE01"), QStringLiteral("DEV-02")}));
    EXPECT_EQ(s.programPath(QStringLiteral("dados.ini")),
              dir + QStringLiteral("/programa/dados.ini"));
}

bool introducedLater(const QString& section, const QString& key) {
    for (const ChaveComPadrao& c : ChavesComPadrao) {
        if (section == QLatin1String(c.secao) && key == QLatin1String(c.chave)) {
            return true;
        }
    }
    return false;
}

TEST(Settings, EveryMissingKeyIsAnErrorNamingSectionAndKey) {
    const QString full = shippedSettings();
    const QRegularExpression keyLine(QStringLiteral("^(\\w+)=.*$"),
                                     QRegularExpression::MultilineOption);
    int checked = 0;
    QString section;
    for (const QString& line : full.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        const auto m = keyLine.match(line);
        if (!m.hasMatch() || introducedLater(section, m.captured(1))) {
            continue;
        }
        QString text = full;
        text.replace(line + QLatin1Char('\n'), QString());
        const QString dir = test::scratchDir(QStringLiteral("settings"));
        const QString path = write(dir, text);
        try {
            AgentSettings::load(path, dir);
            ADD_FAILURE() << "no error without " << line.toStdString();
        } catch (const SettingsError& e) {
            const QString msg = QString::fromStdString(e.what());
            EXPECT_TRUE(msg.contains(path)) << e.what();
            EXPECT_TRUE(msg.contains(m.captured(1)) &&
                        msg.contains(QLatin1Char('[') + section + QLatin1Char(']')))
                << e.what();
        }
        ++checked;
    }
    EXPECT_GE(checked, 20);
}

TEST(Settings, BadFilesAndValuesAreClearErrors) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    try {
        AgentSettings::load(dir + QStringLiteral("/falta.ini"), dir);
        ADD_FAILURE();
    } catch (const SettingsError& e) {
        EXPECT_TRUE(QString::fromStdString(e.what()).contains(dir + QStringLiteral("/falta.ini")));
    }
    QString text = shippedSettings();
    text.replace(QStringLiteral("PortaPadrao=3052"), QStringLiteral("PortaPadrao=30x2"));
    try {
        AgentSettings::load(write(dir, text), dir);
        ADD_FAILURE();
    } catch (const SettingsError& e) {
        EXPECT_TRUE(QString::fromStdString(e.what()).contains(QStringLiteral("PortaPadrao")))
            << e.what();
        EXPECT_TRUE(QString::fromStdString(e.what()).contains(QStringLiteral("linha"))) << e.what();
    }
    text = shippedSettings();
    text.replace(QStringLiteral("Sal=Pravonelkitrush5096"), QStringLiteral("Sal="));
    EXPECT_THROW(AgentSettings::load(write(dir, text), dir), SettingsError);
}

// A file written before a key existed: each key introduced later takes its default and is
// named once in the program log; the password key takes the password it was split from.
TEST(Settings, AnOlderFileWithoutTheKeysIntroducedLaterStartsWithTheirDefaults) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    QString text = shippedSettings();
    text.replace(QStringLiteral("SenhaRestauracao=quorbline"),
                 QStringLiteral("SenhaRestauracao=Velha#Senha"));
    text.remove(QRegularExpression(QStringLiteral("^(SenhaBancos|Gbak|ManterBackupsLocais|"
                                                  "IdadeMaximaBackupHoras)=.*\n"),
                                   QRegularExpression::MultilineOption));
    text.replace(QStringLiteral("PastaPrograma=\n"), QStringLiteral("PastaPrograma=programa\n"));
    const AgentSettings s = AgentSettings::load(write(dir, text), dir);
    EXPECT_EQ(s.senhaBancos, QStringLiteral("Velha#Senha"));
    EXPECT_EQ(s.gbak, (QStringList{QStringLiteral("/opt/Repositorios/Orvane/S36/gbak"),
                                   QStringLiteral("/usr/bin/gbak")}));
    EXPECT_EQ(s.manterBackupsLocais, 0);
    EXPECT_EQ(s.idadeMaximaBackupHoras, 26);
    EXPECT_EQ(s.chavesAusentes, (QStringList{QStringLiteral("[Firebird] SenhaBancos"),
                                             QStringLiteral("[Firebird] Gbak"),
                                             QStringLiteral("[Agente] ManterBackupsLocais"),
                                             QStringLiteral("[Agente] IdadeMaximaBackupHoras")}));

    ProgramLog::setFolder(s.pastaPrograma); // not there yet: it is made
    RegistraChavesAusentes(s);
    QFile log(ProgramLog::filePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("[Firebird] SenhaBancos")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("SenhaRestauracao")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("[Firebird] Gbak")));
    EXPECT_FALSE(log.fileName().isEmpty());
    for (const QString& l : lines) {
        EXPECT_FALSE(l.contains(QStringLiteral("Velha#Senha"))) << l.toStdString();
    }
    ProgramLog::setFolder(QString());

    // The shipped file has every key: nothing to say.
    EXPECT_TRUE(AgentSettings::load(write(dir, shippedSettings()), dir).chavesAusentes.isEmpty());
}

// Windows editors write CR LF and a byte-order mark: the same settings as the plain file.
TEST(Settings, CrLfAndByteOrderMarkReadAsThePlainFile) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    const AgentSettings plain = AgentSettings::load(write(dir, shippedSettings()), dir);
    QString windows = shippedSettings();
    windows.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    windows.prepend(QChar(0xFEFF));
    const AgentSettings s = AgentSettings::load(write(dir, windows), dir);
    EXPECT_EQ(s.pastaPrograma, plain.pastaPrograma);
    EXPECT_EQ(s.bibliotecaSenha, plain.bibliotecaSenha); // the first section's first keys
    EXPECT_EQ(s.senhaBancos, plain.senhaBancos);
    EXPECT_EQ(s.gbak, plain.gbak);
    EXPECT_EQ(s.servicoControle, QStringLiteral("systemctl")); // the last line
    EXPECT_TRUE(s.chavesAusentes.isEmpty());
}

TEST(Settings, AKeyGivenTwiceIsAnErrorNamingItAndBothLines) {
    struct Case {
        const char* what;
        QString text;
        const char* key;
    };
    const QString full = shippedSettings();
    QString sameSection = full;
    sameSection.replace(QStringLiteral("PortaPadrao=3052\n"),
                        QStringLiteral("PortaPadrao=3052\nportapadrao = 3050\n"));
    QString repeatedSection = full + QStringLiteral("\n[Agente]\nManterBackupsLocais=3\n");
    const Case cases[] = {
        {"same section, other case", sameSection, "portapadrao"},
        {"section repeated further down", repeatedSection, "ManterBackupsLocais"}};
    for (const Case& c : cases) {
        const QString dir = test::scratchDir(QStringLiteral("settings"));
        try {
            AgentSettings::load(write(dir, c.text), dir);
            ADD_FAILURE() << c.what;
        } catch (const SettingsError& e) {
            const QString msg = QString::fromStdString(e.what());
            EXPECT_TRUE(msg.contains(QLatin1String(c.key))) << c.what << ": " << e.what();
            EXPECT_TRUE(msg.contains(QStringLiteral("duas vezes"))) << e.what();
            EXPECT_TRUE(msg.contains(QRegularExpression(QStringLiteral("linhas \\d+ e \\d+"))))
                << e.what();
        }
    }
}

TEST(Settings, NumbersOfTheNewKeysAreChecked) {
    const QString dir = test::scratchDir(QStringLiteral("settings"));
    const std::pair<QString, QString> bad[] = {
        {QStringLiteral("ManterBackupsLocais=0"), QStringLiteral("ManterBackupsLocais=-1")},
        {QStringLiteral("ManterBackupsLocais=0"), QStringLiteral("ManterBackupsLocais=tres")},
        {QStringLiteral("IdadeMaximaBackupHoras=26"), QStringLiteral("IdadeMaximaBackupHoras=0")},
        {QStringLiteral("ReenvioEsperas=5min,15min,1h"), QStringLiteral("ReenvioEsperas=5m")},
        {QStringLiteral("ReenvioEsperas=5min,15min,1h"), QStringLiteral("ReenvioEsperas=0s")},
        {QStringLiteral("ReenvioEsperas=5min,15min,1h"), QStringLiteral("ReenvioEsperas=")},
        {QStringLiteral("ReenvioDispersaoPct=20"), QStringLiteral("ReenvioDispersaoPct=101")},
        {QStringLiteral("JanelaEnvio=\n"), QStringLiteral("JanelaEnvio=22h-6h\n")},
        {QStringLiteral("JanelaEnvio=\n"), QStringLiteral("JanelaEnvio=24:00-06:00\n")},
        {QStringLiteral("EspelhoSessaoOciosaS=60"), QStringLiteral("EspelhoSessaoOciosaS=0")},
    };
    for (const auto& [from, to] : bad) {
        QString text = shippedSettings();
        text.replace(from, to);
        EXPECT_THROW(AgentSettings::load(write(dir, text), dir), SettingsError) << to.toStdString();
    }
    QString text = shippedSettings();
    text.replace(QStringLiteral("ManterBackupsLocais=0"), QStringLiteral("ManterBackupsLocais=7"));
    EXPECT_EQ(AgentSettings::load(write(dir, text), dir).manterBackupsLocais, 7);

    text = shippedSettings();
    text.replace(QStringLiteral("ReenvioEsperas=5min,15min,1h"),
                 QStringLiteral("ReenvioEsperas=30s, 2min ,1h"));
    text.replace(QStringLiteral("JanelaEnvio=\n"), QStringLiteral("JanelaEnvio=22:00-06:30\n"));
    const AgentSettings s = AgentSettings::load(write(dir, text), dir);
    using std::chrono::seconds;
    EXPECT_EQ(s.reenvioEsperas, (std::vector<seconds>{seconds(30), seconds(120), seconds(3600)}));
    EXPECT_EQ(s.janelaEnvio.texto(), QStringLiteral("22:00-06:30"));
}
