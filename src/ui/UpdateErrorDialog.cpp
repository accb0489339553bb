/*
 * Shows an update error text in a read-only memo that always scrolls, above a fixed-height strip
 * with two hand-placed buttons: Continuar accepts and Fechar rejects. The window size is derived
 * from the caller's assistant size, and pergunta centers the window on the primary screen before
 * running it modally.
 */
#include "ui/UpdateErrorDialog.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

namespace backupov {

QSize TelaErroAtualizacao::tamanhoPara(const QSize& tamanhoAssistente) {
    // For example, an assistant of 500 by 400 gives 600 by 376; lround rounds halves away from
    // zero.
    return {static_cast<int>(std::lround(tamanhoAssistente.width() * 1.2)),
            static_cast<int>(std::lround(tamanhoAssistente.height() * 0.94))};
}

TelaErroAtualizacao::TelaErroAtualizacao(const QSize& tamanhoAssistente, const QString& texto,
                                         QWidget* parent)
    : QDialog(parent), texto_(texto) {
    setObjectName(QStringLiteral("TelaErroAtualizacao"));
    setWindowTitle(QStringLiteral("Erro de Atualização"));
    setModal(true);
    resize(tamanhoPara(tamanhoAssistente));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName(QStringLiteral("memoErro"));
    memo_->setReadOnly(true);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The executor's text uses CR LF; the memo shows one line break for each.
    QString mostrado = texto;
    mostrado.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    memo_->setPlainText(mostrado);
    layout->addWidget(memo_, 1);

    auto* painel = new QWidget(this);
    painel->setObjectName(QStringLiteral("pnlBotoes"));
    painel->setFixedHeight(AlturaPainel);
    layout->addWidget(painel);

    const int alturaBotao = AlturaPainel - 4;
    continuar_ = new QPushButton(QStringLiteral("Continua&r"), painel);
    continuar_->setObjectName(QStringLiteral("btnContinuar"));
    continuar_->setGeometry(5, 2, LarguraBotao, alturaBotao);
    fechar_ = new QPushButton(QStringLiteral("&Fechar"), painel);
    fechar_->setObjectName(QStringLiteral("btnFechar"));
    // The gap between the buttons is 8% of a button's width, rounded. With a width of 75 the gap
    // is 6, and Fechar starts at x 86.
    const int intervalo = static_cast<int>(std::lround(LarguraBotao * 0.08));
    fechar_->setGeometry(5 + LarguraBotao + intervalo, 2, LarguraBotao, alturaBotao);

    connect(continuar_, &QPushButton::clicked, this, &QDialog::accept);
    connect(fechar_, &QPushButton::clicked, this, &QDialog::reject);
}

bool TelaErroAtualizacao::pergunta() {
    if (const QScreen* tela = QGuiApplication::primaryScreen()) {
        // The frame geometry includes the window decorations, so the whole window is centered on
        // the available area. Without a primary screen the window stays where it was.
        QRect area = frameGeometry();
        area.moveCenter(tela->availableGeometry().center());
        move(area.topLeft());
    }
    // Closing the window or pressing Escape rejects, so only Continuar returns true.
    return exec() == QDialog::Accepted;
}

} // namespace backupov
