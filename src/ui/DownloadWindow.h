#pragma once

// The download window of the application-server client (the window of TfrmGetFile): a
// borderless white window, 239 wide, with a banner, the bold "Backup" title, the file
// name, the status line and a gauge of the blocks received. It follows the download's
// state (ProgressoDownload, appserver/DownloadArquivo.h) by itself: when a download
// starts it appears at the lower right with height 0 and grows one pixel a step, moving
// up as it grows, until it is 175 high; when the download ends it shrinks one pixel a
// step, moving down, and hides. The steps are timer ticks, so the download and the rest
// of the agent go on while it moves. While a download runs (FecharForm false) it refuses
// to close.
//
// The tray front end makes one for the process's DownloadArquivo and keeps it:
//
//     auto* janela = new janelas::JanelaDownload(download.progresso());
//
// Controls carry their names as objectName()s.

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace backupov {
class ProgressoDownload;
}

namespace backupov::janelas {

class JanelaDownload : public QWidget {
    Q_OBJECT
public:
    static constexpr int Largura = 239;
    static constexpr int AlturaBanner = 43;
    // Grows until its height exceeds 174.
    static constexpr int AlturaAberta = 175;
    static constexpr int LarguraGauge = 178;
    static constexpr int AlturaGauge = 17;
    // The bottom edge sits this much above the taskbar term.
    static constexpr int MargemInferior = 18;
    static constexpr QRgb CorFundoGauge = 0xffcccccc; // red, green and blue 204
    static constexpr QRgb CorBarraGauge = 0xff2b79ae; // red 43, green 121, blue 174
    static constexpr int IntervaloPassoMs = 2;

    enum class Estado { Oculta, Crescendo, Aberta, Fechando };

    explicit JanelaDownload(ProgressoDownload& progresso, QWidget* parent = nullptr);
    ~JanelaDownload() override;

    Estado estado() const { return estado_; }
    // False from the moment a download shows the window until it ends.
    bool FecharForm() const { return FecharForm_; }
    // The animation's height (0 to 175; the window itself is at least one pixel high).
    int altura() const { return altura_; }
    // The time between two animation steps; 0 steps once per event-loop pass.
    void setIntervaloPasso(int ms) { passo_.setInterval(ms); }

    // Where the window starts, its height 0, on a screen `tela` with the taskbar at
    // `barra`: the right edge 8 % of the width from the screen's right edge; the top 18
    // above the screen height less 1.7 x the taskbar's height (less 30 when its top edge
    // is at -2).
    static QPoint posicaoInicial(const QRect& tela, const QRect& barra);

Q_SIGNALS:
    // After each animation step, with the new height.
    void alturaMudou(int altura);
    void estadoMudou(Estado estado);

protected:
    void closeEvent(QCloseEvent* evento) override;

private:
    void abre();
    void fecha();
    void passo();
    void aplicaGeometria();
    void setEstado(Estado estado);
    void aplicaGauge();

    ProgressoDownload& progresso_;
    QLabel* Img_Banner_;
    QLabel* Lb_Titulo_;
    QLabel* Lb_Arquivo_;
    QLabel* Lb_Status_;
    QProgressBar* Gauge_;
    QTimer passo_;
    Estado estado_ = Estado::Oculta;
    bool FecharForm_ = true;
    int altura_ = 0;
    QPoint origem_; // the top-left corner at height 0
};

} // namespace backupov::janelas
