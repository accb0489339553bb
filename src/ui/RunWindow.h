#pragma once

// The window of a backup run (JanelaAndamento): a small always-on-top tool window at the
// lower right of the screen with a blue-grey side panel (the upload strip over a
// picture) and the run log. It shows a run's progress: the tray agent's AndamentoEmJanela
// (RunWindowUi.h) makes one per run (andamentoAbre), hands it the run's calls and lets it
// go at the end (andamentoFecha):
//
//     andamentoTitulo(t)          -> setTitulo(t)
//     andamentoLinha(l)           -> adicionaLinha(l)
//     andamentoOculta()           -> oculta()
//     envioInicia()               -> envioInicia()
//     envioProgresso(s, p, m)     -> envioProgresso(s, p, m)
//     "Mostrar Andamento" clicked -> mostra()
//
// "&Esconder" (Button1) hides the window and emits escondida(); the tray agent connects it
// to show its "Mostrar Andamento" item and set AndamentoOculto. Closing the window (there
// is no close button; Alt+F4 still closes it) deletes it once control returns to the event
// loop, so the owner keeps it in a QPointer. The window is made hidden; the owner shows
// it as soon as it has made it. Controls carry their names as objectName()s.

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace backupov::janelas {

class JanelaAndamento : public QWidget {
    Q_OBJECT
public:
    static constexpr int LarguraCliente = 490;
    static constexpr int AlturaCliente = 155;
    static constexpr int LarguraPainel = 131;
    static constexpr int AlturaPainelEnvio = 33;
    static constexpr int AlturaBarra = 16;
    static constexpr int LarguraBotao = 65;
    static constexpr int AlturaBotao = 22;
    static constexpr const char* Caption = "Realizando o Backup do banco de dados, Aguarde...";
    static constexpr const char* CaptionBotao = "&Esconder";
    static constexpr const char* DicaBotao = "Clique aqui para minimizar a aplicação!!";
    // Panel1's background (blue-grey) and LbStatus's text colour.
    static constexpr QRgb CorPainel = 0xff415e8a; // red 65, green 94, blue 138
    static constexpr QRgb CorStatus = 0xffff0000;

    explicit JanelaAndamento(QWidget* parent = nullptr);
    ~JanelaAndamento() override;

    // The run's caption, shown at once.
    void setTitulo(const QString& titulo);
    // One line of the run log, appended as it is written (the view follows the end).
    void adicionaLinha(const QString& linha);
    // The run log as shown, one line each.
    QStringList linhas() const;

    // An upload starts: the strip and its bar appear, the bar empty.
    void envioInicia();
    // The upload's counter text (kept when empty) and its byte counts. Counts of any size
    // are shown in proportion: the bar's int range takes them scaled down by a power of
    // two when they do not fit. A maximum of 0 (a size not told) shows an empty bar.
    void envioProgresso(const QString& status, qint64 posicao, qint64 maximo);
    qint64 posicaoBytes() const { return posicaoBytes_; }
    qint64 maximoBytes() const { return maximoBytes_; }

    // Shows the window again and brings it to the front ("Mostrar Andamento").
    void mostra();
    // Hides the window without the escondida() signal (a run that starts while the
    // operator keeps the progress hidden).
    void oculta();

    // FormShow's placement, for a window of `janela` (its frame) on a screen `tela` with
    // the taskbar at `barra`: the vertical gap is the taskbar's height x 1.7 (30 when its
    // top edge is at -2); the right margin is 8 % of the window's width. The result is
    // kept inside `areaLivre` (a taskbar at a side would otherwise push the window off
    // the top of the screen).
    static QPoint posicao(const QSize& janela, const QRect& tela, const QRect& barra,
                          const QRect& areaLivre);
    // The taskbar's rectangle on a screen of geometry `tela` whose free area (without
    // panels) is `areaLivre`: the strip along the edge the free area leaves uncovered;
    // an empty rectangle at the bottom edge when there is none.
    static QRect barraTarefas(const QRect& tela, const QRect& areaLivre);

Q_SIGNALS:
    // "&Esconder" hid the window: the tray shows "Mostrar Andamento" and sets
    // AndamentoOculto; the run goes on.
    void escondida();

protected:
    void showEvent(QShowEvent* evento) override;

private:
    void Button1Click();
    void FormShow();
    void aplicaBarra();

    QFrame* Panel1_;
    QFrame* Panel2_;
    QLabel* LbStatus_;
    QProgressBar* ProgressBar1_;
    QLabel* Image1_;
    QPlainTextEdit* Mmo_Backup_;
    QPushButton* Button1_;
    qint64 posicaoBytes_ = 0;
    qint64 maximoBytes_ = 0;
};

} // namespace backupov::janelas
