// The SSH and SFTP client's logic that needs no server: the status texts, the reading of
// directory entries and their order, permission texts, the choice of login methods, the
// keyboard-interactive answer and the two connection profiles.

#include "backup/CentralDatabase.h"
#include "transfer/KnownHostsFile.h"
#include "transfer/SftpClient.h"
#include "transfer/SftpProfile.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace backupov;

namespace {

// Converts to std::string so EXPECT_EQ can compare against plain literals and print a readable
// value when it fails.
std::string show(const QString& s) {
    return s.toStdString();
}

// Value-initialises the record, so uid, gid and times are zero, then sets only the flag word,
// permissions and size; each test chooses which fields count through the flag bits it passes.
LIBSSH2_SFTP_ATTRIBUTES atributos(unsigned long flags, unsigned long permissions = 0,
                                  libssh2_uint64_t size = 0) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    a.flags = flags;
    a.permissions = permissions;
    a.filesize = size;
    return a;
}

// The flag bit that makes the permissions field count; the case without it shows the permissions
// are then read as 0.
constexpr unsigned long Perm = LIBSSH2_SFTP_ATTR_PERMISSIONS;

} // namespace

// ---- Status texts ---------------------------------------------------------------------------

TEST(SFTPStatusText, KeepsTheTextsOfTheStatusCodes) {
    // Codes 22 and 0xFFFFFFFF both give "Unknown error": any code past the last known one (21)
    // falls to the same default text.
    const struct {
        unsigned long status;
        const char* texto;
    } casos[] = {
        {0, "No error"},
        {2, "No such file"},
        {4, "Failure"},
        {5, "Bad messagge"}, // spelled as the program always showed it
        {11, "File exists"},
        {16, "Unknown principal"},
        {21, "Link loop"},
        {22, "Unknown error"},
        {0xFFFFFFFFUL, "Unknown error"},
    };
    // The streamed status names the failing row, since the loop runs all cases in one test.
    for (const auto& c : casos) {
        EXPECT_EQ(show(SFTPStatusText(c.status)), c.texto) << "status " << c.status;
    }
}

// A fresh client has no session; a request must throw ESSH2Exception, while List, Disconnect and
// Cancel must return without throwing and leave no items.
TEST(SFTPClient, WithoutAChannelEveryRequestFailsWithNoConnection) {
    TSFTPClient cliente;
    try {
        cliente.DeleteFile(QStringLiteral("x"));
        // Reached only if DeleteFile returned normally, which turns a missing exception into a
        // failure.
        FAIL() << "no error";
    } catch (const ESSH2Exception& e) {
        EXPECT_EQ(show(e.message()), "SFTP: No connection");
    }
    EXPECT_FALSE(cliente.Connected());
    cliente.List(); // nothing when not connected
    EXPECT_EQ(cliente.DirectoryItems().Count(), 0);
    cliente.Disconnect(); // safe when nothing is open
    cliente.Cancel(true);
    EXPECT_EQ(show(cliente.Version()), "TSFTPClient v0.5");
    EXPECT_TRUE(cliente.GetSessionMethodsStr().isEmpty());
}

// ---- Directory entries ----------------------------------------------------------------------

TEST(TSFTPItems, ParseEntryBuffersReadsTypeSizeOwnerAndTimes) {
    // The octal type field of the mode picks the item type: 001 FIFO, 002 character device, 004
    // folder, 006 block device, 010 file, 012 link, 014 socket. No type bits give sitUnknown, and
    // so does a mode without the Perm flag, whose permissions then read as 0.
    const struct {
        const char* nome;
        LIBSSH2_SFTP_ATTRIBUTES attrs;
        TSFTPItemType tipo;
        quint32 permissoes;
    } casos[] = {
        {"fifo", atributos(Perm, 0010644), sitFIFO, 0010644},
        {"chr", atributos(Perm, 0020600), sitCharDev, 0020600},
        {"dir", atributos(Perm, 0040755), sitDirectory, 0040755},
        {"blk", atributos(Perm, 0060660), sitBlockDev, 0060660},
        {"reg", atributos(Perm, 0100644), sitFile, 0100644},
        {"sock", atributos(Perm, 0140777), sitSocket, 0140777},
        // A link that cannot be resolved (here: no client to ask).
        {"link", atributos(Perm, 0120777), sitSymbolicLink, 0120777},
        {"sem bits de tipo", atributos(Perm, 0644), sitUnknown, 0644},
        {"sem permissões", atributos(0, 0100644), sitUnknown, 0},
    };
    TSFTPItems itens;
    for (const auto& c : casos) {
        // Every call here appends one item in call order, so index i below matches casos[i].
        itens.ParseEntryBuffers(QByteArray(c.nome), QByteArray(), c.attrs, 65001);
    }
    ASSERT_EQ(itens.Count(), static_cast<int>(std::size(casos)));
    for (int i = 0; i < itens.Count(); ++i) {
        const auto& c = casos[i];
        EXPECT_EQ(show(itens[i].FileName), c.nome);
        EXPECT_EQ(itens[i].ItemType, c.tipo) << c.nome;
        EXPECT_EQ(itens[i].Permissions, c.permissoes) << c.nome;
        // The link case keeps sitSymbolicLink with an empty LinkPath and LinkSize 0, because there
        // is no client to resolve it.
        EXPECT_TRUE(itens[i].LinkPath.isEmpty()) << c.nome;
        EXPECT_EQ(itens[i].LinkSize, 0U) << c.nome;
    }
}

TEST(TSFTPItems, ParseEntryBuffersSkipsDotsAndReadsTheLongEntry) {
    TSFTPItems itens;
    LIBSSH2_SFTP_ATTRIBUTES cheio = atributos(
        Perm | LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_UIDGID | LIBSSH2_SFTP_ATTR_ACMODTIME,
        0100600, 1234567890123ULL);
    cheio.uid = 1001;
    cheio.gid = 1002;
    cheio.atime = 1700000000;
    cheio.mtime = 1600000000;
    // The "." and ".." entries are dropped, which is why only two items are counted after four
    // calls.
    itens.ParseEntryBuffers(".", "drwxr-xr-x 2 a b 4096 Jan 1 00:00 .", cheio, 65001);
    itens.ParseEntryBuffers("..", "drwxr-xr-x 2 a b 4096 Jan 1 00:00 ..", cheio, 65001);
    // Blanks in the name, runs of blanks in the entry, UTF-8 in name and owner.
    const QString nome = QStringLiteral(".arquivo com espaço 日本");
    // Owner "joão" and group "grupo" come out of the long entry even across runs of several
    // blanks.
    const QString entrada = QStringLiteral("-rw-------    1 joão     grupo  1234567890123 Jan  1 "
                                           "00:00 ") +
                            nome;
    itens.ParseEntryBuffers(nome.toUtf8(), entrada.toUtf8(), cheio, 65001);
    // Without size, ids and times.
    itens.ParseEntryBuffers("plain", "-rw-r--r-- 1 x y 0 Jan 1 00:00 plain",
                            atributos(Perm, 0100644), 65001);

    ASSERT_EQ(itens.Count(), 2);
    const TSFTPItem& a = itens[0];
    EXPECT_EQ(a.FileName, nome);
    EXPECT_TRUE(a.Hidden);
    EXPECT_EQ(a.FileSize, 1234567890123ULL);
    EXPECT_EQ(a.UID, 1001U);
    EXPECT_EQ(a.GID, 1002U);
    EXPECT_EQ(show(a.UIDStr), "joão");
    EXPECT_EQ(show(a.GIDStr), "grupo");
    // The times are read as seconds since the epoch.
    EXPECT_EQ(a.LastAccessTime.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(a.LastModificationTime.toSecsSinceEpoch(), 1600000000);

    // Without the size, ids and times flags, size and uid stay 0 and the time is invalid. The
    // owner texts stay empty although the long entry names x and y.
    const TSFTPItem& b = itens[1];
    EXPECT_FALSE(b.Hidden);
    EXPECT_EQ(b.FileSize, 0U);
    EXPECT_EQ(b.UID, 0U);
    EXPECT_TRUE(b.UIDStr.isEmpty());
    EXPECT_TRUE(b.GIDStr.isEmpty());
    EXPECT_FALSE(b.LastModificationTime.isValid());
    EXPECT_EQ(itens.IndexOf(QStringLiteral("plain")), 1);
    // IndexOf matches case-sensitively: "PLAIN" is not found.
    EXPECT_EQ(itens.IndexOf(QStringLiteral("PLAIN")), -1);
}

TEST(TSFTPItems, ParseEntryBuffersDecodesNamesInTheClientsCodePage) {
    TSFTPItems itens;
    // These are the Latin-1 bytes. Code page 28591 decodes them, and 65001 decodes the UTF-8 form,
    // to the same text; EncodeText goes back from text to bytes with the given code page.
    const QByteArray latin1("a\xE7\xE3o"); // "ação" in Latin-1
    itens.ParseEntryBuffers(latin1, QByteArray(), atributos(Perm, 0100644), 28591);
    itens.ParseEntryBuffers(QStringLiteral("ação").toUtf8(), QByteArray(), atributos(Perm, 0100644),
                            65001);
    ASSERT_EQ(itens.Count(), 2);
    EXPECT_EQ(show(itens[0].FileName), "ação");
    EXPECT_EQ(show(itens[1].FileName), "ação");
    EXPECT_EQ(TSSH2Client::EncodeText(QStringLiteral("ação"), 28591), latin1);
}

TEST(TSFTPItems, SortDefaultPutsFoldersFirstInOrdinalOrder) {
    TSFTPItems itens;
    const struct {
        const char* nome;
        unsigned long modo;
    } entrada[] = {
        {"b.txt", 0100644},   {"Zeta", 0040755}, {"a.txt", 0100644},   {"ação", 0040755},
        {"B.txt", 0100644},   {"alfa", 0040755}, {"ligacao", 0120777}, {"_x", 0100644},
        {"semtipo", 0000644}, {"Alfa", 0040755},
    };
    for (const auto& e : entrada) {
        itens.ParseEntryBuffers(QByteArray(e.nome), QByteArray(), atributos(Perm, e.modo), 65001);
    }
    // A link resolved to a folder counts as a folder.
    itens.ParseEntryBuffers("pasta-link", QByteArray(), atributos(Perm, 0100644), 65001);
    // ItemType is set by hand after parsing to show that the sort treats sitSymbolicLinkDir as a
    // folder.
    itens[itens.IndexOf(QStringLiteral("pasta-link"))].ItemType = sitSymbolicLinkDir;

    // The expected order is folders first, then the rest, each by UTF-16 code unit. 'A' (0x41) <
    // 'Z' < '_' (0x5F) < 'a' (0x61), and "ação" follows "alfa" because 'ç' (0xE7) > 'l'. The
    // unresolved link and the typeless entry sort with the files.
    itens.SortDefault();
    QStringList ordem;
    for (const TSFTPItem& i : itens) {
        ordem << i.FileName;
    }
    // Upper case before lower case, "_" between them, accented letters after ASCII.
    EXPECT_EQ(show(ordem.join(QLatin1Char(','))),
              "Alfa,Zeta,alfa,ação,pasta-link,B.txt,_x,a.txt,b.txt,ligacao,semtipo");
}

// PermsOctal takes the last four digits of the full octal text. 0100644 is "100644", giving
// "0644"; 0040755 is "40755", giving "0755"; shorter texts such as "755" and "0" stay whole.
TEST(TSFTPStatData, PermsOctalReadsTheLastFourDigitsAndWritesDigitByDigit) {
    const struct {
        quint32 perms;
        const char* texto;
    } leitura[] = {{0100644, "0644"}, {0040755, "0755"}, {0755, "755"}, {0, "0"}, {04755, "4755"}};
    for (const auto& c : leitura) {
        TSFTPStatData d;
        d.Permissions = c.perms;
        EXPECT_EQ(show(d.PermsOctal()), c.texto) << std::oct << c.perms;
    }
    // setPermsOctal builds the value digit by digit and replaces all of Permissions, so the type
    // bits set first are gone. A non-digit counts as 0: "7x5" gives 7·64 + 0·8 + 5 = 0705. ""
    // gives 0.
    const struct {
        const char* texto;
        quint32 perms;
    } escrita[] = {{"0644", 0644}, {"755", 0755}, {"7x5", 0705}, {"", 0}};
    for (const auto& c : escrita) {
        TSFTPStatData d;
        d.Permissions = 0100000;
        d.setPermsOctal(QString::fromUtf8(c.texto));
        EXPECT_EQ(d.Permissions, c.perms) << c.texto;
    }
}

// ---- Login choices --------------------------------------------------------------------------

TEST(TSSH2Client, MetodosLoginFollowsThePermittedModesAndTheServersList) {
    const TAuthModes todos{amPassword, amKeyboardInteractive, amPublicKey, amPublicKeyViaAgent};
    // With amTryAll all four modes are tried, whatever the list says. Otherwise a permitted mode
    // is kept only when the server's comma list names its method. "publickey" admits both
    // amPublicKey and amPublicKeyViaAgent, and "Password" does not match "password".
    const struct {
        TAuthModes permitidos;
        const char* servidor;
        TAuthModes esperado;
    } casos[] = {
        // amTryAll tries everything, whatever the server offers.
        {{amTryAll}, "password", todos},
        {{amTryAll}, "", todos},
        {{amPassword, amPublicKey}, "publickey", {amPublicKey}},
        {{amPassword, amPublicKey}, "publickey,password", {amPassword, amPublicKey}},
        {{amPublicKeyViaAgent}, "publickey,keyboard-interactive", {amPublicKeyViaAgent}},
        {{amKeyboardInteractive, amPassword},
         "publickey,keyboard-interactive",
         {amKeyboardInteractive}},
        {{amPassword}, "publickey", {}},
        // Matched case-sensitively.
        {{amPassword}, "Password", {}},
    };
    for (const auto& c : casos) {
        // MetodosLogin is static and needs no session; the sets are compared whole, so extra modes
        // fail too.
        EXPECT_TRUE(TSSH2Client::MetodosLogin(c.permitidos, QByteArray(c.servidor)) == c.esperado)
            << c.servidor;
    }
}

// A new client starts at {amTryAll}. An empty set is ignored and keeps the previous modes, and any
// set containing amTryAll is reduced to {amTryAll}.
TEST(TSSH2Client, SettingAuthModesIgnoresTheEmptySetAndReducesTryAll) {
    TSSH2Client c;
    EXPECT_TRUE(c.AuthModes() == TAuthModes{amTryAll});
    c.setAuthModes({amPassword, amPublicKey});
    c.setAuthModes({});
    EXPECT_TRUE((c.AuthModes() == TAuthModes{amPassword, amPublicKey}));
    c.setAuthModes({amPublicKey, amTryAll});
    EXPECT_TRUE(c.AuthModes() == TAuthModes{amTryAll});
}

// An answer is given only for exactly one prompt whose text contains "password" in any case; two
// prompts, none, or a "Verification code" prompt give "". A given handler gets the password and
// its result is the answer, even when the password is empty; clearing it gives "".
TEST(TSSH2Client, KeyboardInteractiveAnswersOnlyOnePasswordPrompt) {
    const auto troca = [](QString& s) { s = QStringLiteral("trocada"); };
    const auto apaga = [](QString& s) { s.clear(); };
    const struct {
        int prompts;
        const char* texto;
        const char* senha;
        std::function<void(QString&)> handler;
        const char* resposta;
    } casos[] = {
        {1, "Password: ", "s3", nullptr, "s3"},
        {1, "bkpovtest@host's PASSWORD:", "s3", nullptr, "s3"},
        {2, "Password: ", "s3", nullptr, ""},
        {0, "", "s3", nullptr, ""},
        {1, "Verification code: ", "s3", nullptr, ""},
        {1, "Password: ", "", nullptr, ""},
        {1, "Password: ", "s3", troca, "trocada"},
        {1, "Password: ", "", troca, "trocada"},
        {1, "Password: ", "s3", apaga, ""},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(show(TSSH2Client::RespostaTeclado(c.prompts, QByteArray(c.texto),
                                                    QString::fromUtf8(c.senha), c.handler)),
                  c.resposta)
            << c.prompts << " " << c.texto;
    }
}

// ---- Profiles -------------------------------------------------------------------------------

namespace {

// The two groups differ in every field, so the tests show which group a profile reads. The
// arquivos port has blanks around it, which must still parse as 2202.
ConfigFtp configuracao() {
    ConfigFtp c;
    c.banco.hostSsh = QStringLiteral("sftp.banco");
    c.banco.usuarioSsh = QStringLiteral("ub");
    c.banco.senha = QStringLiteral("senha-banco");
    c.banco.portaSsh = QStringLiteral("2201");
    c.arquivos.hostSsh = QStringLiteral("sftp.arquivos");
    c.arquivos.usuarioSsh = QStringLiteral("ua");
    c.arquivos.senha = QStringLiteral("senha-arquivos");
    c.arquivos.portaSsh = QStringLiteral(" 2202 ");
    return c;
}

} // namespace

// Profile 0 reads banco and profile 1 reads arquivos. Both get a 120 s timeout, amTryAll, no key,
// a KnownHostsFile at the given path, and an auth-failed handler; only profile 1 keeps the
// progress callback.
TEST(ConfiguraSFTP, FillsTheTwoProfiles) {
    const QString knownHosts = QStringLiteral("/pasta/do/programa/known_hosts");
    int progressos = 0;
    const TTransferProgress progresso = [&](TSSH2Client&, const QString&, quint64, quint64) {
        ++progressos;
    };
    const struct {
        int perfil;
        const char* host;
        const char* usuario;
        const char* senha;
        quint16 porta;
        bool comProgresso;
    } casos[] = {
        {0, "sftp.banco", "ub", "senha-banco", 2201, false},
        {1, "sftp.arquivos", "ua", "senha-arquivos", 2202, true},
    };
    for (const auto& c : casos) {
        TSFTPClient cliente;
        ConfiguraSFTP(cliente, c.perfil, configuracao(), knownHosts, progresso);
        EXPECT_EQ(show(cliente.Host()), c.host);
        EXPECT_EQ(show(cliente.UserName()), c.usuario);
        EXPECT_EQ(show(cliente.Password()), c.senha);
        EXPECT_EQ(cliente.Port(), c.porta);
        EXPECT_EQ(cliente.TimeOut(), 120);
        EXPECT_TRUE(cliente.AuthModes() == TAuthModes{amTryAll});
        EXPECT_TRUE(cliente.PrivateKey().isEmpty());
        // The cast checks the hash manager's actual type, not just that one is set.
        const auto* known = dynamic_cast<const KnownHostsFile*>(cliente.HashManager().get());
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->path(), knownHosts);
        ASSERT_TRUE(cliente.OnAuthFailed);
        bool continuar = true;
        // The handler must turn continuar to false, so a failed login is not tried with other
        // methods.
        cliente.OnAuthFailed(cliente, continuar);
        EXPECT_FALSE(continuar);
        EXPECT_EQ(static_cast<bool>(cliente.OnTransferProgress), c.comProgresso);
    }
}

// The profile's own group's key decides public-key login, but the key loaded is always arquivos'
// (CHAVE-A). For example, profile 0 with banco "CHAVE-B" gives amPublicKey with CHAVE-A, while
// profile 1 with an empty arquivos key stays amTryAll.
TEST(ConfiguraSFTP, AKeyInTheGroupMeansPublicKeyLoginWithTheMirrorGroupsKey) {
    const struct {
        const char* chaveBanco;
        const char* chaveArquivos;
        int perfil;
        bool chave;
    } casos[] = {
        {"CHAVE-B", "CHAVE-A", 0, true}, {"", "CHAVE-A", 0, false},       {"CHAVE-B", "", 1, false},
        {"", "CHAVE-A", 1, true},        {"CHAVE-B", "CHAVE-A", 1, true},
    };
    for (const auto& c : casos) {
        ConfigFtp config = configuracao();
        config.banco.chavePrivada = QByteArray(c.chaveBanco);
        config.arquivos.chavePrivada = QByteArray(c.chaveArquivos);
        TSFTPClient cliente;
        ConfiguraSFTP(cliente, c.perfil, config, QStringLiteral("kh"));
        if (c.chave) {
            EXPECT_TRUE(cliente.AuthModes() == TAuthModes{amPublicKey}) << c.perfil;
            EXPECT_EQ(cliente.PrivateKey(), QByteArray("CHAVE-A")) << c.perfil;
        } else {
            EXPECT_TRUE(cliente.AuthModes() == TAuthModes{amTryAll}) << c.perfil;
            EXPECT_TRUE(cliente.PrivateKey().isEmpty()) << c.perfil;
        }
    }
}

// Any other profile number sets only the common part: no host, the default port 22, the timeout,
// the auth handler and the hash manager.
TEST(ConfiguraSFTP, OtherProfilesSetOnlyTheCommonPartAndBadPortsThrow) {
    TSFTPClient outro;
    ConfiguraSFTP(outro, 2, configuracao(), QStringLiteral("kh"));
    EXPECT_TRUE(outro.Host().isEmpty());
    EXPECT_EQ(outro.Port(), 22);
    EXPECT_EQ(outro.TimeOut(), 120);
    EXPECT_TRUE(outro.OnAuthFailed);
    EXPECT_NE(outro.HashManager(), nullptr);

    // The port must be a whole number from 0 to 65535. An empty text, trailing letters, 65536 or a
    // sign all throw std::invalid_argument before anything is set up.
    for (const char* porta : {"", "22a", "65536", "-1"}) {
        ConfigFtp config = configuracao();
        config.banco.portaSsh = QString::fromUtf8(porta);
        TSFTPClient cliente;
        EXPECT_THROW(ConfiguraSFTP(cliente, 0, config, QStringLiteral("kh")), std::invalid_argument)
            << porta;
    }
}

// Port 22 files the key under the bare host; any other port uses the "[host]:port" form, as
// OpenSSH's known_hosts does.
TEST(KnownHostsFile, FilesKeysUnderOpenSshsHostNames) {
    EXPECT_EQ(show(KnownHostsFile::HostName(QStringLiteral("10.0.0.5"), 22)), "10.0.0.5");
    EXPECT_EQ(show(KnownHostsFile::HostName(QStringLiteral("sftp.exemplo"), 2222)),
              "[sftp.exemplo]:2222");
}
