#include "updater/ScriptExecutor.h"

#include "common/AnsiCodePage.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "db/FirebirdClient.h"

#include <QFile>
#include <QTime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace backupov {

namespace {

// Blanks as the script language knows them: every control character and the space.
bool branco(QChar c) {
    return c.unicode() <= u' ';
}

QString apara(const QString& s) {
    qsizetype inicio = 0;
    qsizetype fim = s.size();
    while (inicio < fim && branco(s[inicio])) {
        ++inicio;
    }
    while (fim > inicio && branco(s[fim - 1])) {
        --fim;
    }
    return s.mid(inicio, fim - inicio);
}

QString aparaInicio(const QString& s) {
    qsizetype inicio = 0;
    while (inicio < s.size() && branco(s[inicio])) {
        ++inicio;
    }
    return s.mid(inicio);
}

// Upper case for the letters a to z only.
QString maiusculas(QString s) {
    for (QChar& c : s) {
        if (c >= u'a' && c <= u'z') {
            c = QChar(c.unicode() - (u'a' - u'A'));
        }
    }
    return s;
}

QString semBrancos(const QString& s) {
    QString r;
    r.reserve(s.size());
    for (QChar c : s) {
        if (c != u' ' && c != u'\t') {
            r.append(c);
        }
    }
    return r;
}

const QString Crlf = QStringLiteral("\r\n");

// The lines the error script opens with, before its first statement.
QString banner() {
    const QString igual = QStringLiteral("= ").repeated(44);
    const QStringList linhas = {
        QStringLiteral("/*"),
        igual,
        QString(39, u' ') + QStringLiteral("A T E N Ç Ã O"),
        igual,
        QString(),
        QStringLiteral("Sr(a). Usuário(a),"),
        QString(),
        QStringLiteral("Este Script, foi gerado somente com os comandos, que por alguma razão não "
                       "foi possível "),
        QStringLiteral("concluí-los."),
        QString(),
        QStringLiteral(
            "Por favor, salve-o em uma pasta e encaminhe ao Suporte da Orvane Sistemas."),
        igual,
        QStringLiteral("*/"),
        QString(),
        QString()};
    return linhas.join(Crlf) + Crlf;
}

// The error script: created anew (0600) for each run, written in the ANSI code page.
class ArquivoErros {
public:
    explicit ArquivoErros(const QString& caminho) : caminho_(caminho) {
        // An older file goes first, so the new one never keeps a wider mode than 0600.
        QFile::remove(caminho);
        fd_ = openWithMode(caminho, O_WRONLY | O_CREAT | O_EXCL, ModoArquivoPrivado);
        if (fd_ < 0) {
            throw std::runtime_error(QStringLiteral("Não foi possível criar o script de erros "
                                                    "'%1': %2")
                                         .arg(caminho, QString::fromLocal8Bit(std::strerror(errno)))
                                         .toStdString());
        }
    }
    ~ArquivoErros() { fecha(); }
    ArquivoErros(const ArquivoErros&) = delete;
    ArquivoErros& operator=(const ArquivoErros&) = delete;

    void escreve(const QString& texto) {
        const QByteArray bytes = CodificaAnsi(texto);
        qsizetype feito = 0;
        while (feito < bytes.size()) {
            const ssize_t n =
                ::write(fd_, bytes.constData() + feito, static_cast<size_t>(bytes.size() - feito));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error(
                    QStringLiteral("Não foi possível gravar o script de erros '%1': %2")
                        .arg(caminho_, QString::fromLocal8Bit(std::strerror(errno)))
                        .toStdString());
            }
            feito += n;
        }
    }

    void fecha() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    QString caminho_;
    int fd_ = -1;
};

} // namespace

int AnalisaLinha(const QString& texto, const QString& terminador, bool& emComentario,
                 bool& emString, QString& mantido) {
    mantido.clear();
    const qsizetype n = texto.size();
    const QChar* t = texto.constData();
    const qsizetype nt = terminador.size();
    qsizetype p = 0;
    while (p < n) {
        if (!emComentario && !emString) {
            if (p + 1 < n && t[p] == u'-' && t[p + 1] == u'-') {
                break;
            }
            if (p + 1 < n && t[p] == u'/' && t[p + 1] == u'*') {
                emComentario = true;
                p += 2;
                continue;
            }
        }
        if (emComentario && !emString && p + 1 < n && t[p] == u'*' && t[p + 1] == u'/') {
            emComentario = false;
            p += 2;
            continue;
        }
        if (!emComentario && !emString && nt > 0 && p + nt <= n &&
            QStringView(t + p, nt) == terminador) {
            mantido.append(terminador);
            return static_cast<int>(p + nt);
        }
        if (!emComentario) {
            if (t[p] == u'\'') {
                emString = !emString;
            }
            mantido.append(t[p]);
        }
        ++p;
    }
    return 0;
}

QString InicioComando(const QStringList& linhas, int tamanho, const QString& terminador) {
    bool emComentario = false;
    bool emString = false;
    QString inicio;
    QString mantido;
    for (const QString& bruta : linhas) {
        if (inicio.size() > tamanho) {
            break;
        }
        const QString linha = aparaInicio(bruta);
        if (!emComentario && !emString && linha.startsWith(QLatin1String("--"))) {
            continue;
        }
        AnalisaLinha(linha, terminador, emComentario, emString, mantido);
        inicio.append(mantido);
    }
    return inicio.left(tamanho);
}

QString NovoTerminador(const QString& inicio) {
    const QString resto = inicio.mid(8);
    qsizetype b = 0;
    while (b < resto.size() && resto[b] != u' ' && resto[b] != u'\t') {
        ++b;
    }
    return apara(b < resto.size() ? resto.mid(b + 1) : resto);
}

SeparadorComandos::SeparadorComandos(QString terminadorPadrao)
    : terminadorPadrao_(std::move(terminadorPadrao)), terminador_(terminadorPadrao_) {}

void SeparadorComandos::reinicia() {
    terminador_ = terminadorPadrao_;
    buffer_.clear();
    emComentario_ = false;
    emString_ = false;
    comandoAberto_ = false;
}

QString SeparadorComandos::textoComando() const {
    QString texto;
    for (const QString& l : buffer_) {
        texto.append(l);
        texto.append(Crlf);
    }
    return texto;
}

void SeparadorComandos::linha(const QString& texto, const std::function<void()>& completo,
                              const std::function<bool()>& parar) {
    // Inside a statement under another terminator blank lines belong to it.
    bool manterBranco = terminador_ != terminadorPadrao_ && comandoAberto_;
    QString resto = texto;
    QString mantido;
    while ((manterBranco || !apara(resto).isEmpty()) && !parar()) {
        manterBranco = false;
        if (!comandoAberto_) {
            QString inicio = apara(resto);
            if (!emComentario_ && !emString_ && inicio.startsWith(QLatin1String("--"))) {
                inicio.clear();
            }
            buffer_.clear();
            comandoAberto_ = !inicio.isEmpty();
            if (!comandoAberto_) {
                break;
            }
        }
        const bool padrao = terminador_ == terminadorPadrao_;
        bool emComentario = emComentario_;
        bool emString = emString_;
        const int fim = AnalisaLinha(resto, terminador_, emComentario, emString, mantido);
        const bool temConteudo = !mantido.isEmpty() || !buffer_.isEmpty();
        QString fragmento;
        const bool encerrado = fim > 0;
        if (!encerrado) {
            fragmento = padrao ? mantido : resto;
            resto.clear();
        } else {
            fragmento = padrao ? mantido.left(mantido.size() - terminador_.size())
                               : resto.left(fim - terminador_.size());
            resto = resto.mid(fim);
        }
        emComentario_ = emComentario;
        emString_ = emString;
        if ((!padrao || !apara(fragmento).isEmpty()) && temConteudo) {
            buffer_.append(fragmento);
        }
        if (encerrado) {
            emComentario_ = false;
            emString_ = false;
            comandoAberto_ = false;
            completo();
        }
    }
}

// Statements that only change rows. They run in a shared transaction (see Execucao); every
// other statement (DDL above all, whose effect later statements need committed) runs in a
// transaction of its own.
bool alteraSoLinhas(const QString& inicioMaiusculo) {
    const QString texto = aparaInicio(inicioMaiusculo);
    qsizetype fim = 0;
    while (fim < texto.size() && texto[fim] >= u'A' && texto[fim] <= u'Z') {
        ++fim;
    }
    const QStringView palavra = QStringView(texto).left(fim);
    return palavra == u"INSERT" || palavra == u"UPDATE" || palavra == u"DELETE" ||
           palavra == u"MERGE";
}

// The state of one run of a script.
struct ExecutorScript::Execucao {
    SeparadorComandos separador;
    QString ultimoTerminadorGravado;
    ArquivoErros erros;
    bool errosComConteudo = false;
    int contadorReconexao = 0;
    bool interrompido = false;

    // Row changes are committed in groups: one commit per statement costs a disk flush
    // each on a database with forced writes, which made long data scripts many times
    // slower than isql. A group is committed before any other kind of statement, before
    // every close of the connection, before the error dialog, at the end of the script and
    // once it reaches the limits below. Until then its statements are kept: when the
    // connection turns out lost (the server restarted) the server has undone them, and
    // they run again on a new attachment, so no statement reported as done is lost.
    struct Pendente {
        QString texto;
        QString terminador;
    };
    std::vector<Pendente> pendentes;
    qsizetype tamanhoPendentes = 0;

    Execucao(const QString& padrao, const QString& caminhoErros)
        : separador(padrao), ultimoTerminadorGravado(padrao), erros(caminhoErros) {}
};

ExecutorScript::ExecutorScript(EstadoAtualizador& estado, ExibicaoAtualizador& exibicao,
                               QString caminhoErroScript)
    : estado_(estado), exibicao_(exibicao), caminhoErroScript_(std::move(caminhoErroScript)) {}

QString ExecutorScript::caminhoPadraoErroScript(const QString& pastaPrograma) {
    QString pasta = pastaPrograma;
    if (!pasta.isEmpty() && !pasta.endsWith(u'/')) {
        pasta.append(u'/');
    }
    return pasta + QLatin1String(NomeErroScript);
}

void ExecutorScript::AtualizaProgresso() {
    ++estado_.LinhadoScript;
    int posicao = 0;
    if (estado_.ArquivoListaExecutado != 0 || estado_.NumLinhas != 0) {
        // A run outside a list counts as a list of one file.
        const int arquivos = estado_.QtosArquivosLista > 0 ? estado_.QtosArquivosLista : 1;
        const int parte = 100 / arquivos;
        const int percentual = estado_.NumLinhas > 0
                                   ? static_cast<int>(static_cast<qint64>(estado_.LinhadoScript) *
                                                      100 / estado_.NumLinhas)
                                   : 0;
        posicao = percentual * parte / 100 + parte * (estado_.ArquivoListaExecutado - 1);
    }
    exibicao_.progresso(qBound(0, posicao, 100));
    exibicao_.processaEventos();
}

namespace {

QString tempoDecorrido(const QTime& inicio) {
    int segundos = inicio.isValid() ? inicio.secsTo(QTime::currentTime()) : 0;
    if (segundos < 0) {
        // The run went past midnight.
        segundos += 24 * 3600;
    }
    return QStringLiteral("Tempo Decorrido: %1:%2:%3")
        .arg(segundos / 3600, 2, 10, QLatin1Char('0'))
        .arg(segundos / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(segundos % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

bool ExecutorScript::TrocaCreateAlter(const QString& inicio) {
    const QString chave = semBrancos(inicio);
    QString texto = aparaInicio(execucao_->separador.textoComando());
    if (chave.startsWith(QLatin1String("ALTERPROC"))) {
        texto = QStringLiteral("CREATE") + texto.mid(5);
    } else if (chave.startsWith(QLatin1String("CREATEPROC"))) {
        texto = QStringLiteral("ALTER") + texto.mid(6);
    } else {
        return false;
    }
    try {
        db::FbConnection& banco = *estado_.Banco;
        runPumping([&banco, &texto] { banco.execute(texto); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ExecutorScript::TelaErroAtualizacao(QString comando, const QString& terminador) {
    comando.chop(Crlf.size());
    const QString memo =
        QStringLiteral("O Banco de Dados não foi Atualizado!\r\n\r\nOcorreu um Erro ao tentar "
                       "executar:\r\n\r\n") +
        comando + terminador;
    return exibicao_.telaErroAtualizacao(memo);
}

int ExecutorScript::ExecutaScript(const QString& caminho) {
    houveFalhas_ = false;
    terminadorInvalido_ = false;
    comandoIncompleto_ = false;
    fechamentosPorContagem_ = 0;
    ultimoErro_.clear();
    estado_.Display_Erros = true;
    if (estado_.Banco == nullptr) {
        throw std::logic_error("script executor without a database connection");
    }
    db::FbConnection& banco = *estado_.Banco;

    Execucao execucao(estado_.TerminadorPadrao, caminhoErroScript_);
    execucao_ = &execucao;
    struct Solta {
        Execucao*& e;
        ~Solta() { e = nullptr; }
    } solta{execucao_};

    QFile script(caminho);
    if (!script.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Não foi possível ler o script '%1': %2")
                                     .arg(caminho, script.errorString())
                                     .toStdString());
    }

    SeparadorComandos& sep = execucao.separador;

    const auto parar = [&] { return estado_.GerouErroScript || execucao.interrompido; };

    // Writes a failed statement (its text ends in CR LF) to the error script.
    const auto registraFalha = [&](const QString& comando, const QString& terminador,
                                   const QString& mensagem) {
        ultimoErro_ = mensagem;
        QString texto;
        if (!execucao.errosComConteudo) {
            texto = banner();
        }
        if (terminador != execucao.ultimoTerminadorGravado) {
            texto += QStringLiteral("SET TERM ") + terminador + execucao.ultimoTerminadorGravado +
                     Crlf + Crlf;
            execucao.ultimoTerminadorGravado = terminador;
        }
        texto += comando.chopped(Crlf.size()) + terminador + Crlf + Crlf;
        execucao.erros.escreve(texto);
        execucao.errosComConteudo = true;
        houveFalhas_ = true;
    };
    const auto perguntaSeContinua = [&](const QString& comando, const QString& terminador) {
        if (estado_.Display_Erros && !TelaErroAtualizacao(comando, terminador)) {
            estado_.ConcluiuAtualizacao = false;
            estado_.GerouErroScript = true;
        }
    };

    auto& pendentes = execucao.pendentes;
    const auto esvaziaPendentes = [&] {
        pendentes.clear();
        execucao.tamanhoPendentes = 0;
    };
    // The group was lost with the connection, or its commit failed (and rolled it back):
    // it runs again in a new transaction. False when that fails too; the whole group is
    // then in the error script, since none of it took effect.
    const auto reaplicaPendentes = [&](const QString& motivo) {
        const qsizetype quantos = static_cast<qsizetype>(pendentes.size());
        try {
            runPumping([&] {
                banco.rollback();
                if (!banco.isOpen()) {
                    banco.open();
                }
                banco.startTransaction();
                for (const auto& p : pendentes) {
                    banco.execute(p.texto);
                }
                banco.commit();
            });
            GravaLog(QStringLiteral("Atualização do banco"),
                     QStringLiteral("%1 comando(s) não confirmado(s) (%2) executado(s) de novo "
                                    "em uma nova conexão")
                         .arg(quantos)
                         .arg(motivo));
            esvaziaPendentes();
            return true;
        } catch (const std::exception& erro) {
            banco.rollback();
            GravaLog(QStringLiteral("Atualização do banco"),
                     QStringLiteral("%1 comando(s) não confirmado(s) (%2) não puderam ser "
                                    "executados de novo: %3")
                         .arg(quantos)
                         .arg(motivo, QString::fromUtf8(erro.what())));
            for (const auto& p : pendentes) {
                registraFalha(p.texto, p.terminador, QString::fromUtf8(erro.what()));
            }
            return false;
        }
    };
    // Commits the group; true when every statement of it took effect.
    const auto confirmaPendentes = [&] {
        if (pendentes.empty()) {
            if (banco.inTransaction()) {
                // Only failed statements ran in it: nothing to keep.
                banco.rollback();
            }
            return true;
        }
        if (!banco.inTransaction()) {
            return reaplicaPendentes(QStringLiteral("a conexão foi perdida"));
        }
        try {
            runPumping([&] { banco.commit(); });
            esvaziaPendentes();
            return true;
        } catch (const std::exception& erro) {
            return reaplicaPendentes(QString::fromUtf8(erro.what()));
        }
    };
    // After a group failed to take effect: the dialog for its first statement.
    const auto confirmaOuPergunta = [&] {
        if (pendentes.empty()) {
            return confirmaPendentes();
        }
        const Execucao::Pendente primeiro = pendentes.front();
        if (confirmaPendentes()) {
            return true;
        }
        esvaziaPendentes();
        perguntaSeContinua(primeiro.texto, primeiro.terminador);
        return false;
    };

    const auto falha = [&](const QString& mensagem) {
        registraFalha(sep.textoComando(), sep.terminador(), mensagem);
        if (estado_.Display_Erros) {
            // What ran before the failure stays done whatever the operator decides.
            confirmaOuPergunta();
        }
        if (!parar()) {
            perguntaSeContinua(sep.textoComando(), sep.terminador());
        }
    };

    // Runs a row change inside the group. False when it failed for its own reason.
    const auto executaNoGrupo = [&](const QString& texto) {
        for (int tentativa = 1;; ++tentativa) {
            try {
                runPumping([&] {
                    if (!banco.inTransaction()) {
                        if (!banco.isOpen()) {
                            banco.open();
                        }
                        banco.startTransaction();
                    }
                    banco.execute(texto);
                });
                pendentes.push_back({texto, sep.terminador()});
                execucao.tamanhoPendentes += texto.size();
                return true;
            } catch (const std::exception& erro) {
                if (banco.inTransaction() || tentativa > 1) {
                    falha(QString::fromUtf8(erro.what()));
                    return false;
                }
                // The connection is gone and the server undid the group with it: the group
                // runs again, then this statement once more.
                if (!confirmaOuPergunta()) {
                    if (!parar()) {
                        falha(QString::fromUtf8(erro.what()));
                    } else {
                        registraFalha(sep.textoComando(), sep.terminador(),
                                      QString::fromUtf8(erro.what()));
                    }
                    return false;
                }
            }
        }
    };

    const auto despacha = [&] {
        const QString inicio = maiusculas(InicioComando(sep.buffer(), 40, sep.terminador()));
        const QString chave = semBrancos(inicio);
        const auto e = [&](const char* diretiva) {
            return chave.startsWith(QLatin1String(diretiva));
        };
        if (e("SETTERM")) {
            const QString novo = NovoTerminador(inicio);
            if (novo.isEmpty()) {
                terminadorInvalido_ = true;
                execucao.interrompido = true;
                return;
            }
            sep.setTerminador(novo);
            return;
        }
        if (e("NAO_MOS")) {
            estado_.Display_Erros = false;
            return;
        }
        if (e("MOSTRA_")) {
            estado_.Display_Erros = true;
            return;
        }
        if (e("FECHA_C") || e("RECONNE") || e("COMMIT")) {
            confirmaOuPergunta();
            banco.close();
            return;
        }
        if (e("SETNAME") || e("CONNECT") || e("SETSQL") || e("EXIT") || e("SETAUTO")) {
            return;
        }
        // A statement with nothing but its terminator (";;") has nothing to send.
        const QString texto = sep.textoComando();
        if (apara(texto).isEmpty()) {
            // Nothing to send.
        } else if (alteraSoLinhas(inicio)) {
            executaNoGrupo(texto);
            if (static_cast<int>(pendentes.size()) >= ComandosPorConfirmacao ||
                execucao.tamanhoPendentes >= TamanhoPorConfirmacao) {
                confirmaOuPergunta();
            }
        } else if (confirmaOuPergunta() || !parar()) {
            try {
                // A long statement (an index on a big table) keeps the window answering.
                runPumping([&banco, &texto] {
                    if (!banco.isOpen()) {
                        banco.open();
                    }
                    banco.execute(texto);
                });
            } catch (const std::exception& erro) {
                if (!TrocaCreateAlter(inicio)) {
                    falha(QString::fromUtf8(erro.what()));
                }
            }
        }
        if (execucao.contadorReconexao >= LinhasPorConexao) {
            confirmaOuPergunta();
            banco.close();
            execucao.contadorReconexao = 0;
            ++fechamentosPorContagem_;
        }
    };

    int linhas = 0;
    // Whatever ends the reading, the row changes that ran are committed.
    struct ConfirmaAoSair {
        std::function<void()> confirma;
        ~ConfirmaAoSair() {
            if (confirma) {
                try {
                    confirma();
                } catch (const std::exception&) {
                    // Already leaving on an error; the group's statements are logged.
                }
            }
        }
    } confirmaAoSair{[&] { confirmaPendentes(); }};
    while (!script.atEnd() && !parar()) {
        ++linhas;
        ++execucao.contadorReconexao;
        AtualizaProgresso();
        exibicao_.tempoDecorrido(tempoDecorrido(estado_.Tempo_Inicial));
        QByteArray bytes = script.readLine();
        if (bytes.isEmpty() && script.error() != QFileDevice::NoError) {
            throw std::runtime_error(QStringLiteral("Não foi possível ler o script '%1': %2")
                                         .arg(caminho, script.errorString())
                                         .toStdString());
        }
        if (bytes.endsWith('\n')) {
            bytes.chop(1);
        }
        if (bytes.endsWith('\r')) {
            bytes.chop(1);
        }
        const QString linha = DecodificaAnsi(bytes);
        exibicao_.linhaDetalhes(linha);
        sep.linha(linha, despacha, parar);
    }
    confirmaAoSair.confirma = nullptr;
    confirmaOuPergunta();

    if (terminadorInvalido_) {
        // The script cannot be trusted past this point: nothing more of it, nor of the list.
        estado_.ConcluiuAtualizacao = false;
        estado_.GerouErroScript = true;
        exibicao_.mensagemSimples(QStringLiteral("O Terminador no Script não é Válido!"));
        exibicao_.pedeEncerramento();
        return linhas;
    }

    comandoIncompleto_ = sep.comandoAberto() && !apara(sep.textoComando()).isEmpty();
    execucao.erros.fecha();
    if (execucao.errosComConteudo) {
        estado_.GerouErroScript = true;
        GravaLog(QStringLiteral("Atualização do banco"),
                 QStringLiteral("Comandos que falharam gravados em %1").arg(caminhoErroScript_));
        exibicao_.abreEditor(caminhoErroScript_);
    }
    return linhas;
}

} // namespace backupov
