/*
 * Builds and drives the run window: the constructor lays out a fixed-width side panel (upload
 * strip over a picture) beside the read-only log and the hide button, with the strip and its bar
 * hidden. The owner feeds it through setTitulo, adicionaLinha and the envio calls. envioInicia and
 * envioProgresso store the byte counts in posicaoBytes_ and maximoBytes_, and aplicaBarra maps
 * them onto the bar. Each show asked for by code runs FormShow, which measures the window's screen
 * and places it through the pure helpers barraTarefas and posicao, so those two can be checked
 * without a screen.
 */
#include "ui/RunWindow.h"

#include "ui/WindowPictures.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace backupov::janelas {

// CustomizeWindowHint keeps only the hints listed after it: a title, a minimize and a help button,
// and no close or maximize button.
JanelaAndamento::JanelaAndamento(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowContextHelpButtonHint) {
    setObjectName(QStringLiteral("Frm_Progress"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(Caption));
    resize(LarguraCliente, AlturaCliente);
    setCursor(Qt::WaitCursor);

    Panel1_ = new QFrame(this);
    Panel1_->setObjectName(QStringLiteral("Panel1"));
    Panel1_->setFixedWidth(LarguraPainel);
    Panel1_->setFrameShape(QFrame::NoFrame);
    Panel1_->setAutoFillBackground(true);
    QPalette paleta = Panel1_->palette();
    paleta.setColor(QPalette::Window, QColor(CorPainel));
    Panel1_->setPalette(paleta);
    Panel1_->setCursor(Qt::WaitCursor);

    Panel2_ = new QFrame(Panel1_);
    Panel2_->setObjectName(QStringLiteral("Panel2"));
    Panel2_->setFixedHeight(AlturaPainelEnvio);
    Panel2_->setFrameShape(QFrame::NoFrame);
    Panel2_->setCursor(Qt::WaitCursor);
    // The upload strip stays hidden until envioInicia; until then the picture takes the panel's
    // whole height.
    Panel2_->hide();

    LbStatus_ = new QLabel(Panel2_);
    LbStatus_->setObjectName(QStringLiteral("LbStatus"));
    QPalette paletaStatus = LbStatus_->palette();
    paletaStatus.setColor(QPalette::WindowText, QColor(CorStatus));
    LbStatus_->setPalette(paletaStatus);
    QFont pequena = LbStatus_->font();
    pequena.setPointSize(7);
    LbStatus_->setFont(pequena);

    ProgressBar1_ = new QProgressBar(Panel2_);
    ProgressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1_->setFixedHeight(AlturaBarra);
    ProgressBar1_->setTextVisible(false);
    ProgressBar1_->setRange(0, 1);
    ProgressBar1_->setValue(0);
    ProgressBar1_->hide();

    auto* envio = new QVBoxLayout(Panel2_);
    envio->setContentsMargins(0, 0, 0, 0);
    envio->setSpacing(0);
    envio->addWidget(LbStatus_);
    envio->addStretch(1);
    envio->addWidget(ProgressBar1_);

    Image1_ = new QLabel(Panel1_);
    Image1_->setObjectName(QStringLiteral("Image1"));
    Image1_->setScaledContents(true);
    // The picture fills what the upload strip leaves; its own size must not make the
    // window grow when the strip appears (the window would then reach below the screen).
    Image1_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    Image1_->setPixmap(figuras::envioBackup(QSize(LarguraPainel, AlturaCliente)));
    Image1_->setCursor(Qt::WaitCursor);

    auto* painel = new QVBoxLayout(Panel1_);
    painel->setContentsMargins(0, 0, 0, 0);
    painel->setSpacing(0);
    painel->addWidget(Panel2_);
    // Stretch 1 gives the picture every pixel the strip does not take.
    painel->addWidget(Image1_, 1);

    Mmo_Backup_ = new QPlainTextEdit(this);
    Mmo_Backup_->setObjectName(QStringLiteral("Mmo_Backup"));
    Mmo_Backup_->setReadOnly(true);
    Mmo_Backup_->setLineWrapMode(QPlainTextEdit::NoWrap);
    Mmo_Backup_->setCursor(Qt::WaitCursor);
    // The text edit's viewport carries its own text cursor, so setting the wait cursor on the edit
    // alone would not reach the text area.
    Mmo_Backup_->viewport()->setCursor(Qt::WaitCursor);

    Button1_ = new QPushButton(QString::fromUtf8(CaptionBotao), this);
    Button1_->setObjectName(QStringLiteral("Button1"));
    Button1_->setFixedSize(LarguraBotao, AlturaBotao);
    Button1_->setToolTip(QString::fromUtf8(DicaBotao));
    // The button alone shows the arrow, the one control the operator can use while the run goes
    // on.
    Button1_->setCursor(Qt::ArrowCursor);
    connect(Button1_, &QPushButton::clicked, this, &JanelaAndamento::Button1Click);

    auto* direita = new QVBoxLayout;
    direita->setContentsMargins(0, 0, 4, 4);
    direita->setSpacing(4);
    direita->addWidget(Mmo_Backup_, 1);
    direita->addWidget(Button1_, 0, Qt::AlignRight);

    auto* janela = new QHBoxLayout(this);
    janela->setContentsMargins(0, 0, 0, 0);
    janela->setSpacing(0);
    janela->addWidget(Panel1_);
    // Only the log column stretches; the side panel keeps its fixed width when the window is
    // resized.
    janela->addLayout(direita, 1);
}

JanelaAndamento::~JanelaAndamento() = default;

void JanelaAndamento::setTitulo(const QString& titulo) {
    setWindowTitle(titulo);
    // repaint redraws the window's contents at once rather than at the next pass of the event
    // loop.
    repaint();
}

void JanelaAndamento::adicionaLinha(const QString& linha) {
    // A line may carry a CR of its own (an error text below its heading): shown as a
    // line break, not as a control character.
    QString texto = linha;
    // CRLF is replaced first: replacing lone CRs first would turn each CRLF into two line breaks.
    texto.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    texto.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Mmo_Backup_->appendPlainText(texto);
}

QStringList JanelaAndamento::linhas() const {
    // An empty log gives an empty list, because splitting an empty text would give one empty
    // string.
    if (Mmo_Backup_->document()->isEmpty()) {
        return {};
    }
    return Mmo_Backup_->toPlainText().split(QLatin1Char('\n'));
}

void JanelaAndamento::envioInicia() {
    Panel2_->show();
    ProgressBar1_->show();
    // The counts are reset so the figures of an earlier upload in the same window never show on
    // the bar.
    posicaoBytes_ = 0;
    maximoBytes_ = 0;
    aplicaBarra();
}

void JanelaAndamento::envioProgresso(const QString& status, qint64 posicao, qint64 maximo) {
    if (!status.isEmpty()) {
        LbStatus_->setText(status);
    }
    posicaoBytes_ = posicao;
    maximoBytes_ = maximo;
    aplicaBarra();
}

void JanelaAndamento::aplicaBarra() {
    if (maximoBytes_ <= 0) {
        // No size told: an empty bar (a range of 0..0 would show a busy indicator).
        ProgressBar1_->setRange(0, 1);
        ProgressBar1_->setValue(0);
        return;
    }
    // The bar holds ints: larger counts are shifted down together, which keeps their
    // proportion to within one part in 2^30.
    int deslocamento = 0;
    // Example: a maximum of 5,000,000,000 is still above 2,147,483,647 after a shift of 1 (2.5e9)
    // and fits after a shift of 2 (1.25e9); a position of 2,500,000,000 then gives 625,000,000 of
    // 1,250,000,000, half the bar.
    while ((maximoBytes_ >> deslocamento) > std::numeric_limits<int>::max()) {
        ++deslocamento;
    }
    // A position below 0 or beyond the maximum is pinned to the bar's ends.
    const qint64 posicao = std::clamp<qint64>(posicaoBytes_, 0, maximoBytes_);
    ProgressBar1_->setRange(0, static_cast<int>(maximoBytes_ >> deslocamento));
    ProgressBar1_->setValue(static_cast<int>(posicao >> deslocamento));
}

void JanelaAndamento::mostra() {
    show();
    // showNormal restores a minimized window; raise and activateWindow bring it in front of the
    // others and give it focus.
    showNormal();
    raise();
    activateWindow();
}

void JanelaAndamento::oculta() {
    hide();
}

void JanelaAndamento::Button1Click() {
    // Only the window hides; the run is left alone, and the owner learns of it through escondida.
    hide();
    Q_EMIT escondida();
}

QRect JanelaAndamento::barraTarefas(const QRect& tela, const QRect& areaLivre) {
    // The edges are checked in the order bottom, top, left, right, and the first one the free area
    // leaves uncovered wins. Example: a screen of 0,0 1920x1080 with a free area of 0,0 1920x1040
    // gives the strip 0,1040 1920x40.
    if (areaLivre.bottom() < tela.bottom()) {
        return QRect(tela.left(), areaLivre.bottom() + 1, tela.width(),
                     tela.bottom() - areaLivre.bottom());
    }
    if (areaLivre.top() > tela.top()) {
        return QRect(tela.left(), tela.top(), tela.width(), areaLivre.top() - tela.top());
    }
    if (areaLivre.left() > tela.left()) {
        return QRect(tela.left(), tela.top(), areaLivre.left() - tela.left(), tela.height());
    }
    if (areaLivre.right() < tela.right()) {
        return QRect(areaLivre.right() + 1, tela.top(), tela.right() - areaLivre.right(),
                     tela.height());
    }
    // When no edge is uncovered, the result is a zero-height rectangle just below the screen, and
    // its height gives posicao a gap of 0.
    return QRect(tela.left(), tela.bottom() + 1, tela.width(), 0);
}

QPoint JanelaAndamento::posicao(const QSize& janela, const QRect& tela, const QRect& barra,
                                const QRect& areaLivre) {
    // Example with that 40-pixel taskbar and a 500x180 frame: the gap is 68 (40 x 1.7), the top is
    // 1080-180-68 = 832 and the left is 1920-500-40 = 1380. Both stay within the free area (at
    // most 1420 and 860), so the window goes to 1380,832.
    const int intervalo = barra.top() == -2 ? 30 : static_cast<int>(barra.height() * 1.7);
    int topo = tela.top() + tela.height() - janela.height() - intervalo;
    int esquerda =
        tela.left() + tela.width() - janela.width() - static_cast<int>(janela.width() * 0.08);
    // The far edge of the free area is applied first and its near edge last, so a window larger
    // than the free area lines up with the free area's left or top.
    esquerda = std::max(areaLivre.left(),
                        std::min(esquerda, areaLivre.left() + areaLivre.width() - janela.width()));
    topo = std::max(areaLivre.top(),
                    std::min(topo, areaLivre.top() + areaLivre.height() - janela.height()));
    return QPoint(esquerda, topo);
}

void JanelaAndamento::FormShow() {
    const QScreen* s = screen();
    if (s == nullptr) {
        return;
    }
    const QRect tela = s->geometry();
    const QRect livre = s->availableGeometry();
    // frameGeometry includes the title bar and borders, so the whole window, not only its client
    // area, is kept within the free area.
    move(posicao(frameGeometry().size(), tela, barraTarefas(tela, livre), livre));
}

void JanelaAndamento::showEvent(QShowEvent* evento) {
    // Spontaneous show events come from the window system, such as a restore from minimized. Only
    // shows asked for by code put the window back in the corner, so a place the operator chose
    // survives a restore.
    if (!evento->spontaneous()) {
        FormShow();
    }
    QWidget::showEvent(evento);
}

} // namespace backupov::janelas
