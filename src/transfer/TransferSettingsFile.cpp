/*
 * Keeps the transfer settings in a JSON file. GravaConfigFtp encodes both groups with
 * CodificaSenha and writes them to a temporary file beside the target, with mode 0600. It then
 * flushes that file and renames it over the target, so a reader sees the whole old file or the
 * whole new one. LeConfigFtp reads the file back, requires both group objects and decodes the
 * stored text with DecodificaSenha. grupoJson and grupoDe share one key mapping, so a key added to
 * one must be added to the other.
 */
#include "transfer/TransferSettingsFile.h"

#include "common/CodificaSenha.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

// The private key bytes pass through fromLatin1, one character per byte, and grupoDe restores them
// with toLatin1.
QJsonObject grupoJson(const GrupoFtp& g) {
    return QJsonObject{
        {QStringLiteral("conexaoPassiva"), g.conexaoPassiva},
        {QStringLiteral("host"), g.host},
        {QStringLiteral("usuario"), g.usuario},
        {QStringLiteral("senha"), CodificaSenha(g.senha)},
        {QStringLiteral("porta"), g.porta},
        {QStringLiteral("caminho"), g.caminho},
        {QStringLiteral("hostSsh"), g.hostSsh},
        {QStringLiteral("usuarioSsh"), g.usuarioSsh},
        {QStringLiteral("portaSsh"), g.portaSsh},
        {QStringLiteral("chavePrivada"), CodificaSenha(QString::fromLatin1(g.chavePrivada))},
    };
}

// A missing key reads as false or an empty string instead of failing the read.
GrupoFtp grupoDe(const QJsonObject& o) {
    GrupoFtp g;
    g.conexaoPassiva = o.value(QStringLiteral("conexaoPassiva")).toBool();
    g.host = o.value(QStringLiteral("host")).toString();
    g.usuario = o.value(QStringLiteral("usuario")).toString();
    g.senha = DecodificaSenha(o.value(QStringLiteral("senha")).toString());
    g.porta = o.value(QStringLiteral("porta")).toString();
    g.caminho = o.value(QStringLiteral("caminho")).toString();
    g.hostSsh = o.value(QStringLiteral("hostSsh")).toString();
    g.usuarioSsh = o.value(QStringLiteral("usuarioSsh")).toString();
    g.portaSsh = o.value(QStringLiteral("portaSsh")).toString();
    g.chavePrivada = DecodificaSenha(o.value(QStringLiteral("chavePrivada")).toString()).toLatin1();
    return g;
}

// The message names the file as the caller gave it, not the resolved absolute path.
[[noreturn]] void falha(const QString& arquivo, int erro) {
    throw std::runtime_error(QStringLiteral("Não foi possível gravar %1: %2")
                                 .arg(arquivo, QString::fromLocal8Bit(std::strerror(erro)))
                                 .toStdString());
}

} // namespace

void GravaConfigFtp(const QString& arquivo, const ConfigFtp& config, const QDateTime& lidaEm) {
    const QByteArray conteudo =
        QJsonDocument(QJsonObject{{QStringLiteral("lidaEm"), lidaEm.toString(Qt::ISODate)},
                                  {QStringLiteral("banco"), grupoJson(config.banco)},
                                  {QStringLiteral("arquivos"), grupoJson(config.arquivos)}})
            .toJson();
    const QByteArray destino = QFile::encodeName(QFileInfo(arquivo).absoluteFilePath());
    // The process id suffix keeps two processes from sharing one temporary file.
    const QByteArray temporario = destino + ".tmp" + QByteArray::number(::getpid());
    const int fd = ::open(temporario.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        falha(arquivo, errno);
    }
    ::fchmod(fd, 0600); // whatever the umask
    qsizetype escrito = 0;
    while (escrito < conteudo.size()) {
        const ssize_t n = ::write(fd, conteudo.constData() + escrito,
                                  static_cast<std::size_t>(conteudo.size() - escrito));
        // A write interrupted by a signal is retried, and a short write just advances escrito.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved first because close and unlink may overwrite it.
            const int erro = errno;
            ::close(fd);
            ::unlink(temporario.constData());
            falha(arquivo, erro);
        }
        escrito += n;
    }
    // fsync runs before rename so the renamed file already holds its bytes. On any failure the
    // target is left untouched.
    if (::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(temporario.constData(), destino.constData()) != 0) {
        const int erro = errno;
        ::unlink(temporario.constData());
        falha(arquivo, erro);
    }
}

std::optional<ConfigFtpGuardada> LeConfigFtp(const QString& arquivo) {
    QFile f(arquivo);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // A file over 1 MiB is cut short, fails to parse and reads as none.
    const QJsonDocument doc = QJsonDocument::fromJson(f.read(1024 * 1024));
    if (!doc.isObject() || !doc.object().value(QStringLiteral("banco")).isObject() ||
        !doc.object().value(QStringLiteral("arquivos")).isObject()) {
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    ConfigFtpGuardada g;
    // A missing or malformed lidaEm yields an invalid QDateTime, not a failed read.
    g.lidaEm = QDateTime::fromString(o.value(QStringLiteral("lidaEm")).toString(), Qt::ISODate);
    g.config.banco = grupoDe(o.value(QStringLiteral("banco")).toObject());
    g.config.arquivos = grupoDe(o.value(QStringLiteral("arquivos")).toObject());
    return g;
}

} // namespace backupov
