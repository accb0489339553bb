/*
 * Drives a borderless download window from a ProgressoDownload: its signals feed the labels and
 * the gauge, and its visibility flag calls abre or fecha. abre fixes the height-0 origin at the
 * screen's lower right and starts a timer whose ticks in passo grow the window upward; fecha lets
 * the close through closeEvent, which turns the same timer to shrinking until passo hides the
 * window. estado_, altura_ and origem_ are shared by these steps, and every geometry change goes
 * through aplicaGeometria.
 */
#include "ui/DownloadWindow.h"

#include "appserver/DownloadArquivo.h"
#include "ui/RunWindow.h"
#include "ui/WindowPictures.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QScreen>
#include <algorithm>

namespace backupov::janelas {

JanelaDownload::JanelaDownload(ProgressoDownload& progresso, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint), progresso_(progresso) {
    setObjectName(QStringLiteral("frmGetFile"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(Largura);
    setAutoFillBackground(true);
    QPalette paleta = palette();
    paleta.setColor(QPalette::Window, Qt::white);
    setPalette(paleta);

    // The controls keep their places for the full height: a growing window uncovers
    // them from the top down.
    Img_Banner_ = new QLabel(this);
    Img_Banner_->setObjectName(QStringLiteral("Img_Banner"));
    Img_Banner_->setGeometry(0, 0, Largura, AlturaBanner);
    Img_Banner_->setPixmap(figuras::bannerDownload(QSize(Largura, AlturaBanner)));

    Lb_Titulo_ = new QLabel(QStringLiteral("Backup"), this);
    Lb_Titulo_->setObjectName(QStringLiteral("Lb_Titulo"));
    QFont titulo = Lb_Titulo_->font();
    titulo.setBold(true);
    titulo.setPointSize(15);
    Lb_Titulo_->setFont(titulo);
    Lb_Titulo_->setAlignment(Qt::AlignCenter);
    Lb_Titulo_->setGeometry(0, AlturaBanner + 8, Largura, 30);

    Lb_Arquivo_ = new QLabel(this);
    Lb_Arquivo_->setObjectName(QStringLiteral("Lb_Arquivo"));
    Lb_Arquivo_->setAlignment(Qt::AlignCenter);
    Lb_Arquivo_->setGeometry(0, AlturaBanner + 44, Largura, 18);

    Lb_Status_ = new QLabel(this);
    Lb_Status_->setObjectName(QStringLiteral("Lb_Status"));
    Lb_Status_->setAlignment(Qt::AlignCenter);
    Lb_Status_->setGeometry(0, AlturaBanner + 64, Largura, 18);

    Gauge_ = new QProgressBar(this);
    Gauge_->setObjectName(QStringLiteral("Gauge1"));
    Gauge_->setTextVisible(false);
    Gauge_->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; }"
                                         "QProgressBar::chunk { background-color: %2; }")
                              .arg(QColor(CorFundoGauge).name(), QColor(CorBarraGauge).name()));
    Gauge_->setGeometry((Largura - LarguraGauge) / 2, AlturaBanner + 94, LarguraGauge, AlturaGauge);

    passo_.setInterval(IntervaloPassoMs);
    connect(&passo_, &QTimer::timeout, this, &JanelaDownload::passo);

    // Both gauge signals go to aplicaGauge, which re-reads maximum and position together, so
    // either signal alone leaves a consistent bar.
    connect(&progresso_, &ProgressoDownload::arquivoMudou, Lb_Arquivo_, &QLabel::setText);
    connect(&progresso_, &ProgressoDownload::statusMudou, Lb_Status_, &QLabel::setText);
    connect(&progresso_, &ProgressoDownload::maximoMudou, this, &JanelaDownload::aplicaGauge);
    connect(&progresso_, &ProgressoDownload::posicaoMudou, this, &JanelaDownload::aplicaGauge);
    connect(&progresso_, &ProgressoDownload::visivelMudou, this, [this](bool visivel) {
        if (visivel) {
            abre();
        } else {
            fecha();
        }
    });
    // The signals only carry changes, so the current texts and gauge are copied once here, and a
    // download already running when the window is built opens it at once.
    Lb_Arquivo_->setText(progresso_.arquivo());
    Lb_Status_->setText(progresso_.status());
    aplicaGauge();
    resize(Largura, 1);
    if (progresso_.visivel()) {
        abre();
    }
}

JanelaDownload::~JanelaDownload() = default;

QPoint JanelaDownload::posicaoInicial(const QRect& tela, const QRect& barra) {
    // A taskbar 40 high gives 68 (1.7 x 40, truncated). With a 1920x1080 screen at 0,0 that gives
    // x = 1920 - 239 - 19 = 1662 and y = 1080 - 68 - 18 = 994.
    const int barraTermo = barra.top() == -2 ? 30 : static_cast<int>(barra.height() * 1.7);
    return QPoint(tela.left() + tela.width() - Largura - static_cast<int>(Largura * 0.08),
                  tela.top() + tela.height() - barraTermo - MargemInferior);
}

void JanelaDownload::aplicaGauge() {
    const int maximo = progresso_.maximo();
    if (maximo <= 0) {
        // No block count: an empty gauge (a range of 0..0 would show a busy indicator).
        Gauge_->setRange(0, 1);
        Gauge_->setValue(0);
        return;
    }
    // Example: 10 blocks and position 11 give range 0..10 and value 10, a full bar.
    Gauge_->setRange(0, maximo);
    // The position runs one past the count: the request that finds the end.
    Gauge_->setValue(std::clamp(progresso_.posicao(), 0, maximo));
}

void JanelaDownload::abre() {
    // Each call restarts from height 0 and marks the download as running, so closeEvent drops
    // closes until fecha.
    altura_ = 0;
    FecharForm_ = false;
    // Without a screen: a 1024x768 screen and an empty taskbar rect of height 0, which put the
    // origin at 766, 750.
    QRect tela(0, 0, 1024, 768);
    QRect barra;
    if (const QScreen* s = screen()) {
        tela = s->geometry();
        barra = JanelaAndamento::barraTarefas(tela, s->availableGeometry());
    }
    origem_ = posicaoInicial(tela, barra);
    aplicaGeometria();
    show();
    setEstado(Estado::Crescendo);
    passo_.start();
}

void JanelaDownload::fecha() {
    // The flag must be set before close(), or the closeEvent that follows would drop the request.
    FecharForm_ = true;
    close();
}

void JanelaDownload::closeEvent(QCloseEvent* evento) {
    // The window stays until the shrinking has run; it then hides itself.
    evento->ignore();
    // A close while a download runs (flag false) does nothing, nor do repeats while hidden or
    // shrinking; a close during growth shrinks from the height already reached.
    if (!FecharForm_ || estado_ == Estado::Oculta || estado_ == Estado::Fechando) {
        return;
    }
    setEstado(Estado::Fechando);
    passo_.start();
}

void JanelaDownload::passo() {
    if (estado_ == Estado::Crescendo) {
        ++altura_;
        if (altura_ >= AlturaAberta) {
            passo_.stop();
            setEstado(Estado::Aberta);
        }
    } else if (estado_ == Estado::Fechando) {
        --altura_;
        // Height 0 is still shown for one tick; the hide returns before alturaMudou, so the last
        // height signalled on the way down is 0.
        if (altura_ < 0) {
            passo_.stop();
            altura_ = 0;
            hide();
            setEstado(Estado::Oculta);
            return;
        }
    } else {
        passo_.stop();
        return;
    }
    aplicaGeometria();
    Q_EMIT alturaMudou(altura_);
}

// Example: origin y 994 and height 100 give top 894 and height 100, the bottom staying at 994;
// height 0 gives top 994 and height 1.
void JanelaDownload::aplicaGeometria() {
    // Grows upwards from a fixed bottom edge.
    setGeometry(origem_.x(), origem_.y() - altura_, Largura, std::max(altura_, 1));
}

void JanelaDownload::setEstado(Estado estado) {
    if (estado_ != estado) {
        estado_ = estado;
        Q_EMIT estadoMudou(estado_);
    }
}

} // namespace backupov::janelas
