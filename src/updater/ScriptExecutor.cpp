#include "updater/ScriptExecutor.h"

#include "common/AnsiCodePage.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/StopRequest.h"
#include "db/FirebirdClient.h"
#include "db/SqlScript.h"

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

QStringView aparaInicio(QStringView s) {
    qsizetype inicio = 0;
    while (inicio < s.size() && branco(s[inicio])) {
        ++inicio;
    }
    return s.mid(inicio);
}

// Nothing but blanks (a look, no copy).
bool soBrancos(QStringView s) {
    for (const QChar c : s) {
        if (!branco(c)) {
            return false;
        }
    }
    return true;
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

// The longest line read whole: a statement's limit and its line end.
constexpr qint64 LinhaMaxima = db::TamanhoMaximoComando + 2;

// One line of `arquivo` with its end, read in pieces (readLine with a size allocates that
// size whatever the line's length); reading stops once it holds more than `maximo` bytes.
QByteArray leLinha(QFile& arquivo, qint64 maximo) {
    constexpr qint64 Pedaco = 64 * 1024;
    QByteArray linha;
    while (!linha.endsWith('\n') && linha.size() <= maximo) {
        const QByteArray parte = arquivo.readLine(Pedaco);
        if (parte.isEmpty()) {
            break;
        }
        linha += parte;
    }
    return linha;
}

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

int AnalisaLinha(QStringView texto, const QString& terminador, bool& emComentario, bool& emString,
                 QString& mantido) {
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
        const QStringView linha = aparaInicio(bruta);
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
    linhas_ = 0;
    linhaComando_ = 0;
    linhaComentario_ = 0;
    tamanhoComando_ = 0;
    grandeDemais_ = false;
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
    ++linhas_;
    // Inside a statement under another terminator blank lines belong to it.
    bool manterBranco = terminador_ != terminadorPadrao_ && comandoAberto_;
    // What is left of the line: a look into it, so a line with many statements is not
    // copied once for each of them.
    QStringView resto = texto;
    QString mantido;
    while ((manterBranco || !soBrancos(resto)) && !parar()) {
        manterBranco = false;
        if (!comandoAberto_) {
            const QStringView inicio = aparaInicio(resto);
            const bool soComentario =
                !emComentario_ && !emString_ && inicio.startsWith(QLatin1String("--"));
            buffer_.clear();
            comandoAberto_ = !inicio.isEmpty() && !soComentario;
            if (!comandoAberto_) {
                break;
            }
            linhaComando_ = linhas_;
            tamanhoComando_ = 0;
            grandeDemais_ = false;
        }
        const bool padrao = terminador_ == terminadorPadrao_;
        bool emComentario = emComentario_;
        bool emString = emString_;
        const int fim = AnalisaLinha(resto, terminador_, emComentario, emString, mantido);
        const bool temConteudo = !mantido.isEmpty() || tamanhoComando_ > 0;
        QString fragmento;
        const bool encerrado = fim > 0;
        if (!encerrado) {
            fragmento = padrao ? std::move(mantido) : resto.toString();
            resto = {};
        } else {
            if (padrao) {
                mantido.chop(terminador_.size());
                fragmento = std::move(mantido);
            } else {
                fragmento = resto.left(fim - terminador_.size()).toString();
            }
            resto = resto.mid(fim);
        }
        if (emComentario && !emComentario_) {
            linhaComentario_ = linhas_;
        }
        emComentario_ = emComentario;
        emString_ = emString;
        if ((!padrao || !soBrancos(fragmento)) && temConteudo) {
            // Past the server's limit the statement is only measured, never kept.
            tamanhoComando_ += fragmento.size() + Crlf.size();
            if (tamanhoComando_ > db::TamanhoMaximoComando && !grandeDemais_) {
                grandeDemais_ = true;
                buffer_.clear();
            }
            if (!grandeDemais_) {
                buffer_.append(std::move(fragmento));
            }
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
    const QStringView texto = aparaInicio(inicioMaiusculo);
    qsizetype fim = 0;
    while (fim < texto.size() && texto[fim] >= u'A' && texto[fim] <= u'Z') {
        ++fim;
    }
    const QStringView palavra = texto.left(fim);
    return palavra == u"INSERT" || palavra == u"UPDATE" || palavra == u"DELETE" ||
           palavra == u"MERGE";
}

// One run of a script: the state ExecutaScript's steps share while one file is read, and
// the steps themselves.
class ExecutorScript::Execucao {
public:
    // Creates the error script anew (throws when it cannot).
    Execucao(ExecutorScript& executor, db::FbConnection& banco);

    // Reads the script line by line and sends each statement the moment its terminator is
    // read, until its end or a stop; the row changes that ran are committed however the
    // reading ends. The number of lines read.
    int le(QFile& script, const QString& caminho);

    // The file ended inside a statement (no terminator after it).
    bool comandoIncompleto() const {
        return separador_.comandoAberto() && !separador_.comandoGrandeDemais() &&
               !soBrancos(separador_.textoComando());
    }
    // At least one failed statement was written to the error script.
    bool errosComConteudo() const { return errosComConteudo_; }
    void fechaErros() { erros_.fecha(); }

private:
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

    // No further line is read, nor statement run.
    bool parar() const { return estado_.GerouErroScript || interrompido_; }
    // Writes a failed statement (its text ends in CR LF) to the error script.
    void registraFalha(const QString& comando, const QString& terminador, const QString& mensagem);
    // The error dialog; a stop there ends the script and the list.
    void perguntaSeContinua(const QString& comando, const QString& terminador);
    void esvaziaPendentes();
    // The group was lost with the connection, or its commit failed (and rolled it back):
    // it runs again in a new transaction. False when that fails too; the whole group is
    // then in the error script, since none of it took effect.
    bool reaplicaPendentes(const QString& motivo);
    // Commits the group; true when every statement of it took effect.
    bool confirmaPendentes();
    // After a group failed to take effect: the dialog for its first statement.
    bool confirmaOuPergunta();
    // The statement in the buffer failed with `mensagem`.
    void falha(const QString& mensagem);
    // Runs a row change inside the group. False when it failed for its own reason.
    bool executaNoGrupo(const QString& texto);
    // A complete statement is in the buffer: a directive, or a statement to send.
    void despacha();
    // The script cannot be run as written: the run stops and counts as failed.
    void recusa(const QString& motivo);
    // The statement in hand passed the server's limit.
    void recusaComandoGrande();
    // Line `linha`, of which `lido` was read, is longer than any statement may be.
    void recusaLinhaLonga(QFile& script, const QByteArray& lido, int linha);

    ExecutorScript& executor_;
    EstadoAtualizador& estado_;
    db::FbConnection& banco_;
    SeparadorComandos separador_;
    QString ultimoTerminadorGravado_;
    ArquivoErros erros_;
    bool errosComConteudo_ = false;
    int contadorReconexao_ = 0;
    bool interrompido_ = false;
    std::vector<Pendente> pendentes_;
    qsizetype tamanhoPendentes_ = 0;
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

bool ExecutorScript::TrocaCreateAlter(const QString& inicio, const QString& comando) {
    const QString chave = semBrancos(inicio);
    const QStringView resto = aparaInicio(comando);
    QString texto;
    if (chave.startsWith(QLatin1String("ALTERPROC"))) {
        texto = QStringLiteral("CREATE") + resto.mid(5).toString();
    } else if (chave.startsWith(QLatin1String("CREATEPROC"))) {
        texto = QStringLiteral("ALTER") + resto.mid(6).toString();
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
    recusa_.clear();
    comandoIncompleto_ = false;
    fechamentosPorContagem_ = 0;
    ultimoErro_.clear();
    estado_.Display_Erros = true;
    if (estado_.Banco == nullptr) {
        throw std::logic_error("script executor without a database connection");
    }

    Execucao execucao(*this, *estado_.Banco);

    QFile script(caminho);
    if (!script.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Não foi possível ler o script '%1': %2")
                                     .arg(caminho, script.errorString())
                                     .toStdString());
    }

    const int linhas = execucao.le(script, caminho);

    if (terminadorInvalido_) {
        // The script cannot be trusted past this point: nothing more of it, nor of the list.
        estado_.ConcluiuAtualizacao = false;
        estado_.GerouErroScript = true;
        exibicao_.mensagemSimples(QStringLiteral("O Terminador no Script não é Válido!"));
        exibicao_.pedeEncerramento();
        return linhas;
    }

    comandoIncompleto_ = execucao.comandoIncompleto();
    execucao.fechaErros();
    if (execucao.errosComConteudo()) {
        estado_.GerouErroScript = true;
        GravaLog(QStringLiteral("Atualização do banco"),
                 QStringLiteral("Comandos que falharam gravados em %1").arg(caminhoErroScript_));
        exibicao_.abreEditor(caminhoErroScript_);
    }
    return linhas;
}

// ---- One run of a script ----------------------------------------------------------------

ExecutorScript::Execucao::Execucao(ExecutorScript& executor, db::FbConnection& banco)
    : executor_(executor), estado_(executor.estado_), banco_(banco),
      separador_(estado_.TerminadorPadrao), ultimoTerminadorGravado_(estado_.TerminadorPadrao),
      erros_(executor.caminhoErroScript_) {}

int ExecutorScript::Execucao::le(QFile& script, const QString& caminho) {
    int linhas = 0;
    // Whatever ends the reading, the row changes that ran are committed.
    struct ConfirmaAoSair {
        Execucao* execucao;
        ~ConfirmaAoSair() {
            if (execucao != nullptr) {
                try {
                    execucao->confirmaPendentes();
                } catch (const std::exception&) {
                    // Already leaving on an error; the group's statements are logged.
                }
            }
        }
    } confirmaAoSair{this};
    // Made once for the whole script: the splitter calls them for every line.
    const std::function<void()> completo = [this] { despacha(); };
    const std::function<bool()> deveParar = [this] { return parar(); };
    while (!script.atEnd() && !parar()) {
        // The agent's stop ends the script between two lines; what ran is committed (the
        // update is then tried again from the safety copy).
        verificaParada();
        ++linhas;
        ++contadorReconexao_;
        executor_.AtualizaProgresso();
        executor_.exibicao_.tempoDecorrido(tempoDecorrido(estado_.Tempo_Inicial));
        // A line longer than a statement may be is not read whole: only measured.
        QByteArray bytes = leLinha(script, LinhaMaxima);
        if (bytes.isEmpty() && script.error() != QFileDevice::NoError) {
            throw std::runtime_error(QStringLiteral("Não foi possível ler o script '%1': %2")
                                         .arg(caminho, script.errorString())
                                         .toStdString());
        }
        if (bytes.size() > LinhaMaxima) {
            recusaLinhaLonga(script, bytes, linhas);
            break;
        }
        if (bytes.endsWith('\n')) {
            bytes.chop(1);
        }
        if (bytes.endsWith('\r')) {
            bytes.chop(1);
        }
        const QString linha = DecodificaAnsi(bytes);
        executor_.exibicao_.linhaDetalhes(linha);
        separador_.linha(linha, completo, deveParar);
    }
    confirmaAoSair.execucao = nullptr;
    confirmaOuPergunta();
    if (executor_.recusa_.isEmpty() && !interrompido_ && !parar()) {
        if (separador_.comandoGrandeDemais() && separador_.comandoAberto()) {
            recusaComandoGrande();
        } else if (separador_.comentarioAberto()) {
            recusa(QStringLiteral("O script termina dentro de um comentário /* aberto na linha "
                                  "%1 e nunca fechado: o que vem depois dele não foi executado")
                       .arg(separador_.linhaComentario()));
        }
    }
    return linhas;
}

void ExecutorScript::Execucao::recusa(const QString& motivo) {
    executor_.recusa_ = motivo;
    interrompido_ = true;
    estado_.ConcluiuAtualizacao = false;
    estado_.GerouErroScript = true;
    GravaLog(QStringLiteral("Atualização do banco"), motivo);
}

void ExecutorScript::Execucao::recusaComandoGrande() {
    recusa(QStringLiteral("O comando da linha %1 tem %2, mais que os 10 MiB que o servidor "
                          "aceita: o script parou nele")
               .arg(separador_.linhaComando())
               .arg(db::TextoTamanho(separador_.tamanhoComando())));
}

void ExecutorScript::Execucao::recusaLinhaLonga(QFile& script, const QByteArray& lido, int linha) {
    // The rest of the line is measured in pieces, never held.
    qint64 tamanho = lido.size();
    QByteArray fim = lido.right(2);
    while (!fim.endsWith('\n')) {
        const QByteArray parte = script.readLine(64 * 1024);
        if (parte.isEmpty()) {
            break;
        }
        tamanho += parte.size();
        fim = (fim + parte).right(2);
    }
    if (fim.endsWith('\n')) {
        tamanho -= fim.endsWith("\r\n") ? 2 : 1;
    }
    recusa(QStringLiteral("A linha %1 do script tem %2, mais que os 10 MiB que o servidor aceita "
                          "num comando: o script parou nela")
               .arg(linha)
               .arg(db::TextoTamanho(tamanho)));
}

void ExecutorScript::Execucao::registraFalha(const QString& comando, const QString& terminador,
                                             const QString& mensagem) {
    executor_.ultimoErro_ = mensagem;
    QString texto;
    if (!errosComConteudo_) {
        texto = banner();
    }
    if (terminador != ultimoTerminadorGravado_) {
        texto += QStringLiteral("SET TERM ") + terminador + ultimoTerminadorGravado_ + Crlf + Crlf;
        ultimoTerminadorGravado_ = terminador;
    }
    texto += comando.chopped(Crlf.size()) + terminador + Crlf + Crlf;
    erros_.escreve(texto);
    errosComConteudo_ = true;
    executor_.houveFalhas_ = true;
}

void ExecutorScript::Execucao::perguntaSeContinua(const QString& comando,
                                                  const QString& terminador) {
    if (estado_.Display_Erros && !executor_.TelaErroAtualizacao(comando, terminador)) {
        estado_.ConcluiuAtualizacao = false;
        estado_.GerouErroScript = true;
    }
}

void ExecutorScript::Execucao::esvaziaPendentes() {
    pendentes_.clear();
    tamanhoPendentes_ = 0;
}

bool ExecutorScript::Execucao::reaplicaPendentes(const QString& motivo) {
    const qsizetype quantos = static_cast<qsizetype>(pendentes_.size());
    try {
        runPumping([&] {
            banco_.rollback();
            if (!banco_.isOpen()) {
                banco_.open();
            }
            banco_.startTransaction();
            for (const auto& p : pendentes_) {
                banco_.execute(p.texto);
            }
            banco_.commit();
        });
        GravaLog(QStringLiteral("Atualização do banco"),
                 QStringLiteral("%1 comando(s) não confirmado(s) (%2) executado(s) de novo "
                                "em uma nova conexão")
                     .arg(quantos)
                     .arg(motivo));
        esvaziaPendentes();
        return true;
    } catch (const std::exception& erro) {
        banco_.rollback();
        GravaLog(QStringLiteral("Atualização do banco"),
                 QStringLiteral("%1 comando(s) não confirmado(s) (%2) não puderam ser "
                                "executados de novo: %3")
                     .arg(quantos)
                     .arg(motivo, QString::fromUtf8(erro.what())));
        for (const auto& p : pendentes_) {
            registraFalha(p.texto, p.terminador, QString::fromUtf8(erro.what()));
        }
        return false;
    }
}

bool ExecutorScript::Execucao::confirmaPendentes() {
    if (pendentes_.empty()) {
        if (banco_.inTransaction()) {
            // Only failed statements ran in it: nothing to keep.
            banco_.rollback();
        }
        return true;
    }
    if (!banco_.inTransaction()) {
        return reaplicaPendentes(QStringLiteral("a conexão foi perdida"));
    }
    try {
        runPumping([&] { banco_.commit(); });
        esvaziaPendentes();
        return true;
    } catch (const std::exception& erro) {
        return reaplicaPendentes(QString::fromUtf8(erro.what()));
    }
}

bool ExecutorScript::Execucao::confirmaOuPergunta() {
    if (pendentes_.empty()) {
        return confirmaPendentes();
    }
    const Pendente primeiro = pendentes_.front();
    if (confirmaPendentes()) {
        return true;
    }
    esvaziaPendentes();
    perguntaSeContinua(primeiro.texto, primeiro.terminador);
    return false;
}

void ExecutorScript::Execucao::falha(const QString& mensagem) {
    registraFalha(separador_.textoComando(), separador_.terminador(), mensagem);
    if (estado_.Display_Erros) {
        // What ran before the failure stays done whatever the operator decides.
        confirmaOuPergunta();
    }
    if (!parar()) {
        perguntaSeContinua(separador_.textoComando(), separador_.terminador());
    }
}

bool ExecutorScript::Execucao::executaNoGrupo(const QString& texto) {
    for (int tentativa = 1;; ++tentativa) {
        try {
            runPumping([&] {
                if (!banco_.inTransaction()) {
                    if (!banco_.isOpen()) {
                        banco_.open();
                    }
                    banco_.startTransaction();
                }
                banco_.execute(texto);
            });
            pendentes_.push_back({texto, separador_.terminador()});
            tamanhoPendentes_ += texto.size();
            return true;
        } catch (const std::exception& erro) {
            if (banco_.inTransaction() || tentativa > 1) {
                falha(QString::fromUtf8(erro.what()));
                return false;
            }
            // The connection is gone and the server undid the group with it: the group
            // runs again, then this statement once more.
            if (!confirmaOuPergunta()) {
                if (!parar()) {
                    falha(QString::fromUtf8(erro.what()));
                } else {
                    registraFalha(separador_.textoComando(), separador_.terminador(),
                                  QString::fromUtf8(erro.what()));
                }
                return false;
            }
        }
    }
}

void ExecutorScript::Execucao::despacha() {
    if (separador_.comandoGrandeDemais()) {
        recusaComandoGrande();
        return;
    }
    const QString inicio =
        maiusculas(InicioComando(separador_.buffer(), 40, separador_.terminador()));
    const QString chave = semBrancos(inicio);
    const auto e = [&](const char* diretiva) { return chave.startsWith(QLatin1String(diretiva)); };
    if (e("SETTERM")) {
        const QString novo = NovoTerminador(inicio);
        if (novo.isEmpty()) {
            executor_.terminadorInvalido_ = true;
            interrompido_ = true;
            return;
        }
        separador_.setTerminador(novo);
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
        banco_.close();
        return;
    }
    if (e("SETNAME") || e("CONNECT") || e("SETSQL") || e("EXIT") || e("SETAUTO")) {
        return;
    }
    // A statement with nothing but its terminator (";;") has nothing to send.
    const QString texto = separador_.textoComando();
    if (soBrancos(texto)) {
        // Nothing to send.
    } else if (alteraSoLinhas(inicio)) {
        executaNoGrupo(texto);
        if (static_cast<int>(pendentes_.size()) >= ComandosPorConfirmacao ||
            tamanhoPendentes_ >= TamanhoPorConfirmacao) {
            confirmaOuPergunta();
        }
    } else if (confirmaOuPergunta() || !parar()) {
        try {
            // A long statement (an index on a big table) keeps the window answering.
            runPumping([this, &texto] {
                if (!banco_.isOpen()) {
                    banco_.open();
                }
                banco_.execute(texto);
            });
        } catch (const std::exception& erro) {
            if (!executor_.TrocaCreateAlter(inicio, texto)) {
                falha(QString::fromUtf8(erro.what()));
            }
        }
    }
    if (contadorReconexao_ >= LinhasPorConexao) {
        confirmaOuPergunta();
        banco_.close();
        contadorReconexao_ = 0;
        ++executor_.fechamentosPorContagem_;
    }
}

} // namespace backupov
