#pragma once

#include <QString>

namespace backupov {

// What the script executor and the list runner need of the updater's display: the
// wizard's window, or standard output when there is no desktop.
class ExibicaoAtualizador {
public:
    virtual ~ExibicaoAtualizador() = default;

    // The progress bar position, 0 to 100.
    virtual void progresso(int posicao) = 0;
    // The elapsed-time label's whole text ("Tempo Decorrido: 00:01:05").
    virtual void tempoDecorrido(const QString& texto) = 0;
    // One line appended to the details memo.
    virtual void linhaDetalhes(const QString& linha) = 0;
    // Lets pending user-interface events run.
    virtual void processaEventos() = 0;
    // The error dialog "Erro de Atualização" showing memoText; true only for "Continua&r".
    virtual bool telaErroAtualizacao(const QString& memoText) = 0;
    // Shows a file in the desktop's plain-text viewer without waiting for it (a window
    // uses platform::AbreEditorTexto; without a desktop nothing opens).
    virtual void abreEditor(const QString& path) = 0;
    // A plain message box (a script whose SET TERM names no terminator).
    virtual void mensagemSimples(const QString& texto) = 0;
    // Asks the application to terminate once control returns to its event loop.
    virtual void pedeEncerramento() = 0;
};

} // namespace backupov
