#include "backup/RestauraBanco.h"

#include "platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

// What a file that is neither regular nor missing is, for the operator.
QString tipoArquivo(mode_t modo) {
    if (S_ISDIR(modo)) {
        return QStringLiteral("é uma pasta");
    }
    if (S_ISFIFO(modo)) {
        return QStringLiteral("é um FIFO");
    }
    if (S_ISLNK(modo)) {
        return QStringLiteral("é um link simbólico");
    }
    return QStringLiteral("não é um arquivo comum");
}

// The origin must be a regular file (links followed): the server would wait on a FIFO for
// ever. A name the agent cannot look at is left to the server.
std::optional<QString> recusaOrigem(const QString& origem) {
    struct stat st {};
    if (::stat(QFile::encodeName(origem).constData(), &st) != 0 || S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return QStringLiteral("O arquivo de origem %1 %2: informe um arquivo de backup")
        .arg(origem, tipoArquivo(st.st_mode));
}

// The destination is replaced only when it is a Firebird database already; a name that
// leads nowhere is a new database. A link is refused whatever it leads to: the server would
// write where it points.
std::optional<QString> recusaDestino(const QString& destino) {
    struct stat st {};
    if (::lstat(QFile::encodeName(destino).constData(), &st) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return QStringLiteral("Não foi possível conferir o destino %1: %2")
            .arg(destino, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return QStringLiteral("O destino %1 %2: informe o arquivo de um banco de dados")
            .arg(destino, tipoArquivo(st.st_mode));
    }
    QString erro;
    const platform::ArquivoLido arquivo =
        platform::abreArquivoRegular(destino, platform::Links::Recusa, &erro);
    if (!arquivo.aberto()) {
        return QStringLiteral("Não foi possível conferir o destino: %1").arg(erro);
    }
    QByteArray cabecalho(RestauraBanco::TamanhoCabecalho, '\0');
    qsizetype lidos = 0;
    while (lidos < cabecalho.size()) {
        const ssize_t n = ::read(arquivo.fd(), cabecalho.data() + lidos,
                                 static_cast<size_t>(cabecalho.size() - lidos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        lidos += n;
    }
    cabecalho.truncate(lidos);
    if (!RestauraBanco::CabecalhoFirebird(cabecalho)) {
        return QStringLiteral("O destino %1 já existe e não é um banco de dados Firebird: a "
                              "restauração o substituiria")
            .arg(destino);
    }
    return std::nullopt;
}

// The server text names this machine: a loopback address or name, any port.
bool servidorLocal(const QString& servidor) {
    const QString host = servidor.trimmed().section(QLatin1Char('/'), 0, 0).toLower();
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
           host == QLatin1String("::1");
}

} // namespace

const QString RestauraBanco::UsuarioAdministrador = QStringLiteral("SYSDBA");
const QString RestauraBanco::TituloAtencao = QStringLiteral("Atenção!!");
const QString RestauraBanco::TituloErro = QStringLiteral("Erro!!");
const QString RestauraBanco::TextoFalha =
    QStringLiteral("Ocorreu um erro com a conexão com o Banco,\n"
                   "Verifique o servidor e a porta do Firebird!!");
const QString RestauraBanco::TituloSucesso = QStringLiteral("Informação!");
const QString RestauraBanco::TextoSucesso = QStringLiteral("Backup restaurado com sucesso!");

std::optional<RestauraBanco::Recusa> RestauraBanco::Verifica(const PedidoRestauracao& pedido) {
    if (pedido.servidor.trimmed().isEmpty()) {
        return Recusa{Campo::Servidor, QStringLiteral("Preencha o Servidor!!")};
    }
    if (pedido.origem.trimmed().isEmpty()) {
        return Recusa{Campo::Origem, QStringLiteral("Preencha o Local de origem!!")};
    }
    if (pedido.destino.trimmed().isEmpty()) {
        return Recusa{Campo::Destino, QStringLiteral("Preencha o Local de Destino!!")};
    }
    if (!servidorLocal(pedido.servidor)) {
        return std::nullopt;
    }
    if (const std::optional<QString> recusa = recusaOrigem(pedido.origem)) {
        return Recusa{Campo::Origem, *recusa};
    }
    if (const std::optional<QString> recusa = recusaDestino(pedido.destino)) {
        return Recusa{Campo::Destino, *recusa};
    }
    return std::nullopt;
}

bool RestauraBanco::CabecalhoFirebird(const QByteArray& inicio) {
    if (inicio.size() < TamanhoCabecalho) {
        return false;
    }
    const auto* p = reinterpret_cast<const uchar*>(inicio.constData());
    // The page header (16 bytes) starts with the page's type: 1 for the header page.
    if (p[0] != 1) {
        return false;
    }
    // Then the page size and the on-disk structure's version, in the byte order of the
    // machine that made it (Firebird opens only its own: little-endian here).
    const quint16 pagina = qFromLittleEndian<quint16>(p + 16);
    const quint16 ods = qFromLittleEndian<quint16>(p + 18);
    const bool paginaValida = pagina >= 1024 && pagina <= 32768 && (pagina & (pagina - 1)) == 0;
    // Firebird's versions carry the flag 0x8000: 10 (1.x), 11 (2.x), 12 (3), 13 (4 and 5),
    // and the next ones to come.
    const int versao = ods & 0x7FFF;
    return paginaValida && (ods & 0x8000) != 0 && versao >= 10 && versao < 32;
}

QString RestauraBanco::ServidorPadrao(int porta) {
    return QStringLiteral("127.0.0.1/%1").arg(porta);
}

RestauraBanco::RestauraBanco(std::shared_ptr<db::FbClientLibrary> biblioteca)
    : biblioteca_(std::move(biblioteca)) {
    if (!biblioteca_) {
        biblioteca_ = db::FbClientLibrary::system();
    }
}

bool RestauraBanco::Restaura(const PedidoRestauracao& pedido, const QString& senha,
                             const Saida& saida) {
    erro_.clear();
    const auto linha = [&saida](const QString& texto) {
        if (saida.adicionaLinha) {
            saida.adicionaLinha(texto);
        }
    };
    const auto processa = [&saida] {
        if (saida.processaMensagens) {
            saida.processaMensagens();
        }
    };

    linha(QStringLiteral("Preparando para restaurar o backup..."));
    linha(QString());

    // A failed restore may leave a half-made database behind; one this restore created
    // on this machine's server is removed again (remote files are out of reach).
    const bool local = servidorLocal(pedido.servidor);
    const bool existia = local && QFileInfo::exists(pedido.destino);

    db::FbServices servicos(biblioteca_);
    bool ok = false;
    try {
        servicos.attach(pedido.servidor, UsuarioAdministrador, senha);
        linha(QString());
        processa();
        linha(QStringLiteral("***************** INICIO *****************"));
        processa();
        linha(QString());
        processa();
        db::FbRestoreOptions opcoes;
        opcoes.replace = true;
        opcoes.create = true;
        opcoes.verbose = true;
        servicos.restore(pedido.origem, pedido.destino, opcoes, [&](const QString& texto) {
            processa();
            linha(texto);
        });
        ok = true;
    } catch (const std::exception& e) {
        erro_ = QString::fromStdString(e.what());
    }
    servicos.detach();
    linha(QString());
    linha(QStringLiteral("***************** FIM *****************"));
    if (!ok && local && !existia && QFileInfo::exists(pedido.destino)) {
        QFile::remove(pedido.destino);
    }
    if (ok) {
        linha(QString());
        linha(QString());
        linha(QStringLiteral("Backup restaurado com sucesso."));
    }
    return ok;
}

} // namespace backupov
