#pragma once

// How the agent tells the operator something or asks a question: tray balloons, message
// boxes, confirmations, the release-password prompt and the file chooser. The tray front
// end shows them; the headless front end writes balloons and messages to the program log
// and standard error and answers every question with the safe default (no, cancel).

#include <QString>
#include <optional>

namespace backupov {

// The balloon titles.
inline const QString TituloInformacao =
    QStringLiteral("Informação!!   \"Sistema de Backup - Orvane Sistemas \"");
inline const QString TituloAviso =
    QStringLiteral("Aviso!   \"Sistema de Backup - Orvane Sistemas \"");

class Avisos {
public:
    // Balloon icon kinds (TpIcone).
    enum class Balao { Informacao = 0, Erro = 1, Aviso = 2, Nenhum = 3 };
    enum class Icone { Nenhum, Informacao, Aviso, Erro, Pergunta };

    virtual ~Avisos() = default;

    // Mens_Balao_Nova: a tray balloon.
    virtual void balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) = 0;
    // A message box with an OK button.
    virtual void mensagem(const QString& titulo, const QString& texto, Icone icone) = 0;
    // A Yes/No question; true only for Yes. Headless: false.
    virtual bool confirma(const QString& titulo, const QString& texto) = 0;
    // The release-password prompt (caption, prompt); empty when cancelled. Headless: empty.
    virtual std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) = 0;
    // A file-open dialog (title, filter such as "zip (*.zip)"): the chosen path, or
    // nothing when the operator cancels. Headless: nothing.
    virtual std::optional<QString> escolheArquivo(const QString& titulo, const QString& filtro) {
        (void)titulo;
        (void)filtro;
        return std::nullopt;
    }
};

} // namespace backupov
