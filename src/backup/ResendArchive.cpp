#include "backup/ResendArchive.h"

#include "backup/BackupNames.h"
#include "backup/DatabaseInfo.h"

#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zip.h>

namespace backupov {

namespace {

struct DescartaZip {
    void operator()(zip_t* za) const { zip_discard(za); }
};

// A plain entry name (no folder) ending in `extensao`, with more than the extension.
bool entradaSimples(const QString& nome, QLatin1StringView extensao) {
    return nome.size() > extensao.size() && nome.endsWith(extensao) &&
           !nome.contains(QLatin1Char('/')) && !nome.contains(QLatin1Char('\\'));
}

void informa(QString* destino, const QString& texto) {
    if (destino != nullptr) {
        *destino = texto;
    }
}

} // namespace

bool EntradasDeUmBackup(const QString& nomeArquivo, const QStringList& entradas) {
    if (entradas.isEmpty() || entradas.size() > 2) {
        return false;
    }
    const QString& principal = entradas.first();
    const bool backup = entradaSimples(principal, QLatin1StringView(".FBK"));
    const bool copia = entradaSimples(principal, QLatin1StringView(".FDB"));
    if (!backup && !copia) {
        return false;
    }
    if (entradas.size() == 2 && (backup || entradas[1] != NomeLogRestauracao)) {
        return false;
    }
    const QString chave = ChaveArquivoBackup(nomeArquivo);
    return !chave.isEmpty() && ChaveArquivoBackup(principal) == chave;
}

std::optional<QStringList> EntradasDoZip(int fd, QString* erro) {
    // libzip takes its own descriptor (it closes it), and reads from the start.
    const int proprio = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (proprio < 0) {
        informa(erro, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    int codigo = 0;
    std::unique_ptr<zip_t, DescartaZip> za(zip_fdopen(proprio, ZIP_CHECKCONS, &codigo));
    if (!za) {
        ::close(proprio);
        zip_error_t e;
        zip_error_init_with_code(&e, codigo);
        informa(erro, QString::fromLocal8Bit(zip_error_strerror(&e)));
        zip_error_fini(&e);
        return std::nullopt;
    }
    QStringList nomes;
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* nome = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        nomes << (nome != nullptr ? QString::fromUtf8(nome) : QString());
    }
    return nomes;
}

platform::ArquivoLido ConfereArquivoReenvio(const QString& arquivo, const ListaSistemas& sistemas,
                                            QString* motivo) {
    const QString nome = QFileInfo(arquivo).fileName();
    if (!nome.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) {
        informa(motivo, QStringLiteral("%1 não é um arquivo .zip").arg(arquivo));
        return {};
    }
    platform::ArquivoLido aberto =
        platform::abreArquivoRegular(arquivo, platform::Links::Recusa, motivo);
    if (!aberto.aberto()) {
        return {};
    }
    QString erroZip;
    const std::optional<QStringList> entradas = EntradasDoZip(aberto.fd(), &erroZip);
    if (!entradas) {
        informa(motivo,
                QStringLiteral("%1 não é um arquivo zip íntegro: %2").arg(arquivo, erroZip));
        return {};
    }
    if (!EntradasDeUmBackup(nome, *entradas)) {
        informa(motivo, QStringLiteral("%1 não é um backup do agente: o arquivo de um backup "
                                       "contém só o backup de um banco (.FBK), ou a cópia do "
                                       "banco (.FDB) e %2, com o nome do próprio arquivo; "
                                       "este contém: %3")
                            .arg(arquivo, NomeLogRestauracao,
                                 entradas->isEmpty() ? QStringLiteral("nada")
                                                     : entradas->join(QStringLiteral(", "))));
        return {};
    }
    const QString chave = ChaveArquivoBackup(nome);
    bool selecionado = false;
    for (const RegistroSistema& r : sistemas.all()) {
        if (ListaSistemas::passesFilter(r) && ChaveArquivoBackup(r.PATH) == chave) {
            selecionado = true;
            break;
        }
    }
    if (!selecionado) {
        informa(motivo, QStringLiteral("%1: nenhum sistema selecionado para backup tem um banco "
                                       "com o nome %2")
                            .arg(arquivo, chave));
        return {};
    }
    return aberto;
}

} // namespace backupov
