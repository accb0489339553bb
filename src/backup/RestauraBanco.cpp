#include "backup/RestauraBanco.h"

#include <QFile>
#include <QFileInfo>
#include <exception>

namespace backupov {

namespace {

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
    return std::nullopt;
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
