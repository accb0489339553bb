#pragma once

// The updater's error dialog (TelaErroAtualizacao): shown when a statement of an update
// script fails while the dialog is switched on. It shows what could not be run and lets
// the user go on with the next statement ("Continua&r") or stop the run ("&Fechar",
// also any other way of closing it).

#include <QDialog>
#include <QSize>
#include <QString>

class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace backupov {

class TelaErroAtualizacao : public QDialog {
    Q_OBJECT
public:
    static constexpr int LarguraBotao = 90;
    static constexpr int AlturaPainel = 33;

    // tamanhoAssistente: the wizard's size, which the dialog's follows (94 % of its height,
    // 120 % of its width). texto: the memo's text as the executor built it.
    TelaErroAtualizacao(const QSize& tamanhoAssistente, const QString& texto,
                        QWidget* parent = nullptr);

    // The memo's text as given.
    const QString& texto() const { return texto_; }

    // Shows the dialog modally, centred on the screen; true only for "Continua&r".
    bool pergunta();

    // Sizes of the dialog for a wizard of the given size.
    static QSize tamanhoPara(const QSize& tamanhoAssistente);

private:
    QString texto_;
    QPlainTextEdit* memo_ = nullptr;
    QPushButton* continuar_ = nullptr;
    QPushButton* fechar_ = nullptr;
};

} // namespace backupov
