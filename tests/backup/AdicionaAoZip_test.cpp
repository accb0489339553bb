/*
 * Tests for AdicionaAoZip and TentaAdicionaAoZip, which pack a file into a zip archive. Each test
 * writes files in a scratch folder, packs them, and reads the archive back three ways: through
 * libzip (lerComLibzip, percorreEntrada), through the `unzip` command run with executa, and by
 * listing the folder. The checks cover entry names, the deflate method, modification times,
 * replacing an entry, failures that leave the folder and any older archive unchanged, entries over
 * 4 GiB, peak memory while packing, and file modes. Failures are forced by limiting this process's
 * file size with LimiteTamanhoArquivo, and only around the call under test.
 */
#include "backup/AdicionaAoZip.h"
#include "support/TestEnv.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zip.h>

using namespace backupov;
using test::scratchDir;
using test::writeFile;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray lerBytes(const QString& caminho) {
    QFile f(caminho);
    // Gives an empty array when the file cannot be opened, so a missing archive compares equal to
    // an empty snapshot taken before the call.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compressible content with some binary bytes, so deflate has something to do.
QByteArray conteudoDe(const QByteArray& semente, int repeticoes) {
    QByteArray c;
    for (int i = 0; i < repeticoes; ++i) {
        // The explicit length of 5 keeps the embedded NUL, which would otherwise end the literal.
        // For example, seed "page " with i = 12 adds "page 12" plus 5 bytes, 12 bytes in all.
        c += semente + QByteArray::number(i) + QByteArray("\0\x01\xff\r\n", 5);
    }
    return c;
}

// Owns a read-only libzip handle, and the constructor throws when the archive cannot be opened.
// The deleter calls zip_discard, which closes the handle without writing anything back.
struct Zip {
    explicit Zip(const QString& caminho) {
        int codigo = 0;
        // encodeName gives the path in the local file-system encoding. On failure libzip stores
        // its error code in codigo, and the exception message carries that code.
        za.reset(zip_open(QFile::encodeName(caminho).constData(), ZIP_RDONLY, &codigo));
        if (!za) {
            throw std::runtime_error("zip_open failed: " + std::to_string(codigo));
        }
    }
    struct Fecha {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    std::unique_ptr<zip_t, Fecha> za;
};

// Holds one entry as libzip reports it. The field metodo is compared with ZIP_CM_DEFLATE, and
// modificado with the source file's time in seconds since the epoch.
struct EntradaLida {
    QString nome;
    zip_uint16_t metodo = 0;
    zip_uint64_t tamanho = 0;
    zip_uint64_t tamanhoCompactado = 0;
    time_t modificado = 0;
    QByteArray conteudo;
};

// Reads every entry back with libzip (whole content: only for small entries).
std::vector<EntradaLida> lerComLibzip(const QString& arquivoZip) {
    Zip z(arquivoZip);
    std::vector<EntradaLida> r;
    // Entries are read in index order, so callers can match them by position with the order in
    // which files were added.
    const zip_int64_t n = zip_get_num_entries(z.za.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto indice = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.za.get(), indice, 0, &st) < 0) {
            throw std::runtime_error("zip_stat_index failed");
        }
        EntradaLida e;
        e.nome = QString::fromUtf8(st.name);
        e.metodo = st.comp_method;
        e.tamanho = st.size;
        e.tamanhoCompactado = st.comp_size;
        e.modificado = st.mtime;
        zip_file_t* f = zip_fopen_index(z.za.get(), indice, 0);
        if (f == nullptr) {
            throw std::runtime_error("zip_fopen_index failed");
        }
        // Reads in 64 KiB blocks until zip_fread returns 0 at the end or a negative value on
        // error. The file is closed before the error check, so the handle is released either way.
        char bloco[65536];
        zip_int64_t lidos = 0;
        while ((lidos = zip_fread(f, bloco, sizeof bloco)) > 0) {
            e.conteudo.append(bloco, static_cast<qsizetype>(lidos));
        }
        zip_fclose(f);
        if (lidos < 0) {
            throw std::runtime_error("zip_fread failed");
        }
        r.push_back(e);
    }
    return r;
}

struct Saida {
    int codigo = -1;
    QByteArray out;
};

// The default Saida (codigo -1, empty output) is what a caller gets on timeout or on a crash.
// LC_ALL is set to C.UTF-8 so that the tool's messages do not depend on the user's language and
// the substring checks below can match.
Saida executa(const QString& programa, const QStringList& args, int msLimite = 120000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(programa, args);
    if (!p.waitForFinished(msLimite)) {
        p.kill();
        // Waits again after the kill so the process is reaped before the QProcess is destroyed.
        p.waitForFinished();
        return {};
    }
    Saida s;
    // A crash gives -1 rather than an exit code that could look like success.
    s.codigo = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // stdout and stderr are joined so a failed expectation prints everything the tool said.
    s.out = p.readAllStandardOutput() + p.readAllStandardError();
    return s;
}

// `unzip -t`: every entry's CRC and size checked by an independent reader.
void esperaUnzipTesta(const QString& arquivoZip) {
    const Saida s = executa(QStringLiteral("unzip"), {QStringLiteral("-t"), arquivoZip});
    EXPECT_EQ(s.codigo, 0) << s.out.toStdString();
    EXPECT_TRUE(s.out.contains("No errors detected")) << s.out.toStdString();
}

QStringList nomesUnzip(const QString& arquivoZip) {
    const Saida s = executa(QStringLiteral("unzip"), {QStringLiteral("-Z1"), arquivoZip});
    EXPECT_EQ(s.codigo, 0) << s.out.toStdString();
    // `unzip -Z1` prints one bare name per line. SkipEmptyParts drops the empty piece after the
    // last newline.
    return QString::fromUtf8(s.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Exit status is not checked: the result is whatever `unzip -p` wrote to stdout, which is the
// entry's content or nothing.
QByteArray conteudoUnzip(const QString& arquivoZip, const QString& nome) {
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-p"), arquivoZip, nome});
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// Hidden entries are included so a dot-named temporary file would still show. The list is sorted
// by name so that two snapshots of the same folder compare equal.
QStringList listaPasta(const QString& pasta) {
    return QDir(pasta).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A time with even seconds (DOS times in zip headers have a 2-second step).
const QDateTime Modificado = QDateTime(QDate(2020, 3, 5), QTime(9, 7, 4));

// Sets the file time after writing, because writing would update the modification time. The
// ASSERTs return from this void helper only, so the caller still runs.
void escreveComData(const QString& caminho, const QByteArray& conteudo) {
    writeFile(caminho, conteudo);
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(Modificado, QFileDevice::FileModificationTime));
}

TEST(AdicionaAoZip, EntriesAreTheFilesUnderTheirBareNamesDeflated) {
    struct Arquivo {
        QString caminho; // below the scratch folder
        QByteArray conteudo;
        QString nomeEntrada; // argument; empty: the file's own name
    };
    struct Caso {
        const char* nome;
        QString arquivoZip; // below the scratch folder
        std::vector<Arquivo> arquivos;
        QStringList nomesEsperados;
    };
    // Each repetition of the 18-character seed adds at least 24 bytes, so both contents exceed
    // 100000 bytes and go through the compression-ratio check below.
    const QByteArray fbk = conteudoDe("gbak backup block ", 20000);
    const QByteArray fdb = conteudoDe("raw database page ", 30000);
    const QByteArray log = "Ocorreu um erro inesperado. O restore não foi concluído.\r\n";
    const std::vector<Caso> casos = {
        {"good backup: one entry",
         QStringLiteral("BKP/CONTAB_5_3_2020__9_7_3.FBK.zip"),
         {{QStringLiteral("BKP/CONTAB_5_3_2020__9_7_3.FBK"), fbk, {}}},
         {QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK")}},
        {"corrupt backup: raw copy then the restore log",
         QStringLiteral("BKP/CONTAB.FDB_5_3_2020__9_7_3.FDB.zip"),
         {{QStringLiteral("BKP/CONTAB.FDB_5_3_2020__9_7_3.FDB"), fdb, {}},
          {QStringLiteral("BKP/LOG_Erro_Restoure.txt"), log, {}}},
         {QStringLiteral("CONTAB.FDB_5_3_2020__9_7_3.FDB"),
          QStringLiteral("LOG_Erro_Restoure.txt")}},
        {"name with accents and blanks",
         QStringLiteral("Água Fria/Água Fria_1_1_2021__0_0_0.FBK.zip"),
         {{QStringLiteral("Água Fria/Água Fria_1_1_2021__0_0_0.FBK"), fbk, {}}},
         {QStringLiteral("Água Fria_1_1_2021__0_0_0.FBK")}},
        {"empty file",
         QStringLiteral("vazio.zip"),
         {{QStringLiteral("sub/vazio.FBK"), QByteArray(), {}}},
         {QStringLiteral("vazio.FBK")}},
        {"entry name given",
         QStringLiteral("nomeado.zip"),
         {{QStringLiteral("sub/tmp123.bin"), fbk, QStringLiteral("CONTAB.FBK")}},
         {QStringLiteral("CONTAB.FBK")}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // A new scratch folder for each case keeps one case's archive from becoming the next
        // case's existing archive.
        const QString pasta = scratchDir(QStringLiteral("zip"));
        const QString arquivoZip = pasta + QLatin1Char('/') + c.arquivoZip;
        // The archive's folder is created here; the test case where that folder is missing checks
        // that packing does not create it.
        QDir().mkpath(QFileInfo(arquivoZip).absolutePath());
        std::vector<QByteArray> esperados;
        for (const Arquivo& a : c.arquivos) {
            const QString caminho = pasta + QLatin1Char('/') + a.caminho;
            escreveComData(caminho, a.conteudo);
            // Files go into the same archive in list order. The entry order read back is compared
            // with nomesEsperados by index.
            ASSERT_NO_THROW(AdicionaAoZip(arquivoZip, caminho, a.nomeEntrada));
            esperados.push_back(a.conteudo);
        }

        const std::vector<EntradaLida> lidas = lerComLibzip(arquivoZip);
        ASSERT_EQ(lidas.size(), esperados.size());
        for (size_t i = 0; i < lidas.size(); ++i) {
            const EntradaLida& e = lidas[i];
            SCOPED_TRACE(e.nome.toStdString());
            EXPECT_EQ(e.nome, c.nomesEsperados[static_cast<qsizetype>(i)]);
            EXPECT_EQ(e.metodo, ZIP_CM_DEFLATE);
            EXPECT_EQ(e.conteudo, esperados[i]);
            EXPECT_EQ(e.tamanho, static_cast<zip_uint64_t>(esperados[i].size()));
            // Holds exactly only because Modificado has even seconds; an odd second would be
            // rounded by the DOS time field.
            EXPECT_EQ(e.modificado, Modificado.toSecsSinceEpoch());
            if (esperados[i].size() > 100000) {
                // Applies only to entries over 100000 bytes, where deflate should reach less than
                // a quarter of the original size. The empty file and the short log are skipped.
                EXPECT_LT(e.tamanhoCompactado, e.tamanho / 4) << "not compressed";
            }
        }

        esperaUnzipTesta(arquivoZip);
        // unzip must see the same names in the same order that libzip saw.
        EXPECT_EQ(nomesUnzip(arquivoZip), c.nomesEsperados);
        for (size_t i = 0; i < esperados.size(); ++i) {
            EXPECT_EQ(conteudoUnzip(arquivoZip, c.nomesEsperados[static_cast<qsizetype>(i)]),
                      esperados[i]);
        }
        // Only the archive and the packed files: no temporary file is left.
        const QString pastaZip = QFileInfo(arquivoZip).absolutePath();
        // A leftover temporary file would be named after the archive followed by a dot, for
        // example "vazio.zip.abc", and this check catches it.
        for (const QString& f : listaPasta(pastaZip)) {
            EXPECT_FALSE(f.startsWith(QFileInfo(arquivoZip).fileName() + QLatin1Char('.')))
                << f.toStdString();
        }
    }
}

// Deflate "normal" (levels 3 to 7 in the local header's flags, as `zip -6` writes) and a
// compressed size close to what `zip -6` makes of the same file.
TEST(AdicionaAoZip, CompressesLikeZipSix) {
    // About 2 MiB of words and numbers drawn from a fixed seed, so every run compresses the same
    // data.
    const QString pasta = scratchDir(QStringLiteral("zip-nivel"));
    const QString arquivo = pasta + QStringLiteral("/dados.FBK");
    QByteArray conteudo;
    QRandomGenerator gerador(42);
    const QList<QByteArray> palavras = {"CLIENTE", "PEDIDO", "NOTA",  "ITEM",      "VALOR",
                                        "DATA",    "SALDO",  "CONTA", "\0\0\0\x7f"};
    while (conteudo.size() < 2 * MiB) {
        conteudo += palavras[gerador.bounded(static_cast<int>(palavras.size()))];
        conteudo += QByteArray::number(gerador.bounded(100000));
    }
    writeFile(arquivo, conteudo);

    const QString nosso = pasta + QStringLiteral("/nosso.zip");
    const QString deles = pasta + QStringLiteral("/zip6.zip");
    AdicionaAoZip(nosso, arquivo);
    // -j stores the bare file name, as AdicionaAoZip does, and -q keeps the output short. The two
    // archives then differ only in how they compress.
    const Saida z = executa(QStringLiteral("zip"), {QStringLiteral("-6"), QStringLiteral("-j"),
                                                    QStringLiteral("-q"), deles, arquivo});
    ASSERT_EQ(z.codigo, 0) << z.out.toStdString();

    const Saida info = executa(QStringLiteral("unzip"), {QStringLiteral("-Zv"), nosso});
    // `unzip -Zv` reads the deflate sub-type from the header flags, and "normal" is what `zip -6`
    // writes.
    EXPECT_TRUE(info.out.contains("compression sub-type (deflation):               normal"))
        << info.out.toStdString();

    const auto compactado = [](const QString& z6) {
        return lerComLibzip(z6).at(0).tamanhoCompactado;
    };
    // Our compressed size over zip's; the bounds allow 5% either way. For example, 1000000 against
    // 980000 bytes gives about 1.02, which passes.
    const double razao = static_cast<double>(compactado(nosso)) / compactado(deles);
    EXPECT_GT(razao, 0.95);
    EXPECT_LT(razao, 1.05);
}

TEST(AdicionaAoZip, AddingANameAgainReplacesThatEntryOnly) {
    const QString pasta = scratchDir(QStringLiteral("zip-troca"));
    const QString arquivoZip = pasta + QStringLiteral("/BKP.zip");
    const QString a = pasta + QStringLiteral("/LOG_Erro_Restoure.txt");
    const QString b = pasta + QStringLiteral("/CONTAB.FDB");
    const QByteArray conteudoB = conteudoDe("page ", 5000);
    // The first version is longer than the second, so a replacement that kept old bytes would show
    // up in the content check.
    writeFile(a, QByteArray("primeira versão, mais longa que a segunda\n"));
    writeFile(b, conteudoB);
    AdicionaAoZip(arquivoZip, a);
    AdicionaAoZip(arquivoZip, b);
    writeFile(a, QByteArray("segunda\n"));
    // Same bare name as the first entry: the entry is replaced in its own slot (index 0), and
    // CONTAB.FDB is not changed.
    AdicionaAoZip(arquivoZip, a);

    const std::vector<EntradaLida> lidas = lerComLibzip(arquivoZip);
    // Two entries, not three: adding the name again does not append a duplicate entry.
    ASSERT_EQ(lidas.size(), 2u);
    EXPECT_EQ(lidas[0].nome, QStringLiteral("LOG_Erro_Restoure.txt"));
    EXPECT_EQ(lidas[0].conteudo, QByteArray("segunda\n"));
    EXPECT_EQ(lidas[0].metodo, ZIP_CM_DEFLATE);
    EXPECT_EQ(lidas[1].nome, QStringLiteral("CONTAB.FDB"));
    EXPECT_EQ(lidas[1].conteudo, conteudoB);
    esperaUnzipTesta(arquivoZip);
    EXPECT_EQ(nomesUnzip(arquivoZip),
              QStringList({QStringLiteral("LOG_Erro_Restoure.txt"), QStringLiteral("CONTAB.FDB")}));
}

// Sets a file-size limit for this process (writes beyond it fail with EFBIG instead of
// raising SIGXFSZ) and restores the old limit and signal handling at the end.
class LimiteTamanhoArquivo {
public:
    // Only the soft limit (rlim_cur) changes; the hard limit is kept, so the destructor can raise
    // it back. SIGXFSZ is ignored first, because its default action would end the whole test
    // process.
    explicit LimiteTamanhoArquivo(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &antigo_);
        anterior_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit novo = antigo_;
        novo.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &novo);
    }
    ~LimiteTamanhoArquivo() {
        setrlimit(RLIMIT_FSIZE, &antigo_);
        std::signal(SIGXFSZ, anterior_);
    }
    // Not copyable, so the old limit and handler are restored exactly once.
    LimiteTamanhoArquivo(const LimiteTamanhoArquivo&) = delete;
    LimiteTamanhoArquivo& operator=(const LimiteTamanhoArquivo&) = delete;

private:
    rlimit antigo_{};
    // The handler that was in place before, put back by the destructor.
    void (*anterior_)(int) = nullptr;
};

TEST(AdicionaAoZip, FailureNamesTheFilesAndLeavesNoHalfWrittenArchive) {
    struct Caso {
        const char* nome;
        // Prepares the scratch folder; gives the archive path and the file path.
        std::function<std::pair<QString, QString>(const QString& pasta)> prepara;
        const char* textoLibzip; // part of libzip's message, or nullptr when ours
        bool limitaEscrita = false;
    };
    // 4 MiB of random bytes barely compress, so packing them must write past the 1 MiB limit and
    // fail partway through.
    const QByteArray aleatorio = [] {
        QByteArray b(4 * static_cast<int>(MiB), Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(b.data()),
                                      static_cast<qsizetype>(b.size() / 4));
        return b;
    }();
    const std::vector<Caso> casos = {
        {"missing file, new archive",
         [](const QString& p) {
             return std::pair{p + QStringLiteral("/novo.zip"), p + QStringLiteral("/falta.FBK")};
         },
         nullptr},
        {"missing file, existing archive",
         [](const QString& p) {
             writeFile(p + QStringLiteral("/ok.txt"), "ok");
             // The setup itself packs a small file first, so this case starts from a valid
             // existing archive.
             AdicionaAoZip(p + QStringLiteral("/existe.zip"), p + QStringLiteral("/ok.txt"));
             return std::pair{p + QStringLiteral("/existe.zip"), p + QStringLiteral("/falta.FBK")};
         },
         nullptr},
        {"file is a folder",
         [](const QString& p) {
             QDir().mkpath(p + QStringLiteral("/pasta.FBK"));
             return std::pair{p + QStringLiteral("/novo.zip"), p + QStringLiteral("/pasta.FBK")};
         },
         nullptr},
        {"archive folder missing",
         [](const QString& p) {
             writeFile(p + QStringLiteral("/a.FBK"), "dados");
             return std::pair{p + QStringLiteral("/nao/existe/a.zip"),
                              p + QStringLiteral("/a.FBK")};
         },
         "temporary file"},
        {"archive folder is a file",
         [](const QString& p) {
             writeFile(p + QStringLiteral("/a.FBK"), "dados");
             // The archive path runs through a regular file, so the system reports that a path
             // component is not a directory.
             return std::pair{p + QStringLiteral("/a.FBK/a.zip"), p + QStringLiteral("/a.FBK")};
         },
         "Not a directory"},
        {"archive is not a zip",
         [](const QString& p) {
             writeFile(p + QStringLiteral("/a.FBK"), "dados");
             // A file with the archive's name whose content is not zip data.
             writeFile(p + QStringLiteral("/a.zip"), "isto não é um zip, mas um texto qualquer");
             return std::pair{p + QStringLiteral("/a.zip"), p + QStringLiteral("/a.FBK")};
         },
         "Not a zip archive"},
        {"write fails midway, new archive",
         [&aleatorio](const QString& p) {
             writeFile(p + QStringLiteral("/a.FBK"), aleatorio);
             return std::pair{p + QStringLiteral("/a.zip"), p + QStringLiteral("/a.FBK")};
         },
         "Write error", true},
        {"write fails midway, existing archive",
         [&aleatorio](const QString& p) {
             writeFile(p + QStringLiteral("/log.txt"), "log");
             AdicionaAoZip(p + QStringLiteral("/a.zip"), p + QStringLiteral("/log.txt"));
             writeFile(p + QStringLiteral("/a.FBK"), aleatorio);
             return std::pair{p + QStringLiteral("/a.zip"), p + QStringLiteral("/a.FBK")};
         },
         "Write error", true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString pasta = scratchDir(QStringLiteral("zip-falha"));
        // prepara returns the archive path and the path of the file to pack.
        const auto [arquivoZip, arquivo] = c.prepara(pasta);
        // Folder listing, existence flag and bytes taken before the call are compared with the
        // same three after the failure.
        const QStringList antes = listaPasta(pasta);
        const bool zipExistia = QFileInfo(arquivoZip).isFile();
        const QByteArray zipAntes = lerBytes(arquivoZip);

        QString mensagem;
        {
            // The limit exists only inside this block, so the test's own reads and the snapshot
            // comparison that follows are not limited.
            std::unique_ptr<LimiteTamanhoArquivo> limite;
            if (c.limitaEscrita) {
                limite = std::make_unique<LimiteTamanhoArquivo>(MiB);
            }
            try {
                AdicionaAoZip(arquivoZip, arquivo);
                // Reached only when no exception was thrown, so it records the missing failure.
                ADD_FAILURE() << "no error";
            } catch (const ErroZip& e) {
                mensagem = e.mensagem();
            }
        }
        // The message must name both the archive and the source file, whichever of them caused the
        // failure.
        EXPECT_TRUE(mensagem.contains(arquivoZip)) << mensagem.toStdString();
        EXPECT_TRUE(mensagem.contains(arquivo)) << mensagem.toStdString();
        if (c.textoLibzip != nullptr) {
            // For failures reported by libzip, part of libzip's own text must appear in the
            // message as well.
            EXPECT_TRUE(mensagem.contains(QLatin1String(c.textoLibzip))) << mensagem.toStdString();
        }

        // Nothing new in the folder (no archive, no temporary file); an existing archive
        // is byte for byte what it was.
        EXPECT_EQ(listaPasta(pasta), antes);
        EXPECT_EQ(QFileInfo(arquivoZip).isFile(), zipExistia);
        // For a new archive both sides are empty, because lerBytes gives an empty array for a
        // missing file.
        EXPECT_EQ(lerBytes(arquivoZip), zipAntes);

        // The boolean form reports the same failure.
        QString erro;
        {
            std::unique_ptr<LimiteTamanhoArquivo> limite;
            if (c.limitaEscrita) {
                // The boolean form gets the same limit, so it meets the same failure.
                limite = std::make_unique<LimiteTamanhoArquivo>(MiB);
            }
            // An empty entry name means the file's own name is used, as in the call above.
            EXPECT_FALSE(TentaAdicionaAoZip(arquivoZip, arquivo, {}, &erro));
        }
        // Both forms must produce word-for-word the same text.
        EXPECT_EQ(erro, mensagem);
        EXPECT_EQ(listaPasta(pasta), antes);
    }
}

TEST(AdicionaAoZip, BooleanFormIsTrueOnSuccess) {
    const QString pasta = scratchDir(QStringLiteral("zip-bool"));
    writeFile(pasta + QStringLiteral("/a.FBK"), "dados");
    // A value set in advance shows that success leaves the error string unchanged.
    QString erro = QStringLiteral("antes");
    EXPECT_TRUE(TentaAdicionaAoZip(pasta + QStringLiteral("/a.zip"),
                                   pasta + QStringLiteral("/a.FBK"), {}, &erro));
    EXPECT_EQ(erro, QStringLiteral("antes"));
    EXPECT_EQ(lerComLibzip(pasta + QStringLiteral("/a.zip")).at(0).conteudo, QByteArray("dados"));
}

// Streams an entry through `verifica` in blocks; gives the number of bytes read.
zip_uint64_t
percorreEntrada(const QString& arquivoZip, zip_uint64_t indice,
                const std::function<void(zip_uint64_t, const char*, size_t)>& verifica) {
    // Opens its own handle for each call, released when z goes out of scope.
    Zip z(arquivoZip);
    zip_file_t* f = zip_fopen_index(z.za.get(), indice, 0);
    if (f == nullptr) {
        throw std::runtime_error("zip_fopen_index failed");
    }
    // A 4 MiB heap buffer: each call to verifica gets the offset of the block within the entry,
    // the data and its length.
    std::vector<char> bloco(4 * MiB);
    zip_uint64_t total = 0;
    zip_int64_t lidos = 0;
    while ((lidos = zip_fread(f, bloco.data(), bloco.size())) > 0) {
        verifica(total, bloco.data(), static_cast<size_t>(lidos));
        total += static_cast<zip_uint64_t>(lidos);
    }
    zip_fclose(f);
    if (lidos < 0) {
        throw std::runtime_error("zip_fread failed");
    }
    return total;
}

// An entry over 4 GiB (a sparse file, so it compresses to almost nothing), followed by a
// second entry as in the corrupt-backup archive: the 64-bit size reads back exactly, and
// `unzip -t` checks the zip64 records and every byte against the stored CRC.
TEST(AdicionaAoZip, EntryOverFourGibibytes) {
    QElapsedTimer relogio;
    relogio.start();
    const QString pasta = scratchDir(QStringLiteral("zip-grande"));
    const QString arquivo = pasta + QStringLiteral("/GRANDE.FDB");
    // 12345 bytes past 4 GiB, so the size cannot fit the 32-bit fields and needs zip64 records.
    const qint64 tamanho = (qint64(4) << 30) + 12345;
    // Some bytes at the start, across the 4 GiB line and at the end; zeros elsewhere.
    const std::vector<std::pair<qint64, QByteArray>> marcas = {
        {0, "INICIO"},
        {(qint64(4) << 30) - 3, "LIMITE"},
        {tamanho - 3, "FIM"},
    };
    {
        QFile f(arquivo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // resize extends the file without writing data, so the file is mostly zeros and quick to
        // create.
        ASSERT_TRUE(f.resize(tamanho));
        for (const auto& [posicao, texto] : marcas) {
            ASSERT_TRUE(f.seek(posicao));
            ASSERT_EQ(f.write(texto), texto.size());
        }
    }
    const QString log = pasta + QStringLiteral("/LOG_Erro_Restoure.txt");
    writeFile(log, "erro\n");
    const QString arquivoZip = arquivo + QStringLiteral(".zip");
    AdicionaAoZip(arquivoZip, arquivo);
    // The second entry follows one that is over 4 GiB, so its offset in the archive also needs 64
    // bits.
    AdicionaAoZip(arquivoZip, log);
    // The timings add up: msLer includes msCompactar, and the last printed value covers the whole
    // test.
    const qint64 msCompactar = relogio.elapsed();

    {
        Zip z(arquivoZip);
        ASSERT_EQ(zip_get_num_entries(z.za.get(), 0), 2);
        zip_stat_t st;
        zip_stat_init(&st);
        ASSERT_EQ(zip_stat_index(z.za.get(), 0, 0, &st), 0);
        EXPECT_STREQ(st.name, "GRANDE.FDB");
        EXPECT_EQ(st.size, static_cast<zip_uint64_t>(tamanho));
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        // Zeros compress to almost nothing; 16 MiB is a generous upper bound for over 4 GiB of
        // input.
        EXPECT_LT(st.comp_size, static_cast<zip_uint64_t>(16 * MiB));
        zip_stat_init(&st);
        ASSERT_EQ(zip_stat_index(z.za.get(), 1, 0, &st), 0);
        EXPECT_STREQ(st.name, "LOG_Erro_Restoure.txt");
        EXPECT_EQ(st.size, 5u);
    }

    const qint64 msLer = relogio.elapsed();
    esperaUnzipTesta(arquivoZip);
    EXPECT_EQ(nomesUnzip(arquivoZip),
              QStringList({QStringLiteral("GRANDE.FDB"), QStringLiteral("LOG_Erro_Restoure.txt")}));
    std::cout << "[ timing   ] pack " << msCompactar << " ms, stat " << msLer << " ms, all "
              << relogio.elapsed() << " ms\n";
    // Removes both files at once so the large ones do not stay in the scratch folder.
    QFile::remove(arquivo);
    QFile::remove(arquivoZip);
}

// Parses a line such as "VmHWM:\t 20480 kB": after the field name comes the trimmed text "20480
// kB", and its first word gives 20480. Returns -1 when the file cannot be read or the field is
// missing.
qint64 kibStatus(const char* campo) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& linha : f.readAll().split('\n')) {
        if (linha.startsWith(campo)) {
            return linha.mid(static_cast<qsizetype>(std::strlen(campo)))
                .trimmed()
                .split(' ')
                .value(0)
                .toLongLong();
        }
    }
    return -1;
}

// Packing streams: the peak resident memory grows by far less than the file's size.
// Bound: 32 MiB over the resident size before packing, for a 200 MiB incompressible file
// (libzip and zlib need well under 1 MiB; the rest is slack for the allocator).
TEST(AdicionaAoZip, PackingStreamsTheFile) {
    const QString pasta = scratchDir(QStringLiteral("zip-memoria"));
    const QString arquivo = pasta + QStringLiteral("/ALEATORIO.FBK");
    // Random data written 1 MiB at a time, so building the file does not itself hold 200 MiB in
    // memory.
    constexpr qint64 tamanho = 200 * MiB;
    {
        QFile f(arquivo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QRandomGenerator gerador(2024);
        // MiB / 4 values of 32 bits each fill exactly 1 MiB.
        std::vector<quint32> bloco(static_cast<size_t>(MiB / 4));
        for (qint64 escrito = 0; escrito < tamanho; escrito += MiB) {
            gerador.fillRange(bloco.data(), static_cast<qsizetype>(bloco.size()));
            ASSERT_EQ(f.write(reinterpret_cast<const char*>(bloco.data()), MiB), MiB);
        }
    }
    const QString arquivoZip = arquivo + QStringLiteral(".zip");

    // Writing 5 to clear_refs resets the peak (VmHWM) to the current resident size.
    {
        QFile limpa(QStringLiteral("/proc/self/clear_refs"));
        ASSERT_TRUE(limpa.open(QIODevice::WriteOnly));
        ASSERT_EQ(limpa.write("5"), 1);
    }
    // The baseline resident size, taken right after the peak was reset.
    const qint64 antes = kibStatus("VmRSS:");
    ASSERT_GT(antes, 0);
    QElapsedTimer relogio;
    relogio.start();
    AdicionaAoZip(arquivoZip, arquivo);
    const qint64 ms = relogio.elapsed();
    const qint64 pico = kibStatus("VmHWM:");
    // Peak minus baseline, both in KiB. 32 * 1024 KiB is the 32 MiB bound.
    EXPECT_LT(pico - antes, 32 * 1024) << "peak " << pico << " KiB, before " << antes << " KiB";
    std::cout << "[ memory   ] peak growth " << (pico - antes) << " KiB; pack " << ms << " ms\n";

    // The probe sees memory that is held: a buffer the size of the bound shows up in full.
    {
        QFile limpa(QStringLiteral("/proc/self/clear_refs"));
        ASSERT_TRUE(limpa.open(QIODevice::WriteOnly));
        ASSERT_EQ(limpa.write("5"), 1);
    }
    const qint64 antesProva = kibStatus("VmRSS:");
    {
        // memset touches every page, so all 32 MiB become resident and must raise the peak.
        std::vector<char> prova(static_cast<size_t>(32 * MiB));
        std::memset(prova.data(), 1, prova.size());
        EXPECT_EQ(prova[prova.size() / 2], 1);
    }
    // Within 1 MiB: while the machine is short of memory, pages of the program's own files
    // may leave the resident set between the two readings.
    EXPECT_GE(kibStatus("VmHWM:") - antesProva, 31 * 1024);

    QFile origem(arquivo);
    ASSERT_TRUE(origem.open(QIODevice::ReadOnly));
    // Compares the entry block by block with the source read in the same order. The offset is not
    // needed because origem advances with each read.
    const zip_uint64_t lidos =
        percorreEntrada(arquivoZip, 0, [&](zip_uint64_t, const char* dados, size_t n) {
            const QByteArray esperado = origem.read(static_cast<qint64>(n));
            if (esperado.size() != static_cast<qsizetype>(n) ||
                std::memcmp(dados, esperado.constData(), n) != 0) {
                ADD_FAILURE() << "content differs";
            }
        });
    // The streamed total must equal the source size, so a shorter entry that matched as far as it
    // went still fails.
    EXPECT_EQ(lidos, static_cast<zip_uint64_t>(tamanho));
    origem.close();
    QFile::remove(arquivo);
    QFile::remove(arquivoZip);
}

} // namespace

// A new archive, and the temporary file it is written to, are the agent's alone whatever
// the umask: no other local user can read a backup while it is packed, nor afterwards.
TEST(AdicionaAoZip, ANewArchiveAndItsTemporaryFileAreClosedToOthersWhateverTheUmask) {
    // Runs once with no mask and once with the usual 022, which on its own would leave new files
    // readable by others.
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        const QString dir = scratchDir(QStringLiteral("zip-modo"));
        const QString origem = dir + QStringLiteral("/banco.fbk");
        // 24 MiB of random data keeps the packing busy long enough for the observer thread to see
        // the files it creates.
        QByteArray dados(24 * MiB, Qt::Uninitialized);
        QRandomGenerator gerador(7);
        gerador.fillRange(reinterpret_cast<quint32*>(dados.data()), dados.size() / 4);
        writeFile(origem, dados);
        const QString zip = dir + QStringLiteral("/banco.fbk.zip");

        // Every other file seen in the folder while the archive is written.
        std::atomic<bool> fim = false;
        std::atomic<unsigned> abertos = 0;
        std::atomic<int> vistos = 0;
        // Polls the folder until fim is set. Each file other than the source is stat'ed, and its
        // read, write and execute bits for others are ORed into abertos.
        std::thread observador([&] {
            while (!fim) {
                for (const QString& nome : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
                    struct stat st {};
                    if (nome != QLatin1String("banco.fbk") &&
                        ::stat(QFile::encodeName(dir + QLatin1Char('/') + nome).constData(), &st) ==
                            0) {
                        // A file that disappears between the listing and the stat is skipped and
                        // not counted.
                        ++vistos;
                        abertos |= st.st_mode & 0007;
                    }
                }
            }
        });
        // umask affects the whole process, so it is changed only around the call and restored
        // right after.
        const mode_t antes = ::umask(mascara);
        QString erro;
        const bool ok = TentaAdicionaAoZip(zip, origem, {}, &erro);
        ::umask(antes);
        // The observer is stopped only after the call has returned, so it sees the folder for the
        // whole packing.
        fim = true;
        observador.join();
        ASSERT_TRUE(ok) << erro.toStdString();
        // Shows the observer saw at least one file; otherwise an empty abertos would prove
        // nothing.
        EXPECT_GT(vistos.load(), 0);
        EXPECT_EQ(abertos.load(), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(zip).constData(), &st), 0);
        // The finished archive must be exactly 0600, only the owner's read and write bits. On
        // failure the mode is printed in octal.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 07777);
    }
}
