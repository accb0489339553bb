#include "backup/BackupAll.h"

#include "backup/BackupNames.h"
#include "backup/ResendArchive.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/StopRequest.h"
#include "common/Version.h"

#include <QFileInfo>

namespace backupov {

namespace {

const QString TextoOcupado = QStringLiteral("Não é possível realizar o backup enquanto outro esta "
                                            "em andamento, Por favor Aguarde o término!!");

QString hora() {
    return Relogio::agora().time().toString(QStringLiteral("HH:mm:ss"));
}

QString nomeArquivo(const QString& caminho) {
    const qsizetype barra =
        std::max(caminho.lastIndexOf(QLatin1Char('/')), caminho.lastIndexOf(QLatin1Char('\\')));
    return caminho.mid(barra + 1);
}

// Clears AndamentoOculto again however the run over all systems ends.
struct FimBackupGeral {
    Flag& AndamentoOculto;
    ~FimBackupGeral() { AndamentoOculto.desliga(); }
};

} // namespace

QString DescricaoRegistro(const QString& path) {
    QString nome = nomeArquivo(path);
    const qsizetype ponto = nome.lastIndexOf(QLatin1Char('.'));
    if (ponto >= 0) {
        const QString extensao = nome.mid(ponto);
        nome.remove(extensao);
    }
    return nome.trimmed();
}

bool SucessoBackup(const ResultadoBackup& r) {
    return r.verificado() && (!r.tentouEnviar || (r.enviado && r.reportado));
}

QString MotivoFalha(const ResultadoBackup& r) {
    if (!r.alcancado) {
        return QStringLiteral("banco inacessível");
    }
    if (r.interrompido) {
        return QStringLiteral("interrompido: o agente foi encerrado");
    }
    if (r.erro) {
        return QStringLiteral("erro inesperado");
    }
    if (r.corrompido) {
        return QStringLiteral("restauração falhou");
    }
    if (!r.falha.isEmpty()) {
        return r.falha;
    }
    if (!r.arquivoCriado) {
        return QStringLiteral("arquivo não gerado");
    }
    if (r.envioAdiado) {
        return QStringLiteral("envio adiado: ") + r.erroEnvio;
    }
    if (r.tentouEnviar && !r.enviado) {
        return r.erroEnvio.isEmpty()
                   ? QStringLiteral("envio falhou")
                   : QStringLiteral("envio falhou (") + r.erroEnvio + QLatin1Char(')');
    }
    if (r.tentouEnviar && r.relatorioPerdido) {
        return QStringLiteral("o registro do envio se perdeu: nem o banco central nem a caixa de "
                              "saída puderam guardá-lo");
    }
    if (r.tentouEnviar && !r.reportado) {
        return QStringLiteral("registro do envio pendente");
    }
    return QString();
}

std::vector<ResultadoSistema> BackupGeral(ContextoGeral& c) {
    std::vector<ResultadoSistema> resultados;
    if (c.estado.BackupEmAndamento) {
        return resultados;
    }
    if (!c.conexao.isOpen() && c.ConectaBanco) {
        c.ConectaBanco();
    }
    const FlagLigada geral(c.estado.BackupGeralEmAndamento);
    c.estado.AndamentoOculto.desliga();
    const FimBackupGeral fim{c.estado.AndamentoOculto};
    // The list as it is now: a run may reload it (the entity rename reopens the record).
    const std::vector<RegistroSistema> registros = c.sistemas.visible();
    for (const RegistroSistema& r : registros) {
        if (!r.backup || *r.backup != 1) {
            continue;
        }
        // The agent is closing: the systems not begun are left for the next run.
        if (paradaPedida()) {
            break;
        }
        try {
            resultados.emplace_back(r, c.executa(r));
        } catch (const std::exception&) {
            // A run keeps its errors (they are in its log); the next one goes on.
            ResultadoBackup falha;
            falha.erro = true;
            resultados.emplace_back(r, falha);
        }
    }
    return resultados;
}

std::vector<ResultadoSistema> IniciarBackupGeral(ContextoGeral& c, bool confirmado) {
    if (!confirmado &&
        !c.avisos.confirma(
            QStringLiteral("Confirmação!"),
            QStringLiteral("Esta opção poderá demorar um pouco, deseja continuar?"))) {
        return {};
    }
    if (c.estado.BackupEmAndamento) {
        c.avisos.balao(TituloAviso, TextoOcupado, 0, Avisos::Balao::Aviso);
        return {};
    }
    c.estado.AndamentoOculto.desliga();
    const std::vector<ResultadoSistema> resultados = BackupGeral(c);
    QStringList falhas;
    for (const auto& [registro, resultado] : resultados) {
        if (!SucessoBackup(resultado)) {
            falhas << registro.DESCRICAO + QStringLiteral(" (") + MotivoFalha(resultado) +
                          QLatin1Char(')');
        }
    }
    if (falhas.isEmpty()) {
        c.avisos.balao(
            TituloInformacao,
            QStringLiteral(" O Backup de todos os \"MÓDULOS\" foi Concluído com sucesso!  as ") +
                hora() + QStringLiteral(" hs."),
            0, Avisos::Balao::Informacao);
    } else {
        c.avisos.balao(TituloAviso,
                       QStringLiteral(" O Backup de todos os \"MÓDULOS\" terminou com falhas as ") +
                           hora() + QStringLiteral(" hs.: ") + falhas.join(QStringLiteral("; ")),
                       0, Avisos::Balao::Aviso);
    }
    return resultados;
}

std::optional<ResultadoSistema> ItemSelecionado(ContextoGeral& c, int tag) {
    if (c.estado.BackupEmAndamento) {
        c.avisos.balao(TituloAviso, TextoOcupado, 0, Avisos::Balao::Aviso);
        return std::nullopt;
    }
    std::optional<RegistroSistema> registro;
    for (const RegistroSistema& r : c.sistemas.visible()) {
        if (r.CODIGO == tag) {
            registro = r;
            break;
        }
    }
    if (!registro) {
        return std::nullopt;
    }
    c.estado.AndamentoOculto.desliga();
    const ResultadoBackup resultado = c.executa(*registro);
    if (SucessoBackup(resultado)) {
        c.avisos.balao(TituloInformacao,
                       QStringLiteral(" O Backup do sistema \"") + registro->DESCRICAO +
                           QStringLiteral("\" foi Concluído com sucesso!  as ") + hora() +
                           QStringLiteral(" hs."),
                       0, Avisos::Balao::Informacao);
    } else {
        c.avisos.balao(TituloAviso,
                       QStringLiteral(" O Backup do sistema \"") + registro->DESCRICAO +
                           QStringLiteral("\" não foi concluído (") + MotivoFalha(resultado) +
                           QStringLiteral(") as ") + hora() + QStringLiteral(" hs."),
                       0, Avisos::Balao::Aviso);
    }
    if (c.estado.FalhaEnvio) {
        c.avisos.balao(
            TituloAviso,
            QStringLiteral("Não foi possível o envio para o ftp \"Falha na conexão\" Banco\"") +
                registro->DESCRICAO + QLatin1Char('"'),
            0, Avisos::Balao::Erro);
    }
    return ResultadoSistema{*registro, resultado};
}

QString NomeRemotoReenvio(const QString& nome) {
    QString r = nome;
    r.replace(QStringLiteral(".FBK"), QStringLiteral("_FBK"));
    r.replace(QStringLiteral(".FDB"), QStringLiteral("_FDB"));
    return r;
}

QString SistemaDoArquivo(ListaSistemas& sistemas, const QString& arquivo, int* codigo) {
    const QString chave = ChaveArquivoBackup(arquivo);
    const bool filtrada = sistemas.filtered();
    sistemas.setFiltered(false);
    QString sistema = chave;
    int encontrado = 0;
    for (const RegistroSistema& r : sistemas.all()) {
        if (ChaveArquivoBackup(r.PATH) == chave) {
            sistema = r.DESCRICAO;
            encontrado = r.CODIGO;
            break;
        }
    }
    sistemas.setFiltered(filtrada);
    if (codigo != nullptr) {
        *codigo = encontrado;
    }
    return sistema;
}

ResultadoReenvio RenviarBackup(ContextoReenvio& c, const QString& arquivo, QString* motivo) {
    // A resend beside a running backup would share its progress window: refused.
    if (c.estado.BackupEmAndamento) {
        c.avisos.balao(TituloAviso, TextoOcupado, 0, Avisos::Balao::Aviso);
        return ResultadoReenvio::Ocupado;
    }
    // A file that cannot be sent is told before the password is asked for nothing. What
    // goes is the file as it was checked, open from here to the end.
    QString recusa;
    const platform::ArquivoLido aberto = ConfereArquivoReenvio(arquivo, c.sistemas, &recusa);
    if (!aberto.aberto()) {
        GravaLog(QStringLiteral("Reenvio recusado"), recusa);
        if (motivo != nullptr) {
            *motivo = recusa;
        }
        return ResultadoReenvio::ArquivoInvalido;
    }
    const QFileInfo info(arquivo);
    if (!c.PedeSenha || !c.PedeSenha()) {
        return ResultadoReenvio::SenhaRecusada;
    }
    ContextoEnvio& envio = *c.envio;
    envio.estado.defineDataReferencia(c.referencia());
    if (c.abreJanela) {
        c.abreJanela();
    }
    const auto log = [&c](const QString& l) {
        if (c.log) {
            c.log(l);
        }
    };

    const QString destino = NomeRemotoReenvio(info.fileName());
    int codigo = 0;
    const QString sistema = SistemaDoArquivo(c.sistemas, arquivo, &codigo);
    const bool chegou = c.FtpUpload && c.FtpUpload(sistema, envio.entidade, destino,
                                                   aberto.caminhoDoDescritor(), envio.tipoEnvio);
    const QString pasta = PastaRemotaBackup(envio.tipoEnvio != 0 ? envio.baseSftp : envio.baseFtp,
                                            envio.estado.DataReferencia(), sistema, envio.entidade);
    if (chegou) {
        const QDateTime agora = Relogio::agora();
        const QVariantList valores = {
            envio.codigoEntidade ? envio.codigoEntidade() : 0,
            codigo,
            agora.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            aberto.tamanho(),
            envio.horaBackup,
            destino,
            0,
            envio.versaoAgente,
            QStringLiteral("0"),
            pasta,
            QString(),
            c.ipExterno ? c.ipExterno() : QString(),
        };
        GravaRelatorio(envio, valores, QStringLiteral("Tentadiva de coneção "));
    }
    for (int i = 0; i < 5; ++i) {
        log(QString());
    }
    pausePumping(std::chrono::seconds(1));
    if (c.fechaJanela) {
        c.fechaJanela();
    }
    return chegou ? ResultadoReenvio::Enviado : ResultadoReenvio::FalhaEnvio;
}

} // namespace backupov
