/*
 * Keeps the JSON record of uploads that can be resumed, one entry per server, remote folder and
 * remote name, holding the local file's path, size, modification time and MD5. Every public call
 * takes one process-wide mutex and reads the whole file again, so nothing is cached between calls.
 * grava and remove rewrite the whole file through saveFile in private mode, and the rewrite drops
 * entries whose local file no longer exists. A file that is missing, larger than TamanhoMaximo,
 * not valid JSON or of another version reads as having no entries.
 */
#include "transfer/ResumableUploads.h"

#include "common/PrivateFile.h"
#include "platform/RegularFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace backupov {

namespace {

// This is stored under "versao". A file with any other value reads as empty, so the next grava
// writes only its own entry and every older one is lost.
constexpr int VersaoFormato = 1;
// A record far larger than any real one is not read (a file put in its place).
constexpr qint64 TamanhoMaximo = 4 * 1024 * 1024;

// One process-wide lock: every session of the agent reads and writes the same file.
std::mutex registroLock;

// Size and time are written as decimal strings, not JSON numbers, because Qt's JSON keeps numbers
// as doubles, which lose exactness above 2^53. deJson reads them back with toLongLong.
QJsonObject paraJson(const EnvioRetomavel& e) {
    return QJsonObject{
        {QStringLiteral("servidor"), e.servidor},
        {QStringLiteral("pasta"), e.pasta},
        {QStringLiteral("nome"), e.nome},
        {QStringLiteral("arquivoLocal"), e.arquivoLocal},
        {QStringLiteral("tamanho"), QString::number(e.tamanho)},
        {QStringLiteral("modificadoEmMs"), QString::number(e.modificadoEmMs)},
        {QStringLiteral("md5"), QString::fromLatin1(e.md5)},
    };
}

// An entry is rejected when its size or time is not a number, its size is negative, its MD5 is not
// 32 characters (the hex length Md5DoArquivo gives), or its name or local path is empty. le skips
// rejected entries, so the next escreve drops them; servidor and pasta may be empty.
std::optional<EnvioRetomavel> deJson(const QJsonObject& o) {
    EnvioRetomavel e;
    e.servidor = o.value(QStringLiteral("servidor")).toString();
    e.pasta = o.value(QStringLiteral("pasta")).toString();
    e.nome = o.value(QStringLiteral("nome")).toString();
    e.arquivoLocal = o.value(QStringLiteral("arquivoLocal")).toString();
    bool tamanhoOk = false;
    bool horaOk = false;
    e.tamanho = o.value(QStringLiteral("tamanho")).toString().toLongLong(&tamanhoOk);
    e.modificadoEmMs = o.value(QStringLiteral("modificadoEmMs")).toString().toLongLong(&horaOk);
    e.md5 = o.value(QStringLiteral("md5")).toString().toLatin1();
    if (!tamanhoOk || !horaOk || e.tamanho < 0 || e.md5.size() != 32 || e.nome.isEmpty() ||
        e.arquivoLocal.isEmpty()) {
        return std::nullopt;
    }
    return e;
}

// Server, folder and remote name are an entry's identity; the local file is not part of it, so
// grava keeps at most one entry per triple.
bool mesmoEnvio(const EnvioRetomavel& e, const QString& servidor, const QString& pasta,
                const QString& nome) {
    return e.servidor == servidor && e.pasta == pasta && e.nome == nome;
}

// The entries of the file; none when it is missing or is not a record of ours.
std::vector<EnvioRetomavel> le(const QString& arquivo) {
    QString erro;
    const std::optional<QByteArray> dados =
        platform::leArquivoRegular(arquivo, TamanhoMaximo, platform::Links::Recusa, &erro);
    std::vector<EnvioRetomavel> envios;
    if (!dados) {
        return envios;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(*dados);
    if (!doc.isObject() || doc.object().value(QStringLiteral("versao")).toInt() != VersaoFormato) {
        return envios;
    }
    for (const QJsonValue& v : doc.object().value(QStringLiteral("envios")).toArray()) {
        if (std::optional<EnvioRetomavel> e = deJson(v.toObject())) {
            envios.push_back(std::move(*e));
        }
    }
    return envios;
}

// Raises runtime_error naming the file and saveFile's reason when it cannot be saved. grava lets
// that through, while remove swallows it.
void escreve(const QString& arquivo, const std::vector<EnvioRetomavel>& envios) {
    QJsonArray lista;
    for (const EnvioRetomavel& e : envios) {
        // An archive that is gone will never be resumed.
        if (QFileInfo::exists(e.arquivoLocal)) {
            lista.append(paraJson(e));
        }
    }
    const QByteArray conteudo = QJsonDocument(QJsonObject{{QStringLiteral("versao"), VersaoFormato},
                                                          {QStringLiteral("envios"), lista}})
                                    .toJson();
    QString erro;
    if (!saveFile(arquivo, conteudo, ModoArquivoPrivado, &erro)) {
        throw std::runtime_error(
            QStringLiteral("Não foi possível gravar %1: %2").arg(arquivo, erro).toStdString());
    }
}

} // namespace

EnviosRetomaveis::EnviosRetomaveis(QString arquivo) : arquivo_(std::move(arquivo)) {}

std::optional<EnvioRetomavel> EnviosRetomaveis::procura(const QString& servidor,
                                                        const QString& pasta,
                                                        const QString& nome) const {
    // The lock covers the read as well, so a grava on another thread cannot change the file
    // between the read and the match.
    const std::lock_guard<std::mutex> trava(registroLock);
    for (EnvioRetomavel& e : le(arquivo_)) {
        if (mesmoEnvio(e, servidor, pasta, nome)) {
            return std::move(e);
        }
    }
    return std::nullopt;
}

void EnviosRetomaveis::grava(const EnvioRetomavel& envio) {
    const std::lock_guard<std::mutex> trava(registroLock);
    // Read, drop, append, write happen under one lock. Example: with [A, B] on file, grava(B')
    // gives [A, B']; if A's local file is gone, only [B'] is written.
    std::vector<EnvioRetomavel> envios = le(arquivo_);
    std::erase_if(envios, [&](const EnvioRetomavel& e) {
        return mesmoEnvio(e, envio.servidor, envio.pasta, envio.nome);
    });
    envios.push_back(envio);
    escreve(arquivo_, envios);
}

void EnviosRetomaveis::remove(const QString& servidor, const QString& pasta, const QString& nome) {
    const std::lock_guard<std::mutex> trava(registroLock);
    std::vector<EnvioRetomavel> envios = le(arquivo_);
    const std::size_t antes = envios.size();
    std::erase_if(envios,
                  [&](const EnvioRetomavel& e) { return mesmoEnvio(e, servidor, pasta, nome); });
    // When no entry matched, the file is not rewritten, so a remove with nothing to do never
    // raises and never prunes.
    if (envios.size() == antes) {
        return;
    }
    try {
        escreve(arquivo_, envios);
    } catch (const std::exception&) {
        // the entry stays; the next put of that name checks the piece before using it
    }
}

QStringList EnviosRetomaveis::pendentes(const QString& servidor, const QString& pasta) const {
    const std::lock_guard<std::mutex> trava(registroLock);
    QStringList nomes;
    for (const EnvioRetomavel& e : le(arquivo_)) {
        if (e.servidor == servidor && e.pasta == pasta && QFileInfo::exists(e.arquivoLocal)) {
            nomes << e.nome;
        }
    }
    return nomes;
}

QByteArray Md5DoArquivo(const QString& caminho) {
    QFile f(caminho);
    QCryptographicHash h(QCryptographicHash::Md5);
    // On failure this returns an empty array, which is never 32 characters, so an entry built from
    // it would be rejected by deJson on the next read.
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f)) {
        return {};
    }
    return h.result().toHex();
}

} // namespace backupov
