// The updater's screens on the desktop: the frozen-update question and the answer each of
// its buttons gives, the other screens' messages going to the agent's notices under the
// wizard's caption, and the wizard refused while the agent has no updater.

#include "db/FirebirdClient.h"
#include "support/GuiSupport.h"
#include "ui/UpdaterScreensUi.h"
#include "ui/UpdaterWizard.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <gtest/gtest.h>
#include <vector>

using namespace backupov;
using backupov::test::comModal;
using janelas::TelasAtualizadorEmJanela;
using R = TelasAtualizador::RespostaCongelada;

namespace {

// The message boxes asked for, with their titles and icons.
class AvisosGravados : public Avisos {
public:
    // Defaulted equality lets the test compare the whole recorded list against the expected one.
    struct Mensagem {
        QString titulo, texto;
        Icone icone;
        bool operator==(const Mensagem&) const = default;
    };
    // Messages are kept in the order they were asked for.
    std::vector<Mensagem> mensagens;

    // Only `mensagem` is recorded. Balloons are dropped, `confirma` always says no and `pedeSenha`
    // always gives nothing.
    void balao(const QString&, const QString&, int, Balao) override {}
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override {
        mensagens.push_back({titulo, texto, icone});
    }
    bool confirma(const QString&, const QString&) override { return false; }
    std::optional<QString> pedeSenha(const QString&, const QString&) override {
        return std::nullopt;
    }
};

// Every expected message box carries the wizard's caption, built here from its Latin-1 constant.
const QString Caption = QString::fromLatin1(TfrmAtualizadorBD::Caption);

} // namespace

TEST(UpdaterScreensUiTest, FrozenUpdatingAnswersByTheButtonPressed) {
    AvisosGravados avisos;
    TelasAtualizadorEmJanela telas(avisos);
    const struct {
        const char* botao; // empty: the standard Cancel button
        R resposta;
    } casos[] = {
        {"Ativar", R::Ativou},
        {"Manter congelada", R::ManteveCongelada},
        {"", R::Cancelou},
    };
    // Each case clicks the button whose text matches. An empty name falls back to the standard
    // Cancel button.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.botao);
        const QString botao = QString::fromUtf8(c.botao);
        comModal<QMessageBox>([botao](QMessageBox* m) {
            EXPECT_EQ(m->objectName(), QStringLiteral("AtualizacaoCongelada"));
            EXPECT_EQ(m->windowTitle(), Caption);
            EXPECT_EQ(m->text(), TfrmAtualizadorBD::TextoCongelada);
            EXPECT_EQ(m->icon(), QMessageBox::Warning);
            ASSERT_EQ(m->buttons().size(), 3);
            // Starts at the standard Cancel button and switches to a button whose text matches the
            // case's name.
            QAbstractButton* alvo = m->button(QMessageBox::Cancel);
            for (QAbstractButton* b : m->buttons()) {
                if (!botao.isEmpty() && b->text() == botao) {
                    alvo = b;
                }
            }
            ASSERT_NE(alvo, nullptr);
            alvo->click();
        });
        EXPECT_EQ(telas.telaAtualizacaoCongelada(), c.resposta);
    }
    // The frozen-update question is its own message box and must not go through the notices'
    // `mensagem`.
    EXPECT_TRUE(avisos.mensagens.empty());
}

TEST(UpdaterScreensUiTest, MessagesGoToTheNoticesUnderTheWizardsCaption) {
    AvisosGravados avisos;
    TelasAtualizadorEmJanela telas(avisos);
    const QString semServidor =
        QStringLiteral("Não foi encontrado o Servidor de Aplicação da Orvane Sistemas.");
    // These two screens must produce warning notices under the wizard's caption.
    telas.telaArquivoConexao(semServidor);
    telas.telaAtualizandoEmOutraMaquina(QStringLiteral("PC-OUTRO"));
    // No updater set: the wizard does not open, and says so.
    db::FbConnection banco;
    // With no updater set, the wizard returns false, leaves the connection closed, and reports the
    // error as an Erro notice.
    EXPECT_FALSE(telas.assistenteAtualizacao(banco));
    EXPECT_FALSE(banco.isOpen());

    using M = AvisosGravados::Mensagem;
    // The notices must arrive in call order: the two warnings, then the error.
    EXPECT_EQ(avisos.mensagens,
              (std::vector<M>{
                  {Caption, semServidor, Avisos::Icone::Aviso},
                  {Caption,
                   QStringLiteral("Já existe uma atualização de Banco de Dados em andamento. O "
                                  "processo está sendo executado pela máquina: PC-OUTRO"),
                   Avisos::Icone::Aviso},
                  {Caption,
                   QStringLiteral("O banco de dados precisa ser atualizado, mas o atualizador "
                                  "não está disponível."),
                   Avisos::Icone::Erro},
              }));
}
