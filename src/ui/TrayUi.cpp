/*
 * Puts the agent's tray icon, popup menu and operator boxes on the Qt desktop. The constructor
 * draws the eight tray frames once and caches them. animacaoBandeja starts or stops a timer whose
 * ticks in proximoQuadro step through frames 1 to 7, and stopping puts frame 0 back. menuBandeja
 * turns the item list into QActions: it relabels the existing actions when the list has the same
 * shape, and rebuilds them otherwise. Each click is deferred to the event loop and then reaches
 * aoClicar with a copy of its item. The message, confirmation, password and file boxes run modally
 * and return the operator's answer to the caller.
 */
#include "ui/TrayUi.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace backupov {

namespace {

// A database drum, with a turning arc around it while a backup runs (frames 1 and up).
QPixmap desenhaQuadro(int n) {
    // Drawn at 32 by 32 on a transparent fill, so only the drum and the arc cover the tray's
    // background.
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    const QColor corpo(0x1f, 0x5f, 0xa8);
    const QColor topo(0x6f, 0xa8, 0xe8);
    g.setPen(QPen(QColor(0x10, 0x30, 0x60), 1));
    g.setBrush(corpo);
    g.drawRect(QRectF(8, 9, 16, 15));
    g.drawEllipse(QRectF(8, 20, 16, 7));
    g.setPen(Qt::NoPen);
    // An outline-free fill over the body covers the strokes inside it, the upper arc of the bottom
    // ellipse among them.
    g.drawRect(QRectF(8.5, 10, 15, 14));
    g.setPen(QPen(QColor(0x10, 0x30, 0x60), 1));
    g.setBrush(topo);
    // The lighter top ellipse is drawn last so it overlaps the body's upper edge.
    g.drawEllipse(QRectF(8, 6, 16, 7));
    if (n > 0) {
        g.setBrush(Qt::NoBrush);
        g.setPen(QPen(QColor(0xf0, 0x90, 0x10), 3, Qt::SolidLine, Qt::RoundCap));
        // With 8 frames the step is 360 / 7 = 51 degrees in integer division. Frame 1 starts the
        // arc at 90 degrees and frame 7 at 90 - 6 * 51 = -216.
        const int passo = 360 / (TrayUi::QuadrosAnimacao - 1);
        // Qt takes angles in sixteenths of a degree, counterclockwise from three o'clock. The
        // negative span draws 100 degrees clockwise, and because the start moves back each frame
        // the arc turns clockwise.
        g.drawArc(QRectF(2, 2, 28, 28), (90 - (n - 1) * passo) * 16, -100 * 16);
    }
    return p;
}

// Maps a menu image number to a stock style pixmap. Numbers 0 to 6 have their own pixmap, and any
// other number, negative ones included, gets the reload picture.
QStyle::StandardPixmap pixmapMenu(int n) {
    switch (n) {
    case 0: // Iniciar Backup Geral
        return QStyle::SP_MediaPlay;
    case 1: // Configurações
        return QStyle::SP_FileDialogDetailedView;
    case 2: // Restaurar
        return QStyle::SP_DialogResetButton;
    case 3: // Verificar Atualizações
        return QStyle::SP_ArrowDown;
    case 4: // Mostrar Andamento
        return QStyle::SP_FileDialogInfoView;
    case 5: // Sair
        return QStyle::SP_DialogCloseButton;
    case 6: // Reenviar backup
        return QStyle::SP_ArrowUp;
    default: // Reiniciar Servidor
        return QStyle::SP_BrowserReload;
    }
}

// Nenhum, and any value outside the listed ones, ends as a box without an icon.
QMessageBox::Icon iconeCaixa(Avisos::Icone icone) {
    switch (icone) {
    case Avisos::Icone::Informacao:
        return QMessageBox::Information;
    case Avisos::Icone::Aviso:
        return QMessageBox::Warning;
    case Avisos::Icone::Erro:
        return QMessageBox::Critical;
    case Avisos::Icone::Pergunta:
        return QMessageBox::Question;
    case Avisos::Icone::Nenhum:
        break;
    }
    return QMessageBox::NoIcon;
}

// Menu texts are shown as they are: an "&" is not a shortcut marker.
QString textoAcao(const QString& caption) {
    // A caption such as "Backup & Restore" becomes "Backup && Restore", which Qt shows with one
    // ampersand and no underlined letter.
    QString t = caption;
    return t.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Two lists have the same shape when their lengths match and each position has the same action and
// tag. Captions, visibility, pictures and names are not compared.
bool mesmaForma(const std::vector<ItemMenuBandeja>& a, const std::vector<ItemMenuBandeja>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].acao != b[i].acao || a[i].tag != b[i].tag) {
            return false;
        }
    }
    return true;
}

} // namespace

// The menu has no Qt parent and is owned by menu_, since the tray icon does not take ownership of
// its context menu. The icon itself is a child of this object.
TrayUi::TrayUi(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("PopupMenu"));
    // All frames are drawn here once; later frame changes only swap the cached icons.
    for (int i = 0; i < QuadrosAnimacao; ++i) {
        quadros_.push_back(quadroBandeja(i));
    }
    icone_ = new QSystemTrayIcon(quadros_[0], this);
    icone_->setObjectName(QStringLiteral("TrayIcon"));
    icone_->setContextMenu(menu_.get());
    // The timer runs only during a backup: at rest nothing wakes the agent for the icon.
    animacao_.setInterval(IntervaloAnimacao);
    connect(&animacao_, &QTimer::timeout, this, &TrayUi::proximoQuadro);
    icone_->show();
}

TrayUi::~TrayUi() {
    // The icon is hidden explicitly so it leaves the notification area as soon as this object
    // goes.
    icone_->hide();
}

QIcon TrayUi::quadroBandeja(int n) {
    return QIcon(desenhaQuadro(n));
}

QIcon TrayUi::imagemMenu(int n) {
    return QApplication::style()->standardIcon(pixmapMenu(n));
}

QSystemTrayIcon::MessageIcon TrayUi::iconeBalao(Balao kind) {
    switch (kind) {
    case Balao::Informacao:
        return QSystemTrayIcon::Information;
    case Balao::Erro:
        return QSystemTrayIcon::Critical;
    case Balao::Aviso:
        return QSystemTrayIcon::Warning;
    case Balao::Nenhum:
        break;
    }
    return QSystemTrayIcon::NoIcon;
}

void TrayUi::balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) {
    // A time-out of 0 or below becomes TempoBalaoPadrao. The record keeps the values exactly as
    // they were handed to showMessage.
    BalaoMostrado b{titulo, texto, tempoMs > 0 ? tempoMs : TempoBalaoPadrao, iconeBalao(icone)};
    icone_->showMessage(b.titulo, b.texto, b.icone, b.tempoMs);
    ultimoBalao_ = std::move(b);
}

void TrayUi::mensagem(const QString& titulo, const QString& texto, Icone icone) {
    QMessageBox caixa(iconeCaixa(icone), titulo, texto, QMessageBox::Ok);
    caixa.setObjectName(QStringLiteral("Mensagem"));
    caixa.exec();
}

bool TrayUi::confirma(const QString& titulo, const QString& texto) {
    QMessageBox caixa(QMessageBox::Question, titulo, texto, QMessageBox::Yes | QMessageBox::No);
    caixa.setObjectName(QStringLiteral("Confirmacao"));
    // Closing the box without pressing Yes counts as No.
    return caixa.exec() == QMessageBox::Yes;
}

std::optional<QString> TrayUi::pedeSenha(const QString& titulo, const QString& pergunta) {
    QInputDialog dialogo;
    dialogo.setObjectName(QStringLiteral("PedeSenha"));
    dialogo.setWindowTitle(titulo);
    dialogo.setLabelText(pergunta);
    dialogo.setInputMode(QInputDialog::TextInput);
    dialogo.setTextEchoMode(QLineEdit::Password);
    dialogo.setWindowModality(Qt::ApplicationModal);
    // Cancel or closing gives no value. An accepted empty entry comes back as an empty string, not
    // as nullopt.
    if (dialogo.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialogo.textValue();
}

std::optional<QString> TrayUi::escolheArquivo(const QString& titulo, const QString& filtro) {
    // An empty title falls back to TituloArquivo. The dialog returns an empty string on cancel,
    // which becomes nullopt.
    const QString arquivo = QFileDialog::getOpenFileName(
        nullptr, titulo.isEmpty() ? QString::fromLatin1(TituloArquivo) : titulo, QString(), filtro);
    if (arquivo.isEmpty()) {
        return std::nullopt;
    }
    return arquivo;
}

void TrayUi::dicaBandeja(const QString& texto) {
    icone_->setToolTip(texto);
}

void TrayUi::itensSistemas(const std::vector<ItemMenuSistema>&) {
    // The whole menu comes through menuBandeja.
}

void TrayUi::menuBandeja(const std::vector<ItemMenuBandeja>& itens) {
    if (mesmaForma(itens_, itens)) {
        // The same items (a visibility or caption change): the actions stay, so an open
        // menu is not torn down under the operator.
        itens_ = itens;
        // Only visibility and text are refreshed; icons and object names keep what the last
        // rebuild gave them.
        for (size_t i = 0; i < itens_.size(); ++i) {
            acoes_[i]->setVisible(itens_[i].visivel);
            // Separators carry no text, so their caption is skipped.
            if (itens_[i].acao != ItemMenuBandeja::Acao::Separador) {
                acoes_[i]->setText(textoAcao(itens_[i].caption));
            }
        }
        return;
    }
    // Rebuilt: the old actions go once control is back in the event loop, since this may
    // run inside one of their own clicks.
    for (QAction* a : acoes_) {
        menu_->removeAction(a);
        a->deleteLater();
    }
    acoes_.clear();
    itens_ = itens;
    for (size_t i = 0; i < itens_.size(); ++i) {
        const ItemMenuBandeja& item = itens_[i];
        // Each action is a child of the menu. acoes_ keeps the actions in the same order as
        // itens_, separators and hidden items included, and the index-based relabeling depends on
        // that order.
        auto* acao = new QAction(menu_.get());
        if (item.acao == ItemMenuBandeja::Acao::Separador) {
            acao->setSeparator(true);
        } else {
            acao->setText(textoAcao(item.caption));
            // An item without a name gets one from its tag; for example, tag 3 gives Sistema_3.
            acao->setObjectName(item.nome.isEmpty() ? QStringLiteral("Sistema_%1").arg(item.tag)
                                                    : item.nome);
            // A picture in the item takes precedence over the image number. If its bytes do not
            // load, the action has no icon and does not fall back to the number.
            if (!item.picture.isEmpty()) {
                QPixmap p;
                if (p.loadFromData(item.picture)) {
                    acao->setIcon(QIcon(p));
                }
            } else if (item.imagem >= 0) {
                acao->setIcon(imagemMenu(item.imagem));
            }
            // The lambda captures the index, not the item, so a click reads whatever itens_ holds
            // at that position when it fires.
            connect(acao, &QAction::triggered, this, [this, i] {
                // Guards against itens_ having become shorter since this action was built, and
                // against no handler being wired.
                if (i >= itens_.size() || !aoClicar) {
                    return;
                }
                // After the menu has closed, and with a copy: the command may open modal
                // boxes or rebuild this very menu.
                QTimer::singleShot(0, this, [this, item = itens_[i]] {
                    if (aoClicar) {
                        aoClicar(item);
                    }
                });
            });
        }
        acao->setVisible(item.visivel);
        menu_->addAction(acao);
        acoes_.push_back(acao);
    }
}

void TrayUi::animacaoBandeja(bool ligada) {
    if (ligada) {
        // A second start request while the timer runs leaves the timer and the current frame
        // untouched.
        if (!animacao_.isActive()) {
            animacao_.start();
        }
        return;
    }
    // Stopping always shows frame 0 again, whatever frame the timer had reached.
    animacao_.stop();
    quadro_ = 0;
    icone_->setIcon(quadros_[0]);
}

void TrayUi::proximoQuadro() {
    // Cycles through 1 to 7 and never returns to 0: from 0 it gives 1, from 6 it gives 7, and from
    // 7 it gives 7 % 7 + 1 = 1.
    quadro_ = quadro_ % (QuadrosAnimacao - 1) + 1;
    icone_->setIcon(quadros_[static_cast<size_t>(quadro_)]);
}

void TrayUi::mostrarAndamentoVisivel(bool visivel) {
    // If no handler is wired, the change is dropped.
    if (aoMudarAndamento) {
        aoMudarAndamento(visivel);
    }
}

} // namespace backupov
