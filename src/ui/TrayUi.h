#pragma once

// The agent's desktop face: the notification-area icon with its popup menu, animation and
// tool tip (FaceBandeja), and what the agent tells and asks the operator (Avisos): the
// balloons and the modal boxes (messages, confirmations, the release password, the file
// chooser). The menu's items and what their clicks do come from the core
// (shell/TrayMenu); this class only shows them and hands each click back. The backup
// run's window (RunWindowUi.h) and the updater's screens (UpdaterScreensUi.h) are front
// ends of their own.

#include "common/Notices.h"
#include "common/TrayFace.h"

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;

namespace backupov {

class TrayUi : public QObject, public Avisos, public FaceBandeja {
    Q_OBJECT
public:
    static constexpr int IntervaloAnimacao = 200; // ms between two frames
    static constexpr int QuadrosAnimacao = 8;     // frame 0 is the icon at rest
    // The time-out a balloon gets when its caller passes 0 (the desktop's own default).
    static constexpr int TempoBalaoPadrao = 10000;
    static constexpr const char* TituloArquivo = "Abrir";

    explicit TrayUi(QObject* parent = nullptr);
    ~TrayUi() override;

    // ---- Avisos --------------------------------------------------------------------------
    void balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) override;
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override;
    bool confirma(const QString& titulo, const QString& texto) override;
    std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) override;
    std::optional<QString> escolheArquivo(const QString& titulo, const QString& filtro) override;

    // ---- FaceBandeja ---------------------------------------------------------------------
    void dicaBandeja(const QString& texto) override;
    void itensSistemas(const std::vector<ItemMenuSistema>& itens) override;
    void menuBandeja(const std::vector<ItemMenuBandeja>& itens) override;
    void animacaoBandeja(bool ligada) override;
    void mostrarAndamentoVisivel(bool visivel) override;

    // ---- Wiring ----------------------------------------------------------------------------
    // A click on a menu item, delivered once the menu has closed.
    std::function<void(const ItemMenuBandeja&)> aoClicar;
    // "Mostrar Andamento" shown or hidden by a run: the menu model follows.
    std::function<void(bool)> aoMudarAndamento;

    // ---- What is shown -------------------------------------------------------------------
    QSystemTrayIcon& icone() { return *icone_; }
    QMenu& menu() { return *menu_; }
    QTimer& timerAnimacao() { return animacao_; }
    int quadro() const { return quadro_; }
    // The last balloon, as it was handed to the tray icon.
    struct BalaoMostrado {
        QString titulo, texto;
        int tempoMs = 0;
        QSystemTrayIcon::MessageIcon icone = QSystemTrayIcon::NoIcon;
    };
    const std::optional<BalaoMostrado>& ultimoBalao() const { return ultimoBalao_; }

    // The pictures: the tray's frames (0 at rest) and the menu image list.
    static QIcon quadroBandeja(int n);
    static QIcon imagemMenu(int n);
    static QSystemTrayIcon::MessageIcon iconeBalao(Balao kind);

private:
    void proximoQuadro();

    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icone_ = nullptr;
    std::vector<ItemMenuBandeja> itens_;
    std::vector<QAction*> acoes_; // one per item, separators included
    std::vector<QIcon> quadros_;
    QTimer animacao_;
    int quadro_ = 0;
    std::optional<BalaoMostrado> ultimoBalao_;
};

} // namespace backupov
