#include "updater/UpdaterEngine.h"

#include "common/AnsiCodePage.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "config/ConfigStore.h"
#include "db/DbError.h"
#include "platform/FileModes.h"
#include "updater/ScriptExecutor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Atualização do banco");
const QString CaptionPadrao = QStringLiteral("Atualizador de Banco de Dados.");

// The leading characters TrimLeft removes (blanks and control characters).
QString semBrancosIniciais(const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s.at(i) <= QLatin1Char(' ')) {
        ++i;
    }
    return s.mid(i);
}

// The executor's display, watched: the engine needs to know whether the operator stopped
// a script at its error dialog (then the script did not run to its end). The progress and
// the elapsed time also go into the engine's screen, so that a screen sent to the view
// during the run (the details toggle) shows them as they are.
class ExibicaoObservada : public ExibicaoAtualizador {
public:
    ExibicaoObservada(ExibicaoAtualizador& alvo, TelaAtualizador& tela)
        : alvo_(alvo), tela_(tela) {}
    void progresso(int posicao) override {
        tela_.pb = posicao;
        alvo_.progresso(posicao);
    }
    void tempoDecorrido(const QString& texto) override {
        tela_.lblTempoDecorrido = texto;
        alvo_.tempoDecorrido(texto);
    }
    void linhaDetalhes(const QString& linha) override { alvo_.linhaDetalhes(linha); }
    void processaEventos() override { alvo_.processaEventos(); }
    bool telaErroAtualizacao(const QString& memoText) override {
        const bool continua = alvo_.telaErroAtualizacao(memoText);
        parou = parou || !continua;
        return continua;
    }
    void abreEditor(const QString& path) override { alvo_.abreEditor(path); }
    void mensagemSimples(const QString& texto) override { alvo_.mensagemSimples(texto); }
    void pedeEncerramento() override { alvo_.pedeEncerramento(); }

    bool parou = false;

private:
    ExibicaoAtualizador& alvo_;
    TelaAtualizador& tela_;
};

} // namespace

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
    return {};
}

// A long action under way: a close asked for meanwhile waits for its end.
class AcaoLonga {
public:
    explicit AcaoLonga(AtualizadorBD& a, int& contador, bool& fecharPedido)
        : a_(a), contador_(contador), fecharPedido_(fecharPedido) {
        ++contador_;
    }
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
    connect(&Timer1_, &QTimer::timeout, this, &AtualizadorBD::autoPressao);
}

AtualizadorBD::~AtualizadorBD() {
    Timer1_.stop();
}

// ---- Screen -----------------------------------------------------------------------------

void AtualizadorBD::publica() {
    tela_.nomePagina = NomePagina(tela_.pagina);
    visao_.mostra(tela_);
}

void AtualizadorBD::mostraPagina(PaginaAtualizador pagina) {
    tela_.pagina = pagina;
    publica();
}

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
    estado_.ClickCancelar = true;
    tela_.btn_voltar.visivel = false;
    tela_.pagina = PaginaAtualizador::AtualizacaoCongelada;
    tela_.caption = QStringLiteral("Atualização.");
    publica();
}

void AtualizadorBD::SetTelaEdicaoIniConexao(const QString& mensagem) {
    tela_.pagina = PaginaAtualizador::EdicaoINIConexao;
    tela_.imagemAvancarEsquerda = true;
    tela_.btn_voltar.visivel = false;
    tela_.lblMsgINI = mensagem;
    tela_.Btn_Avancar.caption = QStringLiteral("Concluir");
    QFile f(arquivoPathIni());
    tela_.mIniConexao = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    publica();
}

void AtualizadorBD::mostra() {
    publica();
    Timer1_.start();
}

bool AtualizadorBD::executaModal(bool fechaQuandoOcioso) {
    QEventLoop laco;
    connect(this, &AtualizadorBD::fechou, &laco, &QEventLoop::quit);
    if (fechaQuandoOcioso) {
        connect(this, &AtualizadorBD::autoPressionou, &laco, [this] {
            if (!fechada_) {
                Fecha();
            }
        });
    }
    mostra();
    if (!fechada_) {
        laco.exec();
    }
    return estado_.ConcluiuAtualizacao;
}

void AtualizadorBD::autoPressao() {
    Avancar();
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
    if (fechada_ || !tela_.Btn_Avancar.visivel || !tela_.Btn_Avancar.habilitado) {
        return;
    }
    contexto_.cliente->setRefazProcesso(false);
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    switch (tela_.pagina) {
    case PaginaAtualizador::Geral:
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
        if (tela_.edtBackup.trimmed().isEmpty()) {
            contexto_.cliente->ShowMsg(QStringLiteral("Campo Obrigatório."),
                                       QStringLiteral("O campo nome do back-up é requerido!\n"
                                                      "Por favor, especifique."));
        } else if (backupSeguranca) {
            backupSeguranca();
        }
        break;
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
        if (!texto.isEmpty() && !texto.endsWith(QLatin1Char('\n'))) {
            texto += QLatin1Char('\n');
        }
        if (!saveFile(arquivoPathIni(), texto.toUtf8(), ModoArquivoPrivado, &erro)) {
            GravaLog(TituloLog, QStringLiteral("path.ini não foi gravado: ") + erro);
        }
        contexto_.cliente->ShowMsg(QStringLiteral("Atenção."),
                                   QStringLiteral("Por favor, o Sistema deve ser reiniciado para "
                                                  "que as configurações tornem-se efetuadas."));
        visao_.pedeEncerramento();
        Fecha();
        break;
    }
    default:
        break;
    }
}

void AtualizadorBD::Voltar() {
    if (fechada_ || !tela_.btn_voltar.visivel || !tela_.btn_voltar.habilitado) {
        return;
    }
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
    estado_.ClickCancelar = false;
    Fecha();
}

void AtualizadorBD::Detalhes() {
    if (tela_.paginaSaida != QLatin1String("Default")) {
        tela_.paginaSaida = QStringLiteral("Default");
        tela_.btn_Detalhes = QStringLiteral("Mostrar &Detalhes");
    } else {
        tela_.paginaSaida = QStringLiteral("Detalhes");
        tela_.btn_Detalhes = QStringLiteral("Ocultar &Detalhes");
    }
    publica();
    visao_.processaEventos();
}

// ---- Start of the update ----------------------------------------------------------------

void AtualizadorBD::IniciaAtualizacao() {
    TfrmGetFile& cliente = *contexto_.cliente;
    const QString outra = cliente.VerificaAtualizacaoBD();
    if (!outra.isEmpty()) {
        TelaJaAtualizandoBanco(TfrmGetFile::HexToStr(outra));
        return;
    }
    const QString resposta = cliente.SistemaAtualizandoBanco(cliente.Nome_Computador()).trimmed();
    if (resposta != QLatin1String("S")) {
        TelaJaAtualizandoBanco(TfrmGetFile::HexToStr(resposta));
        return;
    }
    if (executou_) {
        // The list runs once per wizard; the mark just taken again is given back.
        LiberaAtualizandoBanco();
        return;
    }
    executou_ = true;
    ExecutaListaScript();
}

void AtualizadorBD::LiberaAtualizandoBanco() {
    try {
        contexto_.cliente->SistemaAtualizandoBanco(QStringLiteral("."));
    } catch (const std::exception& e) {
        GravaLog(TituloLog, QString::fromUtf8(e.what()));
    }
}

// ---- The list runner --------------------------------------------------------------------

void AtualizadorBD::ExecutaListaScript() {
    AcaoLonga acao(*this, acoes_, fecharPedido_);
    // However the run ends, the server's mark of this machine is cleared.
    struct Liberacao {
        AtualizadorBD& a;
        ~Liberacao() { a.LiberaAtualizandoBanco(); }
    } liberacao{*this};

    estado_.AtualizandoBanco = true;
    tela_.Btn_Avancar.caption = QStringLiteral("&Avançar");
    tela_.Btn_Avancar.habilitado = false;
    tela_.lblNomeBD = QStringLiteral("Atualizando Banco de Dados");
    tela_.caption = CaptionPadrao;
    mostraPagina(PaginaAtualizador::Atualizando);
    visao_.processaEventos();
    try {
        executaLista();
    } catch (const std::exception& e) {
        // An error that escapes the run (a script that cannot be read, a block that is not
        // hex) ends it without an outcome; the wizard stays open like after a stop.
        estado_.ConcluiuAtualizacao = false;
        GravaLog(QStringLiteral("Alerta de Erro!!"), QString::fromUtf8(e.what()));
    }
}

void AtualizadorBD::executaLista() {
    falha_ = false;
    if (!CarregaListaScript()) {
        GravaLog(TituloLog, QStringLiteral("A lista de scripts não pôde ser obtida do servidor."));
        scriptNaoEncontrado(QString::fromLatin1(NomeLista), false);
        return;
    }
    estado_.QtosArquivosLista = static_cast<int>(lista_.size());
    estado_.ArquivoListaExecutado = 0;
    estado_.Tempo_Inicial = QTime::currentTime();
    for (size_t i = 0; i < lista_.size() && !estado_.GerouErroScript; ++i) {
        if (estado_.ClickCancelar) {
            return;
        }
        const LinhaListaAtualizacao linha = lista_[i];
        int item = -1;
        if (!linha.ARQUIVO.trimmed().isEmpty()) {
            item = visao_.adicionaScript(linha.ARQUIVO.trimmed());
            visao_.processaEventos();
        }
        const bool condicao =
            !linha.OPERADOR.trimmed().isEmpty()
                ? CondicaoVerdadeira(linha.TABELA, linha.CAMPO, linha.VALORCAMPO, linha.OPERADOR)
                : CampoExiste(linha.TABELA, linha.CAMPO);
        const QString nome = condicao ? linha.ARQUIVO.trimmed() : linha.EXECUTA_SE_FALSO.trimmed();
        if (!nome.isEmpty()) {
            QString local;
            switch (buscaArquivo(nome, &local)) {
            case Busca::NaoEncontrado:
                scriptNaoEncontrado(nome, !condicao);
                return;
            case Busca::Recusado:
                falhaLinha();
                break;
            case Busca::Ok:
                isqlLinha_ = linha.ISQL;
                ExecutaArquivo(local);
                break;
            }
        }
        if (item >= 0) {
            visao_.marcaScript(item);
        }
        if (i + 1 < lista_.size()) {
            estado_.ConcluiuAtualizacao = false;
        }
        if (!estado_.ExecutouAlgumScript) {
            estado_.QtosArquivosLista -= 1;
        }
    }
    tela_.pb = 100;
    visao_.progresso(100);
    pausePumping(std::chrono::milliseconds(120));
    visao_.processaEventos();
    if (!estado_.ExecutouAlgumScript && !falha_) {
        estado_.ConcluiuAtualizacao = true;
    }
    Fecha();
}

void AtualizadorBD::falhaLinha() {
    falha_ = true;
    estado_.GerouErroScript = true;
    estado_.ConcluiuAtualizacao = false;
}

void AtualizadorBD::scriptNaoEncontrado(const QString& nome, bool alternativo) {
    tela_.memoAtencao = QStringLiteral("O script \"") + nome +
                        (alternativo ? QStringLiteral("\" é requerido pelo sistema, porém não "
                                                      "foi encontrado no servidor!")
                                     : QStringLiteral("\" é requerido pelo sistema, porém ele "
                                                      "não foi encontrado no servidor!"));
    GravaLog(TituloLog, tela_.memoAtencao);
    mostraPagina(PaginaAtualizador::ScriptNaoEncontrado);
}

QString AtualizadorBD::pastaScripts() const {
    return contexto_.settings->programPath(QString::fromLatin1(PastaLocal));
}

QString AtualizadorBD::erroScript() const {
    return ExecutorScript::caminhoPadraoErroScript(contexto_.settings->pastaPrograma);
}

QString AtualizadorBD::arquivoPathIni() const {
    return PastaUtilitarios(contexto_.settings->programFiles) + QStringLiteral("path.ini");
}

bool AtualizadorBD::CarregaListaScript() {
    const bool emTeste = contexto_.cliente->VersaoEmTeste();
    QString local;
    if (buscaArquivo(QString::fromLatin1(NomeLista), &local) != Busca::Ok) {
        return false;
    }
    QFile f(local);
    if (!f.open(QIODevice::ReadOnly)) {
        GravaLog(TituloLog, QStringLiteral("A lista de scripts não pôde ser lida: ") + local);
        return false;
    }
    lista_ = LeLista(f.readAll(), emTeste);
    listaCriada_ = true;
    return true;
}

AtualizadorBD::Busca AtualizadorBD::buscaArquivo(const QString& nome, QString* local) {
    const QString pasta = pastaScripts();
    *local = CaminhoLocalScript(pasta, nome);
    if (local->isEmpty()) {
        GravaLog(TituloLog,
                 QStringLiteral("Nome de arquivo recusado (fora da pasta SCRIPTS): ") + nome);
        return Busca::Recusado;
    }
    QString erro;
    const QString pastaArquivo = QFileInfo(*local).absolutePath();
    if (!createFolders(pasta, ModoPastaPrivada, &erro) ||
        !createFolders(pastaArquivo, ModoPastaPrivada, &erro)) {
        GravaLog(TituloLog, QStringLiteral("Pasta de scripts: ") + erro);
        return Busca::NaoEncontrado;
    }
    // A folder on the way that is a link out of SCRIPTS/ is not written through.
    const QString raiz = QFileInfo(pasta).canonicalFilePath();
    const QString real = QFileInfo(pastaArquivo).canonicalFilePath();
    if (raiz.isEmpty() || (real != raiz && !real.startsWith(raiz + QLatin1Char('/')))) {
        GravaLog(TituloLog,
                 QStringLiteral("Nome de arquivo recusado (fora da pasta SCRIPTS): ") + nome);
        return Busca::Recusado;
    }
    // The file that runs is always the server's copy, fetched now and checked by its MD5.
    QFile::remove(*local);
    servidorAtual_ = QString::fromLatin1(PastaServidor) +
                     QString(nome).replace(QLatin1Char('/'), QLatin1Char('\\'));
    bool ok = false;
    try {
        ok = contexto_.download->fb_File(servidorAtual_, *local, false);
    } catch (const ErroDownload& e) {
        GravaLog(TituloLog, QString::fromUtf8(e.what()));
        ok = false;
    }
    if (!ok || !QFileInfo(*local).isFile()) {
        return Busca::NaoEncontrado;
    }
    return Busca::Ok;
}

QString AtualizadorBD::CaminhoLocalScript(const QString& pastaScripts, const QString& nome) {
    QString n = nome.trimmed();
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) ||
        (n.size() >= 2 && n.at(1) == QLatin1Char(':'))) {
        return {};
    }
    QStringList partes;
    for (const QString& parte : n.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (parte == QLatin1String("..")) {
            return {};
        }
        if (parte != QLatin1String(".")) {
            partes << parte;
        }
    }
    if (partes.isEmpty()) {
        return {};
    }
    return pastaScripts + QLatin1Char('/') + partes.join(QLatin1Char('/'));
}

// ---- Conditions -------------------------------------------------------------------------

bool AtualizadorBD::IdentificadorValido(const QString& nome) {
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*("([^"]|"")+"|[A-Za-z][A-Za-z0-9_$]*)\s*$)"));
    return re.match(nome).hasMatch();
}

bool AtualizadorBD::ComparadorValido(const QString& operador) {
    static const std::set<QString> validos = {QStringLiteral("="),
                                              QStringLiteral("<>"),
                                              QStringLiteral("!="),
                                              QStringLiteral("^="),
                                              QStringLiteral("~="),
                                              QStringLiteral("<"),
                                              QStringLiteral(">"),
                                              QStringLiteral("<="),
                                              QStringLiteral(">="),
                                              QStringLiteral("!<"),
                                              QStringLiteral("!>"),
                                              QStringLiteral("^<"),
                                              QStringLiteral("^>"),
                                              QStringLiteral("~<"),
                                              QStringLiteral("~>"),
                                              QStringLiteral("LIKE"),
                                              QStringLiteral("NOT LIKE"),
                                              QStringLiteral("CONTAINING"),
                                              QStringLiteral("NOT CONTAINING"),
                                              QStringLiteral("STARTING"),
                                              QStringLiteral("STARTING WITH"),
                                              QStringLiteral("NOT STARTING"),
                                              QStringLiteral("NOT STARTING WITH"),
                                              QStringLiteral("SIMILAR TO"),
                                              QStringLiteral("NOT SIMILAR TO")};
    const QString normal = operador.simplified().toUpper();
    return validos.count(normal) > 0;
}

bool AtualizadorBD::CampoExiste(const QString& tabela, const QString& campo) {
    if (!IdentificadorValido(tabela) || !IdentificadorValido(campo)) {
        GravaLog(TituloLog, QStringLiteral("Condição recusada (tabela ou campo inválido): ") +
                                tabela + QStringLiteral(" / ") + campo);
        return false;
    }
    db::FbConnection* banco = estado_.Banco;
    if (banco == nullptr) {
        return false;
    }
    const QString sql = QStringLiteral("SELECT ") + campo + QStringLiteral(" FROM ") + tabela +
                        QStringLiteral(" WHERE ") + campo + QStringLiteral(" IS NULL");
    try {
        runPumping([banco, &sql] {
            if (!banco->isOpen()) {
                banco->open();
            }
            banco->query(sql);
        });
        return true;
    } catch (const db::DbError&) {
        return false;
    }
}

bool AtualizadorBD::CondicaoVerdadeira(const QString& tabela, const QString& campo,
                                       const QString& valor, const QString& operador) {
    if (!IdentificadorValido(tabela) || !IdentificadorValido(campo) ||
        !ComparadorValido(operador)) {
        GravaLog(TituloLog,
                 QStringLiteral("Condição recusada (tabela, campo ou operador inválido): ") +
                     tabela + QStringLiteral(" / ") + campo + QStringLiteral(" / ") + operador);
        return false;
    }
    db::FbConnection* banco = estado_.Banco;
    if (banco == nullptr) {
        return false;
    }
    // The value is typed as the quoted text it replaces (a string as long as VALORCAMPO
    // may be), so the column's own type does not cut it short before the comparison.
    const QString sql = QStringLiteral("SELECT ") + campo + QStringLiteral(" FROM ") + tabela +
                        QStringLiteral(" WHERE ") + campo + QLatin1Char(' ') + operador +
                        QStringLiteral(" CAST(? AS VARCHAR(50))");
    try {
        return runPumping([banco, &sql, &valor] {
            if (!banco->isOpen()) {
                banco->open();
            }
            return !banco->query(sql, {valor}).isEmpty();
        });
    } catch (const db::DbError& e) {
        visao_.mensagemSimples(e.message());
        return false;
    }
}

// ---- Running a file ---------------------------------------------------------------------

int AtualizadorBD::ContaLinhas(const QString& caminho) {
    QFile f(caminho);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Line breaks are CR LF, LF or a lone CR; a last line without a break counts.
    int linhas = 0;
    bool meioDeLinha = false;
    bool depoisDeCr = false;
    char bloco[65536];
    qint64 n = 0;
    while ((n = f.read(bloco, sizeof bloco)) > 0) {
        for (qint64 i = 0; i < n; ++i) {
            const char c = bloco[i];
            if (c == '\n') {
                if (!depoisDeCr) {
                    ++linhas;
                }
                depoisDeCr = false;
                meioDeLinha = false;
            } else if (c == '\r') {
                ++linhas;
                depoisDeCr = true;
                meioDeLinha = false;
            } else {
                depoisDeCr = false;
                meioDeLinha = true;
            }
        }
    }
    if (meioDeLinha) {
        ++linhas;
    }
    return linhas - 1;
}

void AtualizadorBD::ExecutaArquivo(const QString& caminho) {
    if (caminho.trimmed().isEmpty() || !QFileInfo::exists(caminho)) {
        return;
    }
    estado_.LinhadoScript = 0;
    estado_.NumLinhas = ContaLinhas(caminho);
    estado_.ExecutouAlgumScript = true;
    estado_.ArquivoListaExecutado += 1;

    if (QFileInfo(caminho).suffix().toUpper() != QLatin1String("SQL")) {
        if (!md5Confere(caminho)) {
            GravaLog(TituloLog,
                     QStringLiteral("Programa não executado (MD5 diferente do servidor): ") +
                         caminho);
            falhaLinha();
            return;
        }
        ExecutaPrograma(caminho, {}, true);
        return;
    }
    if (isqlLinha_ == QLatin1String("1")) {
        contexto_.cliente->ShowMsg(
            QStringLiteral("Atenção."),
            QStringLiteral("Recurso de executar pelo isql foi temporiamente removido!"));
        return;
    }
    ExibicaoObservada exibicao(visao_, tela_);
    ExecutorScript executor(estado_, exibicao, erroScript());
    const int lidas = executor.ExecutaScript(caminho);
    // Run to its end: every line read, and not stopped by the operator at a failure nor by
    // an invalid terminator.
    if (lidas >= estado_.NumLinhas && !exibicao.parou && !executor.terminadorInvalido()) {
        estado_.ConcluiuAtualizacao = true;
    }
}

bool AtualizadorBD::md5Confere(const QString& caminho) {
    if (servidorAtual_.isEmpty()) {
        return false;
    }
    const QString servidor =
        contexto_.cliente->Md5Arquivo(DownloadArquivo::CaminhoEnvioFile(servidorAtual_, false));
    if (servidor.trimmed().isEmpty()) {
        return false;
    }
    const QByteArray local = runPumping([&caminho]() -> QByteArray {
        QFile f(caminho);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QCryptographicHash h(QCryptographicHash::Md5);
        h.addData(&f);
        return h.result().toHex();
    });
    return !local.isEmpty() &&
           QString::fromLatin1(local).compare(servidor.trimmed(), Qt::CaseInsensitive) == 0;
}

bool AtualizadorBD::ExecutaPrograma(const QString& programa, const QStringList& parametros,
                                    bool espera) {
    const QFileInfo info(programa);
    if (!info.isFile()) {
        return false;
    }
    QString erro;
    // The fetched file is the agent's alone (0600): its owner may now run it.
    if (!platform::setMode(programa, 0700, &erro)) {
        GravaLog(TituloLog, erro);
    }
    // Saida.txt, created anew for this program, the agent's alone.
    const QString saida = contexto_.settings->programPath(QString::fromLatin1(NomeSaida));
    QFile::remove(saida);
    const int fd = openWithMode(saida, O_WRONLY | O_CREAT | O_TRUNC, ModoArquivoPrivado);
    if (fd < 0) {
        GravaLog(TituloLog, QStringLiteral("Saida.txt não pôde ser criado: ") + saida);
        return false;
    }
    ::close(fd);
    const QString pasta = info.absolutePath();
    const QString caminho = info.absoluteFilePath();
    if (!espera) {
        QProcess p;
        p.setProgram(caminho);
        p.setArguments(parametros);
        p.setWorkingDirectory(pasta);
        p.setStandardOutputFile(saida, QIODevice::Append);
        p.setStandardErrorFile(QProcess::nullDevice());
        return p.startDetached();
    }
    return runPumping([&] {
        QProcess p;
        p.setProgram(caminho);
        p.setArguments(parametros);
        p.setWorkingDirectory(pasta);
        p.setStandardOutputFile(saida, QIODevice::Append);
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start();
        if (!p.waitForStarted(-1)) {
            return false;
        }
        p.waitForFinished(-1);
        return true;
    });
}

// ---- The list file ----------------------------------------------------------------------

QString AtualizadorBD::ExtraiCampo(const QString& texto, const QString& delimitador, int n) {
    const bool umCaractere = delimitador.size() == 1;
    const QChar d = umCaractere ? delimitador.at(0) : QChar();
    QString campo;
    int numero = 0;
    for (const QChar c : texto) {
        if (umCaractere && c == d) {
            if (++numero > n) {
                break;
            }
        } else if (numero == n) {
            campo += c;
        }
    }
    return campo;
}

std::optional<LinhaListaAtualizacao> AtualizadorBD::LeLinhaLista(const QString& linha,
                                                                 bool versaoEmTeste) {
    const QString s = semBrancosIniciais(linha);
    if (s.isEmpty() || s.startsWith(QLatin1Char('#'))) {
        return std::nullopt;
    }
    const QString d = s.left(1);
    const auto campo = [&s, &d](int n) { return ExtraiCampo(s, d, n); };
    const QString tabela = campo(2);
    const QString arquivo = campo(6).trimmed();
    if (tabela.trimmed().isEmpty() || arquivo.isEmpty()) {
        return std::nullopt;
    }
    if (!versaoEmTeste && arquivo.toUpper() == QLatin1String(ArquivoTeste)) {
        return std::nullopt;
    }
    LinhaListaAtualizacao r;
    r.ISQL = campo(1).left(1);
    r.TABELA = tabela.left(250);
    r.CAMPO = campo(3).left(500);
    r.OPERADOR = campo(4).left(15);
    r.VALORCAMPO = campo(5).left(50);
    r.ARQUIVO = arquivo.left(250);
    r.EXECUTA_SE_FALSO = campo(7).trimmed().left(250);
    return r;
}

std::vector<LinhaListaAtualizacao> AtualizadorBD::LeLista(const QByteArray& conteudo,
                                                          bool versaoEmTeste) {
    std::vector<LinhaListaAtualizacao> lista;
    const QString texto = DecodificaAnsi(conteudo);
    static const QRegularExpression quebra(QStringLiteral("\r\n|\n|\r"));
    for (const QString& linha : texto.split(quebra)) {
        if (auto r = LeLinhaLista(linha, versaoEmTeste)) {
            lista.push_back(*r);
        }
    }
    return lista;
}

} // namespace backupov
