/*
 * Implements the desktop side of the updater's start-up screens. The frozen-update question is a
 * three-button message box whose clicked button is mapped onto RespostaCongelada. The two notices
 * go through avisos_ under the wizard's caption. The wizard itself is built on the stack over the
 * given connection and runs modally, but only when setAtualizador has supplied a context.
 */
#include "ui/UpdaterScreensUi.h"

#include "ui/UpdaterWizard.h"

#include <QMessageBox>
#include <QPushButton>

namespace backupov::janelas {

TelasAtualizador::RespostaCongelada TelasAtualizadorEmJanela::telaAtualizacaoCongelada() {
    QMessageBox caixa(QMessageBox::Warning, QString::fromLatin1(TfrmAtualizadorBD::Caption),
                      TfrmAtualizadorBD::TextoCongelada);
    caixa.setObjectName(QStringLiteral("AtualizacaoCongelada"));
    QPushButton* ativar = caixa.addButton(QStringLiteral("Ativar"), QMessageBox::AcceptRole);
    QPushButton* manter =
        caixa.addButton(QStringLiteral("Manter congelada"), QMessageBox::RejectRole);
    caixa.addButton(QMessageBox::Cancel);
    // The answer is read from clickedButton() after exec(): "Ativar" gives Ativou and "Manter
    // congelada" gives ManteveCongelada. Any other outcome, including the Cancel button, ends as
    // Cancelou.
    caixa.exec();
    if (caixa.clickedButton() == ativar) {
        return RespostaCongelada::Ativou;
    }
    if (caixa.clickedButton() == manter) {
        return RespostaCongelada::ManteveCongelada;
    }
    return RespostaCongelada::Cancelou;
}

void TelasAtualizadorEmJanela::telaArquivoConexao(const QString& texto) {
    avisos_.mensagem(QString::fromLatin1(TfrmAtualizadorBD::Caption), texto, Avisos::Icone::Aviso);
}

void TelasAtualizadorEmJanela::telaAtualizandoEmOutraMaquina(const QString& maquina) {
    avisos_.mensagem(QString::fromLatin1(TfrmAtualizadorBD::Caption),
                     QStringLiteral("Já existe uma atualização de Banco de Dados em andamento. O "
                                    "processo está sendo executado pela máquina: ") +
                         maquina,
                     Avisos::Icone::Aviso);
}

bool TelasAtualizadorEmJanela::assistenteAtualizacao(db::FbConnection& banco) {
    // Without a context there is nothing to build the wizard with, so the user gets an error
    // message and the caller sees false, the same as an update that did not finish.
    if (!atualizador_) {
        avisos_.mensagem(QString::fromLatin1(TfrmAtualizadorBD::Caption),
                         QStringLiteral("O banco de dados precisa ser atualizado, mas o "
                                        "atualizador não está disponível."),
                         Avisos::Icone::Erro);
        return false;
    }
    // The window lives only for this call. executa returns once it closes, so banco must stay open
    // until then.
    TfrmAtualizadorBD janela(*atualizador_, &banco);
    return janela.executa();
}

} // namespace backupov::janelas
