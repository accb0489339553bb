/*
 * Builds a modal restore dialog: fields for server, backup source and destination, browse dialogs,
 * a read-only log memo and a footer with a hidden progress strip beside "&Fechar".
 * Btn_RestaurarClick checks the request with RestauraBanco::Verifica, then runs
 * RestauraBanco::Restaura on the GUI thread, feeding lines to the memo and pumping events through
 * the Saida callbacks. The restaurando_ flag blocks a second restore and reject, and keeps
 * showEvent off the bar. A file-scope pointer to the live dialog lets MostraErroGlobal show errors
 * through it.
 */
#include "ui/RestoreWindow.h"

#include "ui/WindowPictures.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace backupov::janelas {

namespace {

// The window that exists, if any: the application's error handler shows through it.
TFrm_Restoure* aberta = nullptr;

constexpr int Largura = 560;
constexpr int AlturaBanner = 60;

} // namespace

const QString TFrm_Restoure::Titulo = QStringLiteral("Utilitário de Restoure");
const QString TFrm_Restoure::TextoProgresso =
    QStringLiteral("Restaurando banco....................:");
const QString TFrm_Restoure::FiltroOrigem =
    QStringLiteral("Backup do Firebird(*.fbk);;Todos os arquivos(*.*)");
const QString TFrm_Restoure::FiltroDestino =
    QStringLiteral("Firebird(*.fdb);;Interbase(*.gdb);;Todos os arquivos(*.*)");

TFrm_Restoure::TFrm_Restoure(int porta, QString senha, QWidget* pai)
    : QDialog(pai), senha_(std::move(senha)), nomeDestino_(QStringLiteral("DADOS.Fdb")) {
    setObjectName(QStringLiteral("Frm_Restoure"));
    setWindowTitle(Titulo);
    // A title but no buttons on it: "&Fechar" is the way out.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setModal(true);

    auto* banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("Img_Banner"));
    banner->setPixmap(figuras::bannerDownload(QSize(Largura, AlturaBanner)));
    banner->setFixedHeight(AlturaBanner);

    PageControl1_ = new QTabWidget(this);
    PageControl1_->setObjectName(QStringLiteral("PageControl1"));
    auto* pagina = new QWidget;
    pagina->setObjectName(QStringLiteral("Tab_Restoure"));
    PageControl1_->addTab(pagina, QStringLiteral("Restoure"));

    auto* grade = new QGridLayout(pagina);
    // Each row puts a label in column 0 and its edit in column 1, leaving column 2 for the browse
    // buttons; nome becomes the edit's object name.
    const auto linhaCampo = [&](int linha, const char* rotulo, const char* nome) {
        auto* l = new QLabel(QString::fromUtf8(rotulo), pagina);
        auto* e = new QLineEdit(pagina);
        e->setObjectName(QString::fromLatin1(nome));
        l->setBuddy(e);
        grade->addWidget(l, linha, 0);
        grade->addWidget(e, linha, 1);
        return e;
    };
    Edt_Servidor_ = linhaCampo(0, "Servidor.............:", "Edt_Servidor");
    Edt_Servidor_->setText(RestauraBanco::ServidorPadrao(porta));
    Edt_Origem_ = linhaCampo(1, "Arquivo Origem...:", "Edt_Origem");
    Edt_Destino_ = linhaCampo(2, "Arquivo Destino..:", "Edt_Destino");
    auto* btnOrigem = new QPushButton(QStringLiteral("..."), pagina);
    btnOrigem->setObjectName(QStringLiteral("Btn_Origem"));
    // No button is auto-default, so Enter in an edit starts neither a browse nor a restore.
    btnOrigem->setAutoDefault(false);
    auto* btnDestino = new QPushButton(QStringLiteral("..."), pagina);
    btnDestino->setObjectName(QStringLiteral("Btn_Destino"));
    btnDestino->setAutoDefault(false);
    grade->addWidget(btnOrigem, 1, 2);
    grade->addWidget(btnDestino, 2, 2);
    Btn_Restaurar_ = new QPushButton(QStringLiteral("&Restaurar"), pagina);
    Btn_Restaurar_->setObjectName(QStringLiteral("Btn_Restaurar"));
    Btn_Restaurar_->setAutoDefault(false);
    grade->addWidget(Btn_Restaurar_, 3, 1, 1, 2, Qt::AlignRight);
    Memo1_ = new QPlainTextEdit(pagina);
    Memo1_->setObjectName(QStringLiteral("Memo1"));
    Memo1_->setReadOnly(true);
    Memo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1_->setMinimumHeight(220);
    // The memo spans all three columns; with wrapping off and both scroll bars always on, long
    // server lines stay whole.
    grade->addWidget(Memo1_, 4, 0, 1, 3);

    // The bottom bar: the progress strip (hidden while idle) left of "&Fechar".
    auto* barra = new QWidget(this);
    barra->setObjectName(QStringLiteral("Pnl_Rodape"));
    auto* linhaBarra = new QHBoxLayout(barra);
    linhaBarra->setContentsMargins(6, 0, 6, 6);
    Pnl_Progresso_ = new QWidget(barra);
    Pnl_Progresso_->setObjectName(QStringLiteral("Pnl_Progresso"));
    auto* linhaProgresso = new QHBoxLayout(Pnl_Progresso_);
    linhaProgresso->setContentsMargins(0, 0, 0, 0);
    Lbl_Progresso_ = new QLabel(TextoProgresso, Pnl_Progresso_);
    Lbl_Progresso_->setObjectName(QStringLiteral("Lbl_Progresso"));
    ProgressBar1_ = new QProgressBar(Pnl_Progresso_);
    ProgressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1_->setRange(0, 100);
    ProgressBar1_->setValue(0);
    linhaProgresso->addWidget(Lbl_Progresso_);
    linhaProgresso->addWidget(ProgressBar1_, 1);
    Btn_Fechar_ = new QPushButton(QStringLiteral("&Fechar"), barra);
    Btn_Fechar_->setObjectName(QStringLiteral("Btn_Fechar"));
    Btn_Fechar_->setAutoDefault(false);
    linhaBarra->addWidget(Pnl_Progresso_, 1);
    linhaBarra->addStretch();
    linhaBarra->addWidget(Btn_Fechar_);
    Pnl_Progresso_->setVisible(false);

    auto* coluna = new QVBoxLayout(this);
    coluna->setContentsMargins(0, 0, 0, 0);
    coluna->addWidget(banner);
    auto* corpo = new QVBoxLayout;
    corpo->setContentsMargins(6, 6, 6, 6);
    corpo->addWidget(PageControl1_);
    coluna->addLayout(corpo, 1);
    coluna->addWidget(barra);
    // Only the width is fixed; the height follows the layout, with the memo at least 220 high.
    setFixedWidth(Largura);

    connect(btnOrigem, &QPushButton::clicked, this, [this] { BtnOrigemClick(); });
    connect(btnDestino, &QPushButton::clicked, this, [this] { BtnDestinoClick(); });
    connect(Btn_Restaurar_, &QPushButton::clicked, this, [this] { Btn_RestaurarClick(); });
    connect(Btn_Fechar_, &QPushButton::clicked, this, [this] { close(); });

    // Registered last, once every control exists; a dialog built later takes the pointer over.
    aberta = this;
}

TFrm_Restoure::~TFrm_Restoure() {
    // Clearing only when this is the registered one keeps a newer dialog's registration when an
    // older one is destroyed.
    if (aberta == this) {
        aberta = nullptr;
    }
}

// False tells the caller nothing was shown; otherwise the text goes through mensagem, and so
// through caixa when that is set.
bool TFrm_Restoure::MostraErroGlobal(const QString& texto) {
    if (aberta == nullptr) {
        return false;
    }
    aberta->mensagem(QMessageBox::Critical, QStringLiteral("Error!"), texto);
    return true;
}

void TFrm_Restoure::showEvent(QShowEvent* evento) {
    QDialog::showEvent(evento);
    // Each show returns to the first tab; outside a restore the bar gets its 0..100 range back.
    PageControl1_->setCurrentIndex(0);
    if (!restaurando_) {
        ProgressBar1_->setRange(0, 100);
    }
    // Centred only on the first show, on the available area of its screen or the primary one;
    // later shows keep the current place.
    if (!centrada_) {
        centrada_ = true;
        const QScreen* tela = screen() ? screen() : QGuiApplication::primaryScreen();
        if (tela != nullptr) {
            QRect r = frameGeometry();
            r.moveCenter(tela->availableGeometry().center());
            move(r.topLeft());
        }
    }
}

void TFrm_Restoure::reject() {
    // A restore running on this thread needs the window until the server is done.
    if (!restaurando_) {
        QDialog::reject();
    }
}

void TFrm_Restoure::mensagem(QMessageBox::Icon icone, const QString& titulo, const QString& texto) {
    // A set caixa callable takes every message in place of the modal QMessageBox, including those
    // from MostraErroGlobal.
    if (caixa) {
        caixa(icone, titulo, texto);
        return;
    }
    QMessageBox box(icone, titulo, texto, QMessageBox::Ok, this);
    box.exec();
}

void TFrm_Restoure::BtnOrigemClick() {
    QFileDialog dialogo(this);
    dialogo.setObjectName(QStringLiteral("OpenDialog1"));
    // Qt's own dialog, accepting only existing files, with DADOS.FBK preselected; a cancel leaves
    // the field as it was.
    dialogo.setOption(QFileDialog::DontUseNativeDialog);
    dialogo.setAcceptMode(QFileDialog::AcceptOpen);
    dialogo.setFileMode(QFileDialog::ExistingFile);
    dialogo.setNameFilter(FiltroOrigem);
    dialogo.setDefaultSuffix(QStringLiteral("FBK"));
    dialogo.selectFile(QStringLiteral("DADOS.FBK"));
    if (dialogo.exec() == QDialog::Accepted && !dialogo.selectedFiles().isEmpty()) {
        Edt_Origem_->setText(QDir::toNativeSeparators(dialogo.selectedFiles().first()));
    }
}

void TFrm_Restoure::BtnDestinoClick() {
    QFileDialog dialogo(this);
    dialogo.setObjectName(QStringLiteral("SaveDialog1"));
    dialogo.setOption(QFileDialog::DontUseNativeDialog);
    dialogo.setAcceptMode(QFileDialog::AcceptSave);
    dialogo.setFileMode(QFileDialog::AnyFile);
    dialogo.setNameFilter(FiltroDestino);
    dialogo.setDefaultSuffix(QStringLiteral("fdb"));
    // The last confirmed name is preselected, starting from DADOS.Fdb.
    dialogo.selectFile(nomeDestino_);
    if (dialogo.exec() == QDialog::Accepted && !dialogo.selectedFiles().isEmpty()) {
        nomeDestino_ = QDir::toNativeSeparators(dialogo.selectedFiles().first());
    }
    // Whether or not the operator confirmed: a first cancel leaves "DADOS.Fdb".
    Edt_Destino_->setText(nomeDestino_);
}

void TFrm_Restoure::mostraProgresso(bool visivel) {
    Pnl_Progresso_->setVisible(visivel);
    if (visivel) {
        Lbl_Progresso_->setText(TextoProgresso);
        ProgressBar1_->setTextVisible(false);
        ProgressBar1_->setRange(0, 0); // the endless marquee
    } else {
        ProgressBar1_->setRange(0, 100);
        ProgressBar1_->setValue(0);
    }
}

void TFrm_Restoure::Btn_RestaurarClick() {
    // Events pumped during Restaura can deliver another click; the flag makes it a no-op.
    if (restaurando_) {
        return;
    }
    const PedidoRestauracao pedido{Edt_Servidor_->text(), Edt_Origem_->text(),
                                   Edt_Destino_->text()};
    // A refusal carries its message and the field at fault; Campo::Origem focuses Edt_Origem,
    // Servidor focuses Edt_Servidor, any other value Edt_Destino, and nothing starts.
    if (const auto recusa = RestauraBanco::Verifica(pedido)) {
        mensagem(QMessageBox::Warning, RestauraBanco::TituloAtencao, recusa->mensagem);
        QLineEdit* campo = recusa->campo == RestauraBanco::Campo::Servidor ? Edt_Servidor_
                           : recusa->campo == RestauraBanco::Campo::Origem ? Edt_Origem_
                                                                           : Edt_Destino_;
        campo->setFocus();
        return;
    }

    // Until Restaura returns, the flag blocks reject and repeat clicks, and both buttons are
    // disabled.
    restaurando_ = true;
    Btn_Restaurar_->setEnabled(false);
    Btn_Fechar_->setEnabled(false);
    mostraProgresso(true);
    RestauraBanco::Saida saida;
    // Restaura runs on this thread, so its lines reach the memo directly, and each
    // processaMensagens call lets up to 50 ms of events run, keeping the marquee moving and the
    // memo painted.
    saida.adicionaLinha = [this](const QString& linha) { Memo1_->appendPlainText(linha); };
    saida.processaMensagens = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); };
    RestauraBanco restauracao;
    const bool ok = restauracao.Restaura(pedido, senha_, saida);
    mostraProgresso(false);
    restaurando_ = false;
    Btn_Restaurar_->setEnabled(true);
    Btn_Fechar_->setEnabled(true);
    if (ok) {
        mensagem(QMessageBox::Information, RestauraBanco::TituloSucesso,
                 RestauraBanco::TextoSucesso);
        // The memo is cleared only after success; after a failure it keeps the server's lines.
        Memo1_->clear();
    } else {
        mensagem(QMessageBox::Critical, RestauraBanco::TituloErro, RestauraBanco::TextoFalha);
    }
}

} // namespace backupov::janelas
