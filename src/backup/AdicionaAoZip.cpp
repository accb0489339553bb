#include "backup/AdicionaAoZip.h"

#include "common/StopRequest.h"
#include "platform/FileModes.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zip.h>

namespace backupov {

namespace {

// The deflate level of `zip -6` (zlib's default).
constexpr zip_uint32_t NivelDeflate = 6;

struct DescartaZip {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipAberto = std::unique_ptr<zip_t, DescartaZip>;

struct LiberaFonte {
    void operator()(zip_source_t* fonte) const { zip_source_free(fonte); }
};
using FonteZip = std::unique_ptr<zip_source_t, LiberaFonte>;

[[noreturn]] void falha(const QString& arquivoZip, const QString& arquivo, const QString& motivo) {
    throw ErroZip(QStringLiteral("Não foi possível adicionar o arquivo %1 ao arquivo "
                                 "compactado %2: %3")
                      .arg(arquivo, arquivoZip, motivo));
}

QString textoErro(zip_error_t* erro) {
    return QString::fromLocal8Bit(zip_error_strerror(erro));
}

QString textoErro(zip_t* za) {
    return textoErro(zip_get_error(za));
}

// An archive without entries: the end-of-central-directory record alone.
constexpr char ArquivoVazio[22] = {'P', 'K', 5, 6};

// Creates the archive as an empty one with the agent's private mode. libzip gives a new
// archive the umask's mode but keeps the mode of one that exists, in its temporary file
// too: so no other user can read the backup, not even while it is packed.
void criaVazio(const QString& arquivoZip, const QString& arquivo) {
    const int fd = platform::openWithMode(arquivoZip, O_WRONLY | O_CREAT | O_EXCL,
                                          platform::ModoArquivoPrivado);
    if (fd < 0) {
        // In libzip's words, as when it cannot create its own temporary file.
        zip_error_t erro;
        zip_error_init(&erro);
        zip_error_set(&erro, ZIP_ER_TMPOPEN, errno);
        const QString motivo = textoErro(&erro);
        zip_error_fini(&erro);
        falha(arquivoZip, arquivo, motivo);
    }
    const bool ok =
        ::write(fd, ArquivoVazio, sizeof ArquivoVazio) == static_cast<ssize_t>(sizeof ArquivoVazio);
    ::close(fd);
    if (!ok) {
        QFile::remove(arquivoZip);
        falha(arquivoZip, arquivo, QStringLiteral("não foi possível gravar o arquivo"));
    }
}

// The archive this call created, removed when the call fails.
struct ApagaSeFalhar {
    QString arquivo;
    bool ativo = false;
    ~ApagaSeFalhar() {
        if (ativo) {
            QFile::remove(arquivo);
        }
    }
};

} // namespace

void AdicionaAoZip(const QString& arquivoZip, const QString& arquivo, const QString& nomeEntrada) {
    const QFileInfo origem(arquivo);
    if (!origem.exists()) {
        falha(arquivoZip, arquivo, QStringLiteral("o arquivo não existe"));
    }
    if (!origem.isFile()) {
        falha(arquivoZip, arquivo, QStringLiteral("não é um arquivo comum"));
    }
    const QString nome = nomeEntrada.isEmpty() ? origem.fileName() : nomeEntrada;
    if (nome.isEmpty()) {
        falha(arquivoZip, arquivo, QStringLiteral("nome de entrada vazio"));
    }

    // The source is opened and read only while zip_close writes the archive, in small
    // blocks, so the file is never held in memory.
    zip_error_t erroFonte;
    zip_error_init(&erroFonte);
    FonteZip fonte(
        zip_source_file_create(QFile::encodeName(arquivo).constData(), 0, -1, &erroFonte));
    if (!fonte) {
        const QString motivo = textoErro(&erroFonte);
        zip_error_fini(&erroFonte);
        falha(arquivoZip, arquivo, motivo);
    }
    zip_error_fini(&erroFonte);

    ApagaSeFalhar novo{arquivoZip};
    if (!QFileInfo::exists(arquivoZip)) {
        criaVazio(arquivoZip, arquivo);
        novo.ativo = true;
    }

    int codigo = 0;
    ZipAberto za(zip_open(QFile::encodeName(arquivoZip).constData(), ZIP_CREATE, &codigo));
    if (!za) {
        zip_error_t erro;
        zip_error_init_with_code(&erro, codigo);
        const QString motivo = textoErro(&erro);
        zip_error_fini(&erro);
        falha(arquivoZip, arquivo, motivo);
    }

    const zip_int64_t indice = zip_file_add(za.get(), nome.toUtf8().constData(), fonte.get(),
                                            ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (indice < 0) {
        falha(arquivoZip, arquivo, textoErro(za.get()));
    }
    fonte.release(); // now owned by the archive
    const auto i = static_cast<zip_uint64_t>(indice);

    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, NivelDeflate) < 0) {
        falha(arquivoZip, arquivo, textoErro(za.get()));
    }
    const QDateTime modificado = origem.lastModified();
    if (modificado.isValid() &&
        zip_file_set_mtime(za.get(), i, static_cast<time_t>(modificado.toSecsSinceEpoch()), 0) <
            0) {
        falha(arquivoZip, arquivo, textoErro(za.get()));
    }

    // The agent's stop cancels the writing (the archive is then not made).
    zip_register_cancel_callback_with_state(
        za.get(), [](zip_t*, void*) { return paradaPedida() ? 1 : 0; }, nullptr, nullptr);
    // Writes a temporary file beside the archive and renames it over the archive only
    // when everything was written; on failure the temporary file is removed.
    if (zip_close(za.get()) < 0) {
        falha(arquivoZip, arquivo, textoErro(za.get()));
    }
    (void)za.release(); // freed by zip_close
    novo.ativo = false;
}

bool TentaAdicionaAoZip(const QString& arquivoZip, const QString& arquivo,
                        const QString& nomeEntrada, QString* erro) noexcept {
    try {
        AdicionaAoZip(arquivoZip, arquivo, nomeEntrada);
        return true;
    } catch (const std::exception& e) {
        if (erro != nullptr) {
            *erro = QString::fromStdString(e.what());
        }
    } catch (...) {
        if (erro != nullptr) {
            *erro = QStringLiteral("erro desconhecido");
        }
    }
    return false;
}

} // namespace backupov
