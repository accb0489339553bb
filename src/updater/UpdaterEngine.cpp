/*
 * Drives the database updater wizard: each handler edits the TelaAtualizador snapshot, and publica
 * hands the whole snapshot to the view, so the view only renders it and forwards clicks. Next
 * dispatches on the current page. On "Geral" without a backup, or on "Backup", it reaches
 * IniciaAtualizacao, which asks the client about other machines, registers this one and runs the
 * script list at most once through executaAtualizacao and executaLista. Long actions are wrapped
 * in AcaoLonga, which counts nesting in acoes_; a Fecha arriving meanwhile is deferred to the
 * outermost action's end. mostra starts the auto-press timer, and executaModal spins a local loop
 * until fechou is emitted.
 */
#include "updater/UpdaterEngine.h"

#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "config/ConfigStore.h"

#include <QEventLoop>
#include <QFile>

namespace backupov {

namespace {

// Title under which this engine writes its log entries, except for an error escaping the list run.
const QString TituloLog = QStringLiteral("Atualização do banco");
// Window caption that several screens restore after another screen changed it.
const QString CaptionPadrao = QStringLiteral("Atualizador de Banco de Dados.");

// The list runner's display: the view, with the progress and the elapsed time the script
// executor reports also kept in the engine's screen, so that a screen sent to the view
// during the run (the details toggle) shows them as they are.
class ExibicaoNaTela : public ExibicaoLista {
public:
    // Both references are borrowed. An instance lives only on executaLista's stack, so the engine
    // and its view outlive it.
    ExibicaoNaTela(VisaoAtualizador& visao, TelaAtualizador& tela) : visao_(visao), tela_(tela) {}
    void progresso(int posicao) override {
        tela_.pb = posicao;
        visao_.progresso(posicao);
    }
    void tempoDecorrido(const QString& texto) override {
        tela_.lblTempoDecorrido = texto;
        visao_.tempoDecorrido(texto);
    }
    void linhaDetalhes(const QString& linha) override { visao_.linhaDetalhes(linha); }
    void processaEventos() override { visao_.processaEventos(); }
    bool telaErroAtualizacao(const QString& memoText) override {
        return visao_.telaErroAtualizacao(memoText);
    }
    void abreEditor(const QString& path) override { visao_.abreEditor(path); }
    void mensagemSimples(const QString& texto) override { visao_.mensagemSimples(texto); }
    void pedeEncerramento() override { visao_.pedeEncerramento(); }
    int adicionaScript(const QString& nome) override { return visao_.adicionaScript(nome); }
    void marcaScript(int linha) override { visao_.marcaScript(linha); }

private:
    VisaoAtualizador& visao_;
    TelaAtualizador& tela_;
};

} // namespace

// Maps each enumerator to its identifier's own spelling, which publica copies into nomePagina.
QString NomePagina(PaginaAtualizador pagina) {
    switch (pagina) {
    case PaginaAtualizador::Geral:
        return QStringLiteral("Geral");
    case PaginaAtualizador::Comando:
        return QStringLiteral("Comando");
    case PaginaAtualizador::JaEstaAtualizando:
        return QStringLiteral("JaEstaAtualizando");
    case PaginaAtualizador::ConexoesAtivas:
        return QStringLiteral("ConexoesAtivas");
    case PaginaAtualizador::Atualizando:
        return QStringLiteral("Atualizando");
    case PaginaAtualizador::ScriptNaoEncontrado:
        return QStringLiteral("ScriptNaoEncontrado");
    case PaginaAtualizador::Lista_IP:
        return QStringLiteral("Lista_IP");
    case PaginaAtualizador::AtualizacaoCongelada:
        return QStringLiteral("AtualizacaoCongelada");
    case PaginaAtualizador::NomeBackup:
        return QStringLiteral("NomeBackup");
    case PaginaAtualizador::Backup:
        return QStringLiteral("Backup");
    case PaginaAtualizador::EdicaoINIConexao:
        return QStringLiteral("EdicaoINIConexao");
    }
    // Reached only for a value outside the enumerators, which yields an empty name.
    return {};
}

// A long action under way: a close asked for meanwhile waits for its end.
class AcaoLonga {
public:
    // Increments the shared counter so that Fecha sees an action under way and only records the
    // request.
    explicit AcaoLonga(AtualizadorBD& a, int& contador, bool& fecharPedido)
        : a_(a), contador_(contador), fecharPedido_(fecharPedido) {
        ++contador_;
    }
    // Only the outermost action closes. For example, Avancar takes acoes_ from 0 to 1 and
    // executaAtualizacao from 1 to 2. A Fecha during the run sets fecharPedido_, and the inner
    // destructor (2 to 1) does nothing. Avancar's destructor (1 to 0) calls Fecha, which now
    // reaches fechaAgora.
    ~AcaoLonga() {
        if (--contador_ == 0 && fecharPedido_) {
            a_.Fecha();
        }
    }
    AcaoLonga(const AcaoLonga&) = delete;
    AcaoLonga& operator=(const AcaoLonga&) = delete;

private:
    AtualizadorBD& a_;
    int& contador_;
    bool& fecharPedido_;
};

// Initial screen: page "Geral" with Back hidden, Next captioned "Iniciar" and Cancel enabled. The
// timer is configured here but starts only in mostra.
AtualizadorBD::AtualizadorBD(ContextoAtualizador contexto, db::FbConnection* banco,
                             VisaoAtualizador& visao, QObject* parent)
    : QObject(parent), contexto_(contexto), visao_(visao) {
    estado_.Banco = banco;
    estado_.ConcluiuAtualizacao = false;
    estado_.AtualizandoBanco = false;
    tela_.pagina = PaginaAtualizador::Geral;
    tela_.nomePagina = NomePagina(tela_.pagina);
    tela_.caption = CaptionPadrao;
    tela_.Btn_Cancelar = {QStringLiteral("&Cancelar"), true, true};
    tela_.btn_voltar = {QStringLiteral("&Voltar"), false, true};
    tela_.Btn_Avancar = {QStringLiteral("Iniciar    "), true, true};
    tela_.lblNomeBD = QStringLiteral("Atualizando Banco de Dados");
    tela_.btn_Detalhes = QStringLiteral("Motrar &Detalhes");
    tela_.paginaSaida = QStringLiteral("Default");
    tela_.chkBackup = false;
    // The timer presses Next every second until a press has returned: a press that comes
    // while a long action runs finds Next disabled or a page that ignores it.
    Timer1_.setInterval(1000);
    Timer1_.setSingleShot(false);
    // Each timeout runs autoPressao on the main thread, including timeouts that arrive while a
    // long action lets events run.
    connect(&Timer1_, &QTimer::timeout, this, &AtualizadorBD::autoPressao);
}

AtualizadorBD::~AtualizadorBD() {
    // Stops any pending timeout before the members are destroyed.
    Timer1_.stop();
}

// ---- Screen -----------------------------------------------------------------------------

void AtualizadorBD::publica() {
    // Recomputed on every publish, so nomePagina matches pagina even when a caller changed the
    // page through tela().
    tela_.nomePagina = NomePagina(tela_.pagina);
    visao_.mostra(tela_);
}

void AtualizadorBD::mostraPagina(PaginaAtualizador pagina) {
    tela_.pagina = pagina;
    publica();
}

// Hides Back and Next and renames Cancel to "&Fechar", leaving Cancel as the only footer button.
void AtualizadorBD::TelaJaAtualizandoBanco(const QString& maquina) {
    tela_.lblDispalyProcesso =
        QStringLiteral("O processo está sendo executado pela\nmáquina: ") + maquina;
    tela_.pagina = PaginaAtualizador::JaEstaAtualizando;
    tela_.caption = CaptionPadrao;
    tela_.btn_voltar.visivel = false;
    tela_.Btn_Avancar.visivel = false;
    tela_.Btn_Cancelar.caption = QStringLiteral("&Fechar");
    publica();
}

void AtualizadorBD::TelaAtualizacaoCongelada() {
    // Marked as cancelled until Next on this page clears the flag, or Habilitar does.
    estado_.ClickCancelar = true;
    tela_.btn_voltar.visivel = false;
    tela_.pagina = PaginaAtualizador::AtualizacaoCongelada;
    tela_.caption = QStringLiteral("Atualização.");
    publica();
}

void AtualizadorBD::SetTelaEdicaoIniConexao(const QString& mensagem) {
    tela_.pagina = PaginaAtualizador::EdicaoINIConexao;
    // Next becomes "Concluir". Pressing it on this page saves the memo back to the same file.
    tela_.imagemAvancarEsquerda = true;
    tela_.btn_voltar.visivel = false;
    tela_.lblMsgINI = mensagem;
    tela_.Btn_Avancar.caption = QStringLiteral("Concluir");
    QFile f(arquivoPathIni());
    // A missing or unreadable path.ini gives an empty memo rather than an error.
    tela_.mIniConexao = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    publica();
}

void AtualizadorBD::mostra() {
    publica();
    // The first auto-press comes one interval after the screen is shown (1000 ms unless
    // setIntervaloAutoPressao changed it).
    Timer1_.start();
}

bool AtualizadorBD::executaModal(bool fechaQuandoOcioso) {
    QEventLoop laco;
    // Both connections use laco as their context, so they end when the local loop is destroyed on
    // return.
    connect(this, &AtualizadorBD::fechou, &laco, &QEventLoop::quit);
    if (fechaQuandoOcioso) {
        // Headless use: the first auto-press that returns outside every long action closes the
        // wizard. This covers a run that left it open, such as a missing script or a cancel.
        connect(this, &AtualizadorBD::autoPressionou, &laco, [this] {
            if (!fechada_) {
                Fecha();
            }
        });
    }
    mostra();
    // If the wizard closed before this point, fechou has already been emitted, and exec would
    // otherwise wait forever.
    if (!fechada_) {
        laco.exec();
    }
    return estado_.ConcluiuAtualizacao;
}

void AtualizadorBD::autoPressao() {
    Avancar();
    // The timer stops after one press. A timeout arriving inside a long action calls Avancar
    // again, which the disabled Next or the page ignores. That nested call stops the timer as
    // well, but emits nothing because acoes_ is still above zero.
    Timer1_.stop();
    // A press nested in a long action is not the end of the auto-press.
    if (acoes_ == 0) {
        Q_EMIT autoPressionou();
    }
}

void AtualizadorBD::Fecha() {
    if (acoes_ > 0) {
        fecharPedido_ = true;
        return;
    }
    fechaAgora();
}

// Idempotent: the pending request is cleared first, and a second call returns early. As a result,
// fechou is emitted once, which ends executaModal's loop.
void AtualizadorBD::fechaAgora() {
    fecharPedido_ = false;
    if (fechada_) {
        return;
    }
    fechada_ = true;
    Timer1_.stop();
    visao_.fecha();
    Q_EMIT fechou();
}

void AtualizadorBD::setChkBackup(bool marcado) {
    // Edits of the controls only update the snapshot. Nothing is republished.
    tela_.chkBackup = marcado;
}

void AtualizadorBD::setEdtBackup(const QString& arquivo) {
    tela_.edtBackup = arquivo;
}

void AtualizadorBD::setMemoIniConexao(const QString& texto) {
    tela_.mIniConexao = texto;
}

// ---- Buttons ----------------------------------------------------------------------------

void AtualizadorBD::Avancar() {
    // This guard makes clicks and auto-presses harmless during the list run, where Next is
    // disabled.
    if (fechada_ || !tela_.Btn_Avancar.visivel || !tela_.Btn_Avancar.habilitado) {
        return;
    }
    // Cleared on each accepted Next. Only Congelar and Habilitar set it back to true.
    contexto_.cliente->setRefazProcesso(false);
    // Covers the whole dispatch, so a close requested inside any branch (executaLista's end, for
    // example) waits until the switch is done.
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    switch (tela_.pagina) {
    case PaginaAtualizador::Geral:
        // With the backup box checked, the operator first names the backup file. Otherwise the
        // update starts at once.
        if (tela_.chkBackup) {
            tela_.btn_voltar.visivel = true;
            tela_.Btn_Avancar.caption = QStringLiteral("&Continuar");
            mostraPagina(PaginaAtualizador::NomeBackup);
        } else {
            IniciaAtualizacao();
        }
        break;
    case PaginaAtualizador::Backup:
        IniciaAtualizacao();
        break;
    case PaginaAtualizador::NomeBackup:
        // Blank after trimming, so "   " counts as empty. A message is shown and the page stays.
        if (tela_.edtBackup.trimmed().isEmpty()) {
            contexto_.cliente->ShowMsg(QStringLiteral("Campo Obrigatório."),
                                       QStringLiteral("O campo nome do back-up é requerido!\n"
                                                      "Por favor, especifique."));
        } else if (backupSeguranca) {
            backupSeguranca();
        }
        break;
    // Leaves the freeze page as not cancelled and closes.
    case PaginaAtualizador::AtualizacaoCongelada:
        contexto_.cliente->ShowMsg(
            QStringLiteral("Atualização Congelada."),
            QStringLiteral("O sistema será iniciado sem o recurso da atualização automática."));
        estado_.ClickCancelar = false;
        Fecha();
        break;
    case PaginaAtualizador::EdicaoINIConexao: {
        QString erro;
        QString texto = tela_.mIniConexao;
        // Ensures a final newline. For example, "a=1" is saved as "a=1\n", while an empty memo
        // stays empty.
        if (!texto.isEmpty() && !texto.endsWith(QLatin1Char('\n'))) {
            texto += QLatin1Char('\n');
        }
        // A failed save is only logged. The restart message and the termination request still
        // follow.
        if (!saveFile(arquivoPathIni(), texto.toUtf8(), ModoArquivoPrivado, &erro)) {
            GravaLog(TituloLog, QStringLiteral("path.ini não foi gravado: ") + erro);
        }
        contexto_.cliente->ShowMsg(QStringLiteral("Atenção."),
                                   QStringLiteral("Por favor, o Sistema deve ser reiniciado para "
                                                  "que as configurações tornem-se efetuadas."));
        // Requested before Fecha. Termination happens once control returns to the application's
        // event loop.
        visao_.pedeEncerramento();
        Fecha();
        break;
    }
    // On any other page, Next does nothing.
    default:
        break;
    }
}

void AtualizadorBD::Voltar() {
    if (fechada_ || !tela_.btn_voltar.visivel || !tela_.btn_voltar.habilitado) {
        return;
    }
    // Back on "NomeBackup" returns to "Geral", undoing what Next did there: it hides Back and
    // restores Next's caption. From "Backup" it goes back to the name page. On any other page it
    // does nothing.
    if (tela_.pagina == PaginaAtualizador::NomeBackup) {
        tela_.btn_voltar.visivel = false;
        tela_.Btn_Avancar.caption = QStringLiteral("&Iniciar");
        mostraPagina(PaginaAtualizador::Geral);
    } else if (tela_.pagina == PaginaAtualizador::Backup) {
        mostraPagina(PaginaAtualizador::NomeBackup);
    }
}

void AtualizadorBD::Cancelar() {
    if (fechada_ || !tela_.Btn_Cancelar.visivel || !tela_.Btn_Cancelar.habilitado) {
        return;
    }
    // While AtualizandoBanco is true, only the flags are recorded and the wizard is not closed.
    estado_.ClickCancelar = true;
    contexto_.cliente->setRefazProcesso(false);
    if (!estado_.AtualizandoBanco) {
        Fecha();
    }
}

void AtualizadorBD::Congelar() {
    if (fechada_) {
        return;
    }
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    // The freeze page is published only when the client accepts. The wizard closes either way, at
    // this function's end, because of the AcaoLonga above.
    if (contexto_.cliente->HabitilarAtualizacaoAutomatica(false)) {
        contexto_.cliente->setAtualizacaoAutomatica(false);
        contexto_.cliente->setRefazProcesso(true);
        mostraPagina(PaginaAtualizador::AtualizacaoCongelada);
    }
    Fecha();
}

void AtualizadorBD::Habilitar() {
    if (fechada_) {
        return;
    }
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    if (contexto_.cliente->HabitilarAtualizacaoAutomatica(true)) {
        contexto_.cliente->setAtualizacaoAutomatica(true);
        contexto_.cliente->setRefazProcesso(true);
    }
    // Cleared even when the client refused to enable.
    estado_.ClickCancelar = false;
    Fecha();
}

void AtualizadorBD::Detalhes() {
    // Any value other than "Default" counts as showing details, so the toggle always returns to
    // "Default" from it.
    if (tela_.paginaSaida != QLatin1String("Default")) {
        tela_.paginaSaida = QStringLiteral("Default");
        tela_.btn_Detalhes = QStringLiteral("Mostrar &Detalhes");
    } else {
        tela_.paginaSaida = QStringLiteral("Detalhes");
        tela_.btn_Detalhes = QStringLiteral("Ocultar &Detalhes");
    }
    publica();
    // Lets the view repaint even when the toggle happens inside a long action.
    visao_.processaEventos();
}

// ---- Start of the update ----------------------------------------------------------------

void AtualizadorBD::IniciaAtualizacao() {
    TfrmGetFile& cliente = *contexto_.cliente;
    // A non-empty answer names another updating machine; it is decoded with HexToStr for display.
    const QString outra = cliente.VerificaAtualizacaoBD();
    if (!outra.isEmpty()) {
        TelaJaAtualizandoBanco(TfrmGetFile::HexToStr(outra));
        return;
    }
    const QString resposta = cliente.SistemaAtualizandoBanco(cliente.Nome_Computador()).trimmed();
    // Only an exact "S" after trimming proceeds. Any other answer is decoded and shown like a
    // machine name.
    if (resposta != QLatin1String("S")) {
        TelaJaAtualizandoBanco(TfrmGetFile::HexToStr(resposta));
        return;
    }
    // executou_ limits the list run to one per wizard.
    if (executou_) {
        // The list runs once per wizard; the mark just taken again is given back.
        LiberaAtualizandoBanco();
        return;
    }
    executou_ = true;
    executaAtualizacao();
}

// Exceptions are logged and swallowed because this runs from Liberacao's destructor, where an
// escaping exception would terminate the program.
void AtualizadorBD::LiberaAtualizandoBanco() {
    try {
        contexto_.cliente->SistemaAtualizandoBanco(QStringLiteral("."));
    } catch (const std::exception& e) {
        GravaLog(TituloLog, QString::fromUtf8(e.what()));
    }
}

// ---- The list run -----------------------------------------------------------------------

void AtualizadorBD::executaAtualizacao() {
    // acao is declared before liberacao, so liberacao is destroyed first. The server mark is
    // therefore released before any deferred close takes effect.
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    // However the run ends, the server's mark of this machine is cleared.
    struct Liberacao {
        AtualizadorBD& a;
        ~Liberacao() { a.LiberaAtualizandoBanco(); }
    } liberacao{*this};

    // This flag turns Cancel into flags only, and the disabled Next makes nested presses ignored
    // for the whole run.
    estado_.AtualizandoBanco = true;
    tela_.Btn_Avancar.caption = QStringLiteral("&Avançar");
    tela_.Btn_Avancar.habilitado = false;
    tela_.lblNomeBD = QStringLiteral("Atualizando Banco de Dados");
    tela_.caption = CaptionPadrao;
    mostraPagina(PaginaAtualizador::Atualizando);
    // Lets the "Atualizando" page render before the run starts.
    visao_.processaEventos();
    // Preset to failure, so a run that ends by an exception reads as failed.
    fimExecucao_ = FimExecucao::ComFalha;
    try {
        executaLista();
    } catch (const std::exception& e) {
        // An error that escapes the run (a script that cannot be read, a block that is not
        // hex) ends it without an outcome; the wizard stays open like after a stop.
        estado_.ConcluiuAtualizacao = false;
        fimExecucao_ = FimExecucao::ComFalha;
        // Logged under its own title rather than TituloLog.
        GravaLog(QStringLiteral("Alerta de Erro!!"), QString::fromUtf8(e.what()));
    }
}

void AtualizadorBD::executaLista() {
    ExibicaoNaTela exibicao(visao_, tela_);
    ExecutorListaScript lista(contexto_, estado_, exibicao);
    const ExecutorListaScript::Desfecho desfecho = lista.ExecutaListaScript();
    // A missing script or a cancel returns before the close below, leaving the wizard open on its
    // current page.
    switch (desfecho.fim) {
    case ExecutorListaScript::Fim::ScriptNaoEncontrado:
        fimExecucao_ = FimExecucao::Interrompida;
        scriptNaoEncontrado(desfecho.script, desfecho.alternativo);
        return;
    case ExecutorListaScript::Fim::Cancelada:
        fimExecucao_ = FimExecucao::Interrompida;
        return;
    case ExecutorListaScript::Fim::Percorrida:
        // A complete walk still counts as failed if a script raised an error or the runner reports
        // a failure.
        fimExecucao_ = estado_.GerouErroScript || lista.falhou() ? FimExecucao::ComFalha
                                                                 : FimExecucao::Percorrida;
        break;
    }
    // Set in both the snapshot and the view, so a later publish keeps the bar full.
    tela_.pb = 100;
    visao_.progresso(100);
    pausePumping(std::chrono::milliseconds(120));
    visao_.processaEventos();
    // Set only when the walk ran no script and the runner did not fail. A walk that executed
    // scripts leaves it false.
    if (!estado_.ExecutouAlgumScript && !lista.falhou()) {
        estado_.ConcluiuAtualizacao = true;
    }
    // Deferred by the enclosing actions until Avancar returns.
    Fecha();
}

void AtualizadorBD::scriptNaoEncontrado(const QString& nome, bool alternativo) {
    // The two texts differ only in wording, chosen by `alternativo`. The same text is logged and
    // shown on the page.
    tela_.memoAtencao = QStringLiteral("O script \"") + nome +
                        (alternativo ? QStringLiteral("\" é requerido pelo sistema, porém não "
                                                      "foi encontrado no servidor!")
                                     : QStringLiteral("\" é requerido pelo sistema, porém ele "
                                                      "não foi encontrado no servidor!"));
    GravaLog(TituloLog, tela_.memoAtencao);
    mostraPagina(PaginaAtualizador::ScriptNaoEncontrado);
}

QString AtualizadorBD::arquivoPathIni() const {
    // Built by appending "path.ini" to PastaUtilitarios of the settings' programFiles.
    return PastaUtilitarios(contexto_.settings->programFiles) + QStringLiteral("path.ini");
}

} // namespace backupov
