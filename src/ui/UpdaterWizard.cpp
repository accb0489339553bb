/*
 * Implements the updater wizard's window as a passive view of the AtualizadorBD engine. The
 * constructor builds every control of all eleven pages up front, then creates the engine and
 * renders its screen. From then on, clicks and edits call engine methods, and the engine pushes a
 * whole TelaAtualizador back through mostra or calls the narrower view methods for progress,
 * script rows and details. The window also serves as the safety backup's output view:
 * inicioBackup, saidaLinhas, saidaResumo and fimBackup run in that order while
 * BackupSeguranca::Executa works.
 */
#include "ui/UpdaterWizard.h"

#include "common/ProgramLog.h"
#include "config/ConfigStore.h"
#include "ui/UpdateErrorDialog.h"
#include "ui/WindowPictures.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <cmath>

namespace backupov {

// Shown on the "AtualizacaoCongelada" page, and as the body of the frozen-update message box in
// UpdaterScreensUi.cpp.
const QString TfrmAtualizadorBD::TextoCongelada = QStringLiteral(
    "O Recurso de atualização automática está desativado, desta forma você não receberá as "
    "novas atualizações, continuando a trabalhar com as versões antigas.\r\n\r\n"
    "É altamente recomendável habilitar o serviço de atualização automática. Para isso clique "
    "no botão Habilitar.\r\n \r\n"
    "Para continuar usando o sistema sem a atualização automática, clique em Iniciar.");

namespace {

constexpr int Margem = 16;
// Page area derived from the window constants: 507 - 130 = 377 wide, 383 - 82 = 301 high. The
// usable width inside the 16-pixel margins is 377 - 32 = 345.
constexpr int LarguraPagina = TfrmAtualizadorBD::LarguraCliente - TfrmAtualizadorBD::LarguraLateral;
constexpr int AlturaPagina = TfrmAtualizadorBD::AlturaCliente - TfrmAtualizadorBD::AlturaRodape;
constexpr int LarguraUtil = LarguraPagina - 2 * Margem;

// Places a label at the page's left margin across the usable width. Plain-text format means '&' or
// markup in the text is shown as typed. The objectName is set only when a name is given.
QLabel* rotulo(QWidget* pai, const QString& texto, int y, int altura = 18,
               const QString& nome = QString()) {
    auto* l = new QLabel(texto, pai);
    l->setGeometry(Margem, y, LarguraUtil, altura);
    l->setTextFormat(Qt::PlainText);
    if (!nome.isEmpty()) {
        l->setObjectName(nome);
    }
    return l;
}

// Every page title sits at y = 12 with height 26. It uses the widget's font, made bold and 4
// points larger.
QLabel* titulo(QWidget* pai, const QString& texto, const QString& nome) {
    auto* l = rotulo(pai, texto, 12, 26, nome);
    QFont f = l->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 4);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: #174a8c;"));
    return l;
}

// The text of a control, set only when it differs: a field being edited keeps its cursor.
void defineTexto(QLineEdit* e, const QString& texto) {
    if (e->text() != texto) {
        e->setText(texto);
    }
}
void defineTexto(QPlainTextEdit* e, const QString& texto) {
    if (e->toPlainText() != texto) {
        e->setPlainText(texto);
    }
}
void defineTexto(QLabel* l, const QString& texto) {
    if (l->text() != texto) {
        l->setText(texto);
    }
}

// The caption is replaced only when it changed. Visibility and enabled state are applied on every
// call, so the engine's screen fully decides them.
void defineBotao(QPushButton* b, const BotaoAtualizador& estado) {
    if (b->text() != estado.caption) {
        b->setText(estado.caption);
    }
    b->setVisible(estado.visivel);
    b->setEnabled(estado.habilitado);
}

} // namespace

// Order matters here. montaJanela must create every control before mostra runs, because mostra
// dereferences all of them. The signal lambdas use motor_ but only fire after the engine below
// exists.
TfrmAtualizadorBD::TfrmAtualizadorBD(ContextoAtualizador contexto, db::FbConnection* banco,
                                     QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      contexto_(contexto), banco_(banco) {
    setObjectName(QStringLiteral("frmAtualizadorBD"));
    // Application-modal, so the rest of the program's windows take no input while the wizard is
    // open.
    setWindowModality(Qt::ApplicationModal);
    montaJanela();

    // The default chooser runs a save dialog on the stack. A cancel, or an accept with no selected
    // file, yields nothing; otherwise the first selected path is returned.
    escolheArquivoBackup = [this](const QString& inicial) -> std::optional<QString> {
        QFileDialog dialogo(this);
        configuraDialogoBackup(dialogo, inicial);
        if (dialogo.exec() != QDialog::Accepted || dialogo.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return dialogo.selectedFiles().first();
    };
    // quit is queued with a zero timeout on qApp. It therefore takes effect only when control
    // returns to an event loop, not inside the engine's call.
    aoPedirEncerramento = [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };

    motor_ = std::make_unique<AtualizadorBD>(contexto_, banco_, *this);
    // Hook set after the engine exists. The engine calls it when the backup step is reached, and
    // it runs the backup with this window as the output view.
    motor_->backupSeguranca = [this] { executaBackupSeguranca(); };
    mostra(motor_->tela());
}

TfrmAtualizadorBD::~TfrmAtualizadorBD() = default;

int TfrmAtualizadorBD::posicaoLogo(int larguraJanela, int larguraLogo) {
    // Worked example: a window 507 wide and a logo 100 wide give lround(507 - 128) = 379.
    return static_cast<int>(std::lround(larguraJanela - 1.28 * larguraLogo));
}

void TfrmAtualizadorBD::montaJanela() {
    setFixedSize(LarguraCliente, AlturaCliente);
    // Placeholder title; the first mostra replaces it whenever the engine's caption differs.
    setWindowTitle(QString::fromUtf8(Caption));

    // Side panel.
    imgLateral_ = new QLabel(this);
    imgLateral_->setObjectName(QStringLiteral("imgLateral"));
    // The side picture fills the left 130 pixels above the footer and is drawn at exactly that
    // size.
    imgLateral_->setGeometry(0, 0, LarguraLateral, AlturaPagina);
    imgLateral_->setPixmap(figuras::painelLateral(QSize(LarguraLateral, AlturaPagina)));

    // Footer.
    rodape_ = new QFrame(this);
    rodape_->setObjectName(QStringLiteral("pnlRodape"));
    // The footer spans the full width below the page area, from y = 301 down to the window's
    // bottom.
    rodape_->setGeometry(0, AlturaPagina, LarguraCliente, AlturaRodape);
    rodape_->setFrameShape(QFrame::StyledPanel);
    rodape_->setAutoFillBackground(true);
    lblTempoDecorrido_ = new QLabel(rodape_);
    lblTempoDecorrido_->setObjectName(QStringLiteral("lblTempoDecorrido"));
    lblTempoDecorrido_->setGeometry(8, 6, 260, 18);
    imgLogo_ = new QLabel(rodape_);
    imgLogo_->setObjectName(QStringLiteral("imgLogo"));
    const QPixmap logo = figuras::logo();
    imgLogo_->setPixmap(logo);
    imgLogo_->setGeometry(posicaoLogo(LarguraCliente, logo.width()), 4, logo.width(),
                          logo.height());

    Btn_Cancelar_ = new QPushButton(QStringLiteral("&Cancelar"), rodape_);
    Btn_Cancelar_->setObjectName(QStringLiteral("Btn_Cancelar"));
    Btn_Cancelar_->setIcon(figuras::cancelar());
    Btn_Cancelar_->setGeometry(8, 44, 100, 28);
    btn_voltar_ = new QPushButton(QStringLiteral("&Voltar"), rodape_);
    btn_voltar_->setObjectName(QStringLiteral("btn_voltar"));
    btn_voltar_->setIcon(figuras::voltar());
    btn_voltar_->setGeometry(288, 44, 100, 28);
    // Hidden at first; from the first mostra on, its visibility follows tela.btn_voltar.
    btn_voltar_->hide();
    Btn_Avancar_ = new QPushButton(QStringLiteral("Iniciar    "), rodape_);
    Btn_Avancar_->setObjectName(QStringLiteral("Btn_Avancar"));
    Btn_Avancar_->setIcon(figuras::avancar());
    // The picture stands right of the caption.
    Btn_Avancar_->setLayoutDirection(Qt::RightToLeft);
    Btn_Avancar_->setGeometry(396, 44, 103, 28);
    // Default button, so Enter triggers Avancar.
    Btn_Avancar_->setDefault(true);

    // The footer buttons hold no logic. Each only calls the engine, which publishes its new screen
    // back through mostra.
    connect(Btn_Cancelar_, &QPushButton::clicked, this, [this] { motor_->Cancelar(); });
    connect(btn_voltar_, &QPushButton::clicked, this, [this] { motor_->Voltar(); });
    connect(Btn_Avancar_, &QPushButton::clicked, this, [this] { motor_->Avancar(); });

    // The notebook.
    nb_ = new QStackedWidget(this);
    nb_->setObjectName(QStringLiteral("nb"));
    nb_->setGeometry(LarguraLateral, 0, LarguraPagina, AlturaPagina);
    // Each name's position is its page index. montaPagina casts the index to PaginaAtualizador,
    // and mostra selects the page by static_cast<int>(tela.pagina). Reordering this list would
    // therefore show and build the wrong pages.
    const QStringList paginas = {QStringLiteral("Geral"),
                                 QStringLiteral("Comando"),
                                 QStringLiteral("JaEstaAtualizando"),
                                 QStringLiteral("ConexoesAtivas"),
                                 QStringLiteral("Atualizando"),
                                 QStringLiteral("ScriptNaoEncontrado"),
                                 QStringLiteral("Lista_IP"),
                                 QStringLiteral("AtualizacaoCongelada"),
                                 QStringLiteral("NomeBackup"),
                                 QStringLiteral("Backup"),
                                 QStringLiteral("EdicaoINIConexao")};
    for (int i = 0; i < paginas.size(); ++i) {
        nb_->addWidget(montaPagina(i, paginas.at(i)));
    }
    nb_->setCurrentIndex(0);
}

QWidget* TfrmAtualizadorBD::montaPagina(int indice, const QString& nome) {
    // Pages are created without a parent; addWidget in montaJanela reparents them into nb_.
    auto* p = new QWidget;
    p->setObjectName(nome);
    switch (static_cast<PaginaAtualizador>(indice)) {
    case PaginaAtualizador::Geral: {
        titulo(p, QStringLiteral("Atenção"), QStringLiteral("lblTituloGeral"));
        rotulo(p, QStringLiteral("O Sistema detectou uma nova versão"), 56);
        rotulo(p, QStringLiteral("do Banco de Dados"), 74);
        rotulo(p, QStringLiteral("Clique em \"Iniciar\" para realizar a "), 104);
        rotulo(p, QStringLiteral("atualização."), 122);
        btn_congelarAtualizar_ = new QPushButton(QStringLiteral("&Congelar Atualização"), p);
        btn_congelarAtualizar_->setObjectName(QStringLiteral("btn_congelarAtualizar"));
        btn_congelarAtualizar_->setGeometry(Margem, 168, 170, 28);
        chkBackup_ = new QCheckBox(QStringLiteral("Manter uma cópia de segurança."), p);
        chkBackup_->setObjectName(QStringLiteral("chkBackup"));
        chkBackup_->setGeometry(Margem, 248, LarguraUtil, 22);
        connect(btn_congelarAtualizar_, &QPushButton::clicked, this,
                [this] { motor_->Congelar(); });
        // The engine hears of user toggles. mostra blocks this signal while syncing the box, so
        // rendering does not call back into the engine.
        connect(chkBackup_, &QCheckBox::toggled, this,
                [this](bool marcado) { motor_->setChkBackup(marcado); });
        break;
    }
    case PaginaAtualizador::Comando:
        edComando_ = new QPlainTextEdit(p);
        edComando_->setObjectName(QStringLiteral("edComando"));
        edComando_->setGeometry(0, 0, LarguraPagina, AlturaPagina);
        break;
    case PaginaAtualizador::JaEstaAtualizando:
        titulo(p, QStringLiteral("Atualização em andamento"), QStringLiteral("lblTituloJaEsta"));
        // Empty here; mostra fills it from tela.lblDispalyProcesso.
        lblDispalyProcesso_ = rotulo(p, QString(), 52, 40, QStringLiteral("lblDispalyProcesso"));
        rotulo(p, QStringLiteral("Já existe uma atualização de Banco "), 110);
        rotulo(p, QStringLiteral("de Dados em andamento."), 128);
        rotulo(p, QStringLiteral("Aguarde um momento, por favor."), 164);
        break;
    case PaginaAtualizador::Atualizando: {
        // Only the initial title text is set here; mostra then sets it from tela.lblNomeBD.
        lblNomeBD_ =
            titulo(p, QStringLiteral("Atualizando Banco de Dados"), QStringLiteral("lblNomeBD"));
        pb_ = new QProgressBar(p);
        pb_->setObjectName(QStringLiteral("pb"));
        pb_->setRange(0, 100);
        pb_->setValue(0);
        pb_->setGeometry(Margem, 48, LarguraUtil, 20);
        btn_Detalhes_ = new QPushButton(QStringLiteral("Motrar &Detalhes"), p);
        btn_Detalhes_->setObjectName(QStringLiteral("btn_Detalhes"));
        btn_Detalhes_->setGeometry(Margem, 74, 130, 26);
        // Two inner pages: index 0 is the script list and index 1 is the detail text. mostra picks
        // between them by tela.paginaSaida. Height: 301 - 106 - 8 = 187.
        nbOutPut_ = new QStackedWidget(p);
        nbOutPut_->setObjectName(QStringLiteral("nbOutPut"));
        nbOutPut_->setGeometry(Margem, 106, LarguraUtil, AlturaPagina - 106 - 8);
        auto* padrao = new QWidget;
        padrao->setObjectName(QStringLiteral("Default"));
        lvScripts_ = new QTreeWidget(padrao);
        lvScripts_->setObjectName(QStringLiteral("lvScripts"));
        lvScripts_->setColumnCount(1);
        lvScripts_->setHeaderLabels({QStringLiteral("Script")});
        lvScripts_->setRootIsDecorated(false);
        // nbOutPut_'s geometry is already set, so the list takes its 187-pixel height.
        lvScripts_->setGeometry(0, 0, LarguraUtil, nbOutPut_->height());
        auto* detalhes = new QWidget;
        detalhes->setObjectName(QStringLiteral("Detalhes"));
        mOutPut_ = new QPlainTextEdit(detalhes);
        mOutPut_->setObjectName(QStringLiteral("mOutPut"));
        mOutPut_->setReadOnly(true);
        // No wrap, so long output lines scroll horizontally; linhaDetalhes resets that scroll
        // after each line.
        mOutPut_->setLineWrapMode(QPlainTextEdit::NoWrap);
        mOutPut_->setGeometry(0, 0, LarguraUtil, nbOutPut_->height());
        nbOutPut_->addWidget(padrao);
        nbOutPut_->addWidget(detalhes);
        connect(btn_Detalhes_, &QPushButton::clicked, this, [this] { motor_->Detalhes(); });
        break;
    }
    case PaginaAtualizador::ScriptNaoEncontrado:
        titulo(p, QStringLiteral("Atenção"), QStringLiteral("lblTituloScript"));
        memoAtencao_ = new QPlainTextEdit(p);
        memoAtencao_->setObjectName(QStringLiteral("memoAtencao"));
        memoAtencao_->setReadOnly(true);
        memoAtencao_->setGeometry(Margem, 48, LarguraUtil, AlturaPagina - 48 - 12);
        break;
    case PaginaAtualizador::AtualizacaoCongelada: {
        titulo(p, QStringLiteral("Atualização Congelada"), QStringLiteral("lblTituloCongelada"));
        // The full TextoCongelada text, wrapped in a 180-pixel-high area starting at y = 48.
        auto* texto = rotulo(p, TextoCongelada, 48, 180, QStringLiteral("lblTextoCongelada"));
        texto->setWordWrap(true);
        texto->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        Btn_Habilitar_ = new QPushButton(QStringLiteral("&Habilitar"), p);
        Btn_Habilitar_->setObjectName(QStringLiteral("Btn_Habilitar"));
        Btn_Habilitar_->setGeometry(Margem, 240, 110, 28);
        connect(Btn_Habilitar_, &QPushButton::clicked, this, [this] { motor_->Habilitar(); });
        break;
    }
    case PaginaAtualizador::NomeBackup:
        titulo(p, QStringLiteral("Backup"), QStringLiteral("lblTituloNomeBackup"));
        rotulo(p, QStringLiteral("Escolha o local para a cópia de segurança"), 60);
        edtBackup_ = new QLineEdit(p);
        edtBackup_->setObjectName(QStringLiteral("edtBackup"));
        // The edit is 345 - 34 = 311 wide and the "..." button starts at 16 + 345 - 30 = 331,
        // which leaves a 4-pixel gap.
        edtBackup_->setGeometry(Margem, 84, LarguraUtil - 34, 26);
        btnx_carregar_contabil_ = new QToolButton(p);
        btnx_carregar_contabil_->setObjectName(QStringLiteral("btnx_carregar_contabil"));
        btnx_carregar_contabil_->setText(QStringLiteral("..."));
        btnx_carregar_contabil_->setGeometry(Margem + LarguraUtil - 30, 84, 30, 26);
        // textEdited fires only for typing, not for setText. So the values set by mostra and
        // escolheArquivo do not come back here, and escolheArquivo informs the engine itself.
        connect(edtBackup_, &QLineEdit::textEdited, this,
                [this](const QString& texto) { motor_->setEdtBackup(texto); });
        connect(btnx_carregar_contabil_, &QToolButton::clicked, this,
                &TfrmAtualizadorBD::escolheArquivo);
        break;
    case PaginaAtualizador::Backup:
        titulo(p, QStringLiteral("Realizando backup"), QStringLiteral("lblTituloBackup"));
        lblNomeArquivo_ = rotulo(p, QString(), 44, 18, QStringLiteral("lblNomeArquivo"));
        edtOutPut_ = new QTextEdit(p);
        edtOutPut_->setObjectName(QStringLiteral("edtOutPut"));
        edtOutPut_->setReadOnly(true);
        edtOutPut_->setAcceptRichText(false);
        edtOutPut_->setLineWrapMode(QTextEdit::NoWrap);
        edtOutPut_->setGeometry(Margem, 68, LarguraUtil, AlturaPagina - 68 - 8);
        break;
    case PaginaAtualizador::EdicaoINIConexao:
        titulo(p, QStringLiteral("Conexão com o Servidor"), QStringLiteral("lblTituloINI"));
        lblMsgINI_ = rotulo(p, QString(), 44, 64, QStringLiteral("lblMsgINI"));
        lblMsgINI_->setWordWrap(true);
        lblMsgINI_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        mIniConexao_ = new QPlainTextEdit(p);
        mIniConexao_->setObjectName(QStringLiteral("mIniConexao"));
        mIniConexao_->setGeometry(Margem, 112, LarguraUtil, AlturaPagina - 112 - 8);
        // textChanged also fires when mostra sets the text, so the engine receives back what it
        // published. defineTexto limits this to actual changes.
        connect(mIniConexao_, &QPlainTextEdit::textChanged, this,
                [this] { motor_->setMemoIniConexao(mIniConexao_->toPlainText()); });
        break;
    // These two pages get no controls.
    case PaginaAtualizador::ConexoesAtivas:
    case PaginaAtualizador::Lista_IP:
        break;
    }
    return p;
}

// ---- Rendering the engine's screen ----------------------------------------------------------

void TfrmAtualizadorBD::mostra(const TelaAtualizador& tela) {
    // Each call copies every field of the engine's screen onto the controls, whatever page is
    // current. Every control of every page must therefore exist, and fields of hidden pages are
    // kept up to date.
    if (windowTitle() != tela.caption) {
        setWindowTitle(tela.caption);
    }
    nb_->setCurrentIndex(static_cast<int>(tela.pagina));
    defineBotao(Btn_Cancelar_, tela.Btn_Cancelar);
    defineBotao(btn_voltar_, tela.btn_voltar);
    defineBotao(Btn_Avancar_, tela.Btn_Avancar);
    // imagemAvancarEsquerda true puts the arrow left of the caption. Otherwise right-to-left
    // direction puts it on the right, as in montaJanela.
    Btn_Avancar_->setLayoutDirection(tela.imagemAvancarEsquerda ? Qt::LeftToRight
                                                                : Qt::RightToLeft);
    defineTexto(lblDispalyProcesso_, tela.lblDispalyProcesso);
    defineTexto(lblMsgINI_, tela.lblMsgINI);
    defineTexto(mIniConexao_, tela.mIniConexao);
    defineTexto(lblNomeBD_, tela.lblNomeBD);
    defineTexto(memoAtencao_, tela.memoAtencao);
    if (btn_Detalhes_->text() != tela.btn_Detalhes) {
        btn_Detalhes_->setText(tela.btn_Detalhes);
    }
    // Any paginaSaida other than exactly "Detalhes" shows the script list.
    nbOutPut_->setCurrentIndex(tela.paginaSaida == QLatin1String("Detalhes") ? 1 : 0);
    if (chkBackup_->isChecked() != tela.chkBackup) {
        // Blocking the signal stops toggled from reaching setChkBackup while the engine's own
        // value is being rendered.
        const QSignalBlocker bloqueio(chkBackup_);
        chkBackup_->setChecked(tela.chkBackup);
    }
    defineTexto(edtBackup_, tela.edtBackup);
    defineTexto(lblNomeArquivo_, tela.lblNomeArquivo);
    // The bar's range is 0 to 100, as set in montaPagina.
    pb_->setValue(tela.pb);
    defineTexto(lblTempoDecorrido_, tela.lblTempoDecorrido);
}

int TfrmAtualizadorBD::adicionaScript(const QString& nome) {
    // Appended at the end with the pending picture and scrolled into view. The returned row, for
    // example 2 for the third script, is what marcaScript later takes.
    auto* item = new QTreeWidgetItem(lvScripts_, QStringList{nome});
    item->setIcon(0, figuras::scriptPendente());
    lvScripts_->scrollToItem(item);
    return lvScripts_->indexOfTopLevelItem(item);
}

void TfrmAtualizadorBD::marcaScript(int linha) {
    // A row with no item, such as -1 or one past the end, gets a null item and nothing changes. A
    // marked row carries 1 under Qt::UserRole.
    if (QTreeWidgetItem* item = lvScripts_->topLevelItem(linha)) {
        item->setIcon(0, figuras::scriptConcluido());
        item->setData(0, Qt::UserRole, 1);
    }
}

void TfrmAtualizadorBD::fecha() {
    // Set before hiding, so a later close event is accepted without asking the engine again.
    fechando_ = true;
    hide();
}

void TfrmAtualizadorBD::progresso(int posicao) {
    // Updates the bar directly. The next mostra sets it again from tela.pb, and the same holds for
    // the elapsed-time label.
    pb_->setValue(posicao);
}

void TfrmAtualizadorBD::tempoDecorrido(const QString& texto) {
    lblTempoDecorrido_->setText(texto);
}

void TfrmAtualizadorBD::linhaDetalhes(const QString& linha) {
    mOutPut_->appendPlainText(linha);
    // Appending scrolls to the end of a long line; the start of the lines stays in view.
    mOutPut_->horizontalScrollBar()->setValue(0);
}

void TfrmAtualizadorBD::processaEventos() {
    // Runs pending paints and input during the engine's long work. Clicks queued meanwhile reach
    // the engine's slots from inside this call.
    QCoreApplication::processEvents();
}

bool TfrmAtualizadorBD::telaErroAtualizacao(const QString& memoText) {
    // The dialog is sized from the wizard's current size and parented to it; the answer is
    // whatever pergunta returns.
    TelaErroAtualizacao tela(size(), memoText, this);
    return tela.pergunta();
}

void TfrmAtualizadorBD::abreEditor(const QString& path) {
    // Opens the file with the desktop's associated program. A failure is only written to the
    // program log, and the caller is not told.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        GravaLog(QStringLiteral("Atualizador"),
                 QStringLiteral("Não foi possível abrir o editor com ") + path);
    }
}

void TfrmAtualizadorBD::mensagemSimples(const QString& texto) {
    // Titled with the application's display name, not the wizard's caption.
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(), texto);
}

void TfrmAtualizadorBD::pedeEncerramento() {
    // Does nothing when aoPedirEncerramento has been emptied.
    if (aoPedirEncerramento) {
        aoPedirEncerramento();
    }
}

// ---- Window events ----------------------------------------------------------------------------

void TfrmAtualizadorBD::closeEvent(QCloseEvent* evento) {
    // A close the engine did not start, such as the title-bar box, is passed to the engine's
    // Fecha. The check below runs again afterwards because Fecha may close at once.
    if (!fechando_ && !motor_->fechada()) {
        // The close box: the engine decides (during a long action it closes afterwards).
        motor_->Fecha();
    }
    // The close is accepted only if fecha() ran or the engine now reports itself closed. Otherwise
    // the window stays open and the engine finishes the close later.
    if (fechando_ || motor_->fechada()) {
        evento->accept();
    } else {
        evento->ignore();
    }
}

void TfrmAtualizadorBD::resizeEvent(QResizeEvent* evento) {
    QWidget::resizeEvent(evento);
    // imgLogo_ is created in montaJanela only after setFixedSize, so the check covers any resize
    // seen before the footer exists.
    if (imgLogo_ != nullptr) {
        imgLogo_->move(posicaoLogo(width(), imgLogo_->width()), imgLogo_->y());
    }
}

bool TfrmAtualizadorBD::executa() {
    // Centres the window on the primary screen's available area. With no screen it stays where it
    // is.
    if (const QScreen* tela = QGuiApplication::primaryScreen()) {
        QRect area(QPoint(), size());
        area.moveCenter(tela->availableGeometry().center());
        move(area.topLeft());
    }
    show();
    // Blocks in the engine's modal run until the window closes, and returns the engine's result.
    return motor_->executaModal();
}

// ---- The backup file chooser ---------------------------------------------------------------

void TfrmAtualizadorBD::configuraDialogoBackup(QFileDialog& dialogo, const QString& arquivo) {
    dialogo.setWindowTitle(QString::fromUtf8(TituloDialogoBackup));
    // Save mode with AnyFile, so a file that does not exist yet can be named. The filter constant
    // splits on ";;" into two filters. "fbk" is appended when the user types no suffix.
    dialogo.setAcceptMode(QFileDialog::AcceptSave);
    dialogo.setFileMode(QFileDialog::AnyFile);
    dialogo.setNameFilters(QString::fromUtf8(FiltroDialogoBackup).split(QStringLiteral(";;")));
    dialogo.setDefaultSuffix(QStringLiteral("fbk"));
    // A blank or whitespace-only name preselects nothing.
    if (!arquivo.trimmed().isEmpty()) {
        dialogo.selectFile(arquivo);
    }
}

void TfrmAtualizadorBD::escolheArquivo() {
    // With no chooser set the button does nothing. The chooser starts from the edit's current
    // text.
    if (!escolheArquivoBackup) {
        return;
    }
    const std::optional<QString> escolhido = escolheArquivoBackup(edtBackup_->text());
    if (escolhido) {
        // setText does not emit textEdited, so the engine is told explicitly.
        edtBackup_->setText(*escolhido);
        motor_->setEdtBackup(*escolhido);
    }
}

// ---- The safety backup on the "Backup" page -------------------------------------------------

void TfrmAtualizadorBD::executaBackupSeguranca() {
    // Without settings, the utilities folder and the password are empty strings. The backup also
    // gets a download callback, a message callback and this window as its output view.
    const AgentSettings* settings = contexto_.settings;
    const QString pasta =
        settings != nullptr ? PastaUtilitarios(settings->programFiles) : QString();
    const QString senha = settings != nullptr ? settings->senhaBancos : QString();
    BackupSeguranca backup(
        pasta, senha,
        [this](const QString& servidor, const QString& local) {
            // Downloads report failure when no downloader is set or when it throws a
            // std::exception; the exception's text is logged.
            if (contexto_.download == nullptr) {
                return false;
            }
            try {
                return contexto_.download->fb_File(servidor, local, false);
            } catch (const std::exception& e) {
                GravaLog(QStringLiteral("Backup de segurança"), QString::fromUtf8(e.what()));
                return false;
            }
        },
        [this](const QString& titulo, const QString& mensagem, Avisos::Icone tipo,
               const QString& extra) {
            // Messages are dropped when there is no client to show them.
            if (contexto_.cliente != nullptr) {
                contexto_.cliente->ShowMsg(titulo, mensagem, tipo, extra);
            }
        },
        *this);
    // The source is the open connection's database location, or empty without a connection. The
    // target is the path in the engine's screen.
    const QString banco = banco_ != nullptr ? banco_->params().location : QString();
    // Cleared before the run; fimBackup sets it back to true when the backup view finishes.
    motor_->estado().FinalizaOutPut = false;
    backup.Executa(banco, motor_->tela().edtBackup);
}

void TfrmAtualizadorBD::inicioBackup(const QString& alvoDigitado) {
    // All three footer buttons are disabled in the engine's screen, not on the widgets, so publish
    // renders them disabled and later renders cannot re-enable them mid-backup.
    TelaAtualizador& tela = motor_->tela();
    tela.lblNomeArquivo = alvoDigitado;
    tela.Btn_Cancelar.habilitado = false;
    tela.btn_voltar.habilitado = false;
    tela.Btn_Avancar.habilitado = false;
    edtOutPut_->clear();
    edtOutPut_->setCurrentCharFormat(QTextCharFormat());
    // Clearing leaves one empty block; saidaVazia_ makes the first line go into it rather than
    // after it.
    saidaVazia_ = true;
    motor_->mostraPagina(PaginaAtualizador::Backup);
    motor_->publica();
    // Lets the "Backup" page paint before the backup's work starts.
    QCoreApplication::processEvents();
}

void TfrmAtualizadorBD::saidaLinhas(const QStringList& linhas) {
    QTextCursor cursor(edtOutPut_->document());
    cursor.movePosition(QTextCursor::End);
    // Uses the view's current format, which saidaResumo switches to a highlight for its one line.
    const QTextCharFormat formato = edtOutPut_->currentCharFormat();
    for (const QString& linha : linhas) {
        // The first line goes into the empty first block of a cleared view.
        if (!saidaVazia_) {
            cursor.insertBlock();
        }
        saidaVazia_ = false;
        cursor.insertText(linha, formato);
    }
    // Keeps the newest line in view and repaints at once while the backup is still running.
    edtOutPut_->verticalScrollBar()->setValue(edtOutPut_->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
}

void TfrmAtualizadorBD::saidaResumo(bool sucesso, const QString& texto) {
    const QTextCharFormat anterior = edtOutPut_->currentCharFormat();
    QTextCharFormat destaque = anterior;
    destaque.setFontWeight(QFont::Bold);
    // Success shows in bold blue and failure in bold red; the previous format is restored
    // afterwards, so later lines are plain.
    destaque.setForeground(sucesso ? QColor(0x00, 0x00, 0xff) : QColor(0xff, 0x00, 0x00));
    edtOutPut_->setCurrentCharFormat(destaque);
    saidaLinhas({texto});
    edtOutPut_->setCurrentCharFormat(anterior);
}

void TfrmAtualizadorBD::fimBackup() {
    // Marks the output finished and re-enables all three footer buttons, whatever state they had
    // before inicioBackup. The new screen is then published.
    motor_->estado().FinalizaOutPut = true;
    TelaAtualizador& tela = motor_->tela();
    tela.Btn_Cancelar.habilitado = true;
    tela.btn_voltar.habilitado = true;
    tela.Btn_Avancar.habilitado = true;
    motor_->publica();
}

} // namespace backupov
