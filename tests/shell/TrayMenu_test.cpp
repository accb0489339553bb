// The tray menu's items at start-up and after MontaMenu, and what each click does: the
// settings command's paths, the resend's password before its file, the service restart's
// balloon, and every item reaching its own command.

#include "shell/ReleasePassword.h"
#include "shell/TrayMenu.h"
#include "ui/HeadlessUi.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace backupov;
using Acao = ItemMenuBandeja::Acao;

namespace {

// An operator who answers as told and whose screens are kept.
class Operador : public HeadlessUi {
public:
    // One balloon as shown: title, text, duration in ms and icon.
    struct Balao {
        QString titulo, texto;
        int tempo;
        Avisos::Balao icone;
    };
    void balao(const QString& titulo, const QString& texto, int tempoMs,
               Avisos::Balao icone) override {
        baloes.push_back({titulo, texto, tempoMs, icone});
    }
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override {
        mensagens << titulo + QLatin1Char('|') + texto;
        icones.push_back(icone);
    }
    std::optional<QString> pedeSenha(const QString&, const QString&) override {
        passos << QStringLiteral("senha");
        return resposta;
    }
    // Records "arquivo " followed by the filter, so passos shows whether the file dialog came
    // before or after the password prompt.
    std::optional<QString> escolheArquivo(const QString&, const QString& filtro) override {
        passos << QStringLiteral("arquivo ") + filtro;
        return arquivo;
    }
    // Keeps the last menu published and counts publications, so a test can tell when nothing was
    // redrawn.
    void menuBandeja(const std::vector<ItemMenuBandeja>& itens) override {
        menu = itens;
        ++publicacoes;
    }

    std::optional<QString> resposta;
    std::optional<QString> arquivo;
    std::vector<Balao> baloes;
    QStringList mensagens;
    std::vector<Icone> icones;
    QStringList passos;
    std::vector<ItemMenuBandeja> menu;
    int publicacoes = 0;
};

// A system record marked for backup; a missing icon is left empty.
RegistroSistema registro(int codigo, const char* descricao, std::optional<int> icone) {
    RegistroSistema r;
    r.CODIGO = codigo;
    r.DESCRICAO = QString::fromUtf8(descricao);
    r.ICONE = icone;
    r.backup = 1;
    return r;
}

// Captions of the menu, top to bottom, hidden items in brackets.
QStringList captions(const std::vector<ItemMenuBandeja>& itens) {
    QStringList out;
    for (const ItemMenuBandeja& i : itens) {
        out << (i.visivel ? i.caption : QLatin1Char('[') + i.caption + QLatin1Char(']'));
    }
    return out;
}

// Codes 3, 5 and 8, with code 5 having no icon.
const std::vector<RegistroSistema> sistemas = {
    registro(3, "GESTÃO", 3), registro(5, "FOLHA", std::nullopt), registro(8, "CONTÁBIL", 8)};

QString bibliotecaTekal(const char* nome) {
    return QStringLiteral(TEKAL_DOUBLE_DIR "/") + QString::fromLatin1(nome);
}

// Today's password from the library, read with a silent UI and an empty end callback.
QString senhaDeHoje() {
    HeadlessUi quieto;
    return UCalc_Tekal(bibliotecaTekal("libTekalBKP.so"), quieto, {})
        .SenhaLiberacao(QDate::currentDate());
}

} // namespace

TEST(MenuBandeja, AtStartUpSystemsComeInListOrderAboveTheFixedItems) {
    Operador ui;
    const ListaIconesSistema icones;
    MenuBandeja menu(ui);
    menu.MenuInicial(sistemas, icones);

    // Systems come in list order, then a separator and the fixed items; "Mostrar Andamento" starts
    // hidden.
    EXPECT_EQ(captions(ui.menu),
              (QStringList{"GESTÃO", "FOLHA", "CONTÁBIL", "-", "Iniciar Backup Geral",
                           "Configurações", "Restaurar", "Verificar Atualizações", "Renviar Backup",
                           "-", "Reiniciar Servidor", "-", "[Mostrar Andamento]", "Sair"}));
    EXPECT_EQ(ui.menu[0].tag, 3);
    EXPECT_EQ(ui.menu[2].tag, 8);
    // A record's own picture, or none.
    EXPECT_EQ(ui.menu[0].picture, icones.picture(3));
    EXPECT_TRUE(ui.menu[1].picture.isEmpty());
    EXPECT_EQ(ui.menu[4].nome, QStringLiteral("IniciarBackup1"));
    EXPECT_EQ(ui.menu[12].nome, QStringLiteral("MnuAndamento"));
}

TEST(MenuBandeja, MontaMenuReversesTheSystemsAndRenamesTheResend) {
    Operador ui;
    const ListaIconesSistema icones;
    MenuBandeja menu(ui);
    menu.MenuInicial(sistemas, icones);
    menu.MontaMenu(sistemas, icones);

    // Systems come in reverse list order and the resend item is renamed "Reenviar backup".
    EXPECT_EQ(
        captions(ui.menu),
        (QStringList{"CONTÁBIL", "FOLHA", "GESTÃO", "-", "Iniciar Backup Geral", "Configurações",
                     "Restaurar", "Verificar Atualizações", "Reenviar backup", "-",
                     "Reiniciar Servidor", "-", "[Mostrar Andamento]", "Sair"}));
    // Pictures by code, picture 0 for a code the list has no picture for.
    EXPECT_EQ(ui.menu[0].picture, icones.picture(8));
    // Code 5 has no icon of its own, so it gets picture 0, which is not empty.
    EXPECT_EQ(ui.menu[1].picture, icones.picture(0));
    EXPECT_FALSE(ui.menu[1].picture.isEmpty());
    // Each fixed action and the image index it must carry after the rebuild.
    const std::pair<Acao, int> imagens[] = {
        {Acao::IniciarBackup, 0},         {Acao::Configuracoes, 1},     {Acao::Restaurar, 2},
        {Acao::VerificarAtualizacoes, 3}, {Acao::MostrarAndamento, 4},  {Acao::Sair, 5},
        {Acao::ReenviarBackup, 6},        {Acao::ReiniciarServidor, 7},
    };
    for (const auto& [acao, imagem] : imagens) {
        ASSERT_NE(menu.item(acao), nullptr);
        EXPECT_EQ(menu.item(acao)->imagem, imagem) << menu.item(acao)->caption.toStdString();
    }
    // A second rebuild is the same menu (not reversed back).
    const QStringList uma = captions(ui.menu);
    // A rebuild reverses the list passed in, not the current menu, so a second one gives the same
    // order.
    menu.MontaMenu(sistemas, icones);
    EXPECT_EQ(captions(ui.menu), uma);
}

// The progress window's item follows the window, not the systems: a rebuild during a
// hidden run keeps it, so the operator can still bring the window back.
TEST(MenuBandeja, MostrarAndamentoSurvivesARebuildDuringAHiddenRun) {
    Operador ui;
    const ListaIconesSistema icones;
    MenuBandeja menu(ui);
    menu.MenuInicial(sistemas, icones);
    menu.setMostrarAndamentoVisivel(true);
    EXPECT_TRUE(ui.menu[12].visivel);
    menu.MontaMenu(sistemas, icones);
    EXPECT_TRUE(menu.item(Acao::MostrarAndamento)->visivel);
    menu.setMostrarAndamentoVisivel(false);
    EXPECT_FALSE(ui.menu[12].visivel);
    // Setting the visibility the item already has must not publish the menu again.
    const int antes = ui.publicacoes;
    menu.setMostrarAndamentoVisivel(false);
    EXPECT_EQ(ui.publicacoes, antes) << "nothing changed, nothing to redraw";
}

namespace {

// The settings command against a real release-password library (the test double).
struct Comandos {
    Operador ui;
    EstadoExecucao estado;
    bool interno = false;
    bool conectado = true;
    // The value conectado takes after each ConectaBanco call, so a failed reconnection can be
    // simulated.
    bool reconecta = true;
    int conexoes = 0, aberturas = 0, montagens = 0;
    QStringList chamados;
    // Uses the real library double with a no-op end callback.
    UCalc_Tekal tekal{bibliotecaTekal("libTekalBKP.so"), ui, [] {}};

    // Wires each command of the context to a counter or to a "chamados" entry. With comJanela
    // false, abreConfiguracoes stays unset, which the test without a settings window relies on.
    ContextoComandosBandeja contexto(bool comJanela = true) {
        ContextoComandosBandeja c{.avisos = ui, .estado = estado};
        c.EstacaoInterna = [this] { return interno; };
        c.conectado = [this] { return conectado; };
        c.ConectaBanco = [this] {
            ++conexoes;
            conectado = reconecta;
        };
        c.PedeSenha = [this] { return tekal.PedeSenha(); };
        c.MontaMenu = [this] { ++montagens; };
        if (comJanela) {
            c.abreConfiguracoes = [this] { ++aberturas; };
        }
        c.VerificarAtualizacoes = [this] { chamados << QStringLiteral("atualizacoes"); };
        c.ReiniciarServico = [this] { chamados << QStringLiteral("reinicio"); };
        c.mostraAndamento = [this] { chamados << QStringLiteral("andamento"); };
        c.Fecha = [this] { chamados << QStringLiteral("fecha"); };
        c.ItemSelecionado = [this](int tag) { chamados << QStringLiteral("sistema %1").arg(tag); };
        c.IniciarBackupGeral = [this] { chamados << QStringLiteral("geral"); };
        c.abreRestauracao = [this] { chamados << QStringLiteral("restaurar"); };
        c.reenvia = [this](const QString& a) { chamados << QStringLiteral("reenvia ") + a; };
        return c;
    }
};

} // namespace

TEST(ComandosBandeja, SettingsCommandPaths) {
    const QString hoje = senhaDeHoje();
    ASSERT_FALSE(hoje.isEmpty());
    const QString invalida = QStringLiteral("Atenção!|Senha Inválida!!");
    const struct {
        const char* nome;
        bool interno, backup, conectado, reconecta;
        std::optional<QString> resposta;
        bool pedeSenha, abre, monta, balaoOcupado;
        QStringList mensagens;
    } casos[] = {
        {"right password", false, false, true, true, hoje, true, true, true, false, {}},
        {"wrong password",
         false,
         false,
         true,
         true,
         hoje + QLatin1Char('x'),
         true,
         false,
         false,
         false,
         {invalida}},
        {"cancelled prompt",
         false,
         false,
         true,
         true,
         std::nullopt,
         true,
         false,
         false,
         false,
         {invalida}},
        {"busy elsewhere", false, true, true, true, hoje, false, false, true, true, {}},
        {"in-house during a backup",
         true,
         true,
         true,
         true,
         std::nullopt,
         false,
         true,
         true,
         false,
         {}},
        {"in-house at rest", true, false, true, true, std::nullopt, false, true, true, false, {}},
        {"reconnected", false, false, false, true, hoje, true, true, true, false, {}},
        {"database unreachable", true, false, false, false, hoje, false, false, false, false, {}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Comandos t;
        t.interno = caso.interno;
        t.conectado = caso.conectado;
        t.reconecta = caso.reconecta;
        t.ui.resposta = caso.resposta;
        // When the case has a backup running, a FlagLigada on BackupEmAndamento is held for the
        // command's duration.
        std::optional<FlagLigada> backup;
        if (caso.backup) {
            backup.emplace(t.estado.BackupEmAndamento);
        }
        ComandosBandeja(t.contexto()).Configuracoes();

        // ConectaBanco is called once exactly when the agent starts disconnected.
        EXPECT_EQ(t.conexoes, caso.conectado ? 0 : 1);
        EXPECT_EQ(t.ui.passos.contains(QStringLiteral("senha")), caso.pedeSenha);
        EXPECT_EQ(t.aberturas, caso.abre ? 1 : 0);
        EXPECT_EQ(t.montagens, caso.monta ? 1 : 0);
        EXPECT_EQ(t.ui.mensagens, caso.mensagens);
        if (caso.balaoOcupado) {
            ASSERT_EQ(t.ui.baloes.size(), 1u);
            EXPECT_EQ(t.ui.baloes[0].titulo, TituloAviso);
            EXPECT_EQ(t.ui.baloes[0].texto, ComandosBandeja::TextoConfiguracoesOcupado);
            EXPECT_EQ(t.ui.baloes[0].icone, Avisos::Balao::Aviso);
        } else {
            EXPECT_TRUE(t.ui.baloes.empty());
        }
        if (!caso.mensagens.isEmpty()) {
            // Every message in these cases carries the warning icon.
            EXPECT_EQ(t.ui.icones.front(), Avisos::Icone::Aviso);
        }
    }
}

TEST(ComandosBandeja, WithoutASettingsWindowTheOperatorIsToldSo) {
    Comandos t;
    t.interno = true;
    ComandosBandeja(t.contexto(false)).Configuracoes();
    // With no settings window, the operator is told so and the menu is still rebuilt once.
    EXPECT_EQ(t.ui.mensagens, QStringList{QStringLiteral("Configurações|") +
                                          ComandosBandeja::TextoSemConfiguracoes});
    EXPECT_EQ(t.montagens, 1);
}

TEST(ComandosBandeja, ResendAsksThePasswordBeforeTheFile) {
    QTemporaryDir dir;
    const QString zip = dir.filePath(QStringLiteral("GESTAO_1_2_2026__3_4_5.FBK.zip"));
    {
        QFile f(zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file only has to exist; its contents are never read here.
        f.write("PK");
    }
    const QString hoje = senhaDeHoje();
    const struct {
        const char* nome;
        std::optional<QString> resposta;
        std::optional<QString> arquivo;
        QStringList passos;
        QStringList chamados;
    } casos[] = {
        {"wrong password: nothing more, not even a message",
         QStringLiteral("errada"),
         zip,
         {"senha"},
         {}},
        {"cancelled prompt", std::nullopt, zip, {"senha"}, {}},
        {"dialog cancelled", hoje, std::nullopt, {"senha", "arquivo zip (*.zip)"}, {}},
        {"file gone",
         hoje,
         dir.filePath(QStringLiteral("nao.zip")),
         {"senha", "arquivo zip (*.zip)"},
         {}},
        {"resent", hoje, zip, {"senha", "arquivo zip (*.zip)"}, {QStringLiteral("reenvia ") + zip}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Comandos t;
        t.ui.resposta = caso.resposta;
        t.ui.arquivo = caso.arquivo;
        ComandosBandeja(t.contexto()).ReenviarBackup();
        // A wrong or cancelled password stops before the file dialog, with no message. A cancelled
        // dialog or a missing file stops before the resend.
        EXPECT_EQ(t.ui.passos, caso.passos);
        EXPECT_EQ(t.chamados, caso.chamados);
        EXPECT_TRUE(t.ui.mensagens.isEmpty());
    }
}

TEST(ComandosBandeja, ServiceRestartEndsWithItsBalloonEvenWhenTheRestartFails) {
    for (const bool falha : {false, true}) {
        Comandos t;
        ContextoComandosBandeja c = t.contexto();
        int reinicios = 0;
        c.ReiniciarServico = [&] {
            ++reinicios;
            if (falha) {
                // A failing restart still ends with the same balloon, and the exception does not
                // escape ReiniciarServidor.
                throw std::runtime_error("systemctl falhou");
            }
        };
        ComandosBandeja(std::move(c)).ReiniciarServidor();
        EXPECT_EQ(reinicios, 1);
        ASSERT_EQ(t.ui.baloes.size(), 1u);
        EXPECT_EQ(t.ui.baloes[0].titulo, QStringLiteral("Restart Server"));
        EXPECT_EQ(t.ui.baloes[0].texto, QStringLiteral("Processo concluido"));
        // The balloon lasts 10000 ms and carries the information icon.
        EXPECT_EQ(t.ui.baloes[0].tempo, 10000);
        EXPECT_EQ(t.ui.baloes[0].icone, Avisos::Balao::Informacao);
    }
}

// Each item of the built menu reaches its own command (what the front end does on a
// click), and an error in one is logged, not thrown into the event loop.
TEST(ComandosBandeja, EveryItemReachesItsCommand) {
    Comandos t;
    t.interno = true;
    const ListaIconesSistema icones;
    MenuBandeja menu(t.ui);
    menu.MenuInicial(sistemas, icones);
    menu.setMostrarAndamentoVisivel(true);
    ComandosBandeja comandos(t.contexto());
    {
        const FlagLigada oculto(t.estado.AndamentoOculto);
        // Iterates over a copy because a click may publish a new menu into ui.menu mid-loop.
        for (const ItemMenuBandeja& item : std::vector<ItemMenuBandeja>(t.ui.menu)) {
            comandos.clique(item);
        }
        EXPECT_FALSE(t.estado.AndamentoOculto) << "showing the progress window clears it";
    }
    // Separators call nothing. "Configurações" opens the window without a password, since interno
    // is true, and is counted in aberturas. The resend stops at the cancelled password prompt,
    // since no answer is set, so no "reenvia" entry appears.
    EXPECT_EQ(t.chamados, (QStringList{"sistema 3", "sistema 5", "sistema 8", "geral", "restaurar",
                                       "atualizacoes", "reinicio", "andamento", "fecha"}));
    EXPECT_EQ(t.aberturas, 1);

    ContextoComandosBandeja c = t.contexto();
    c.Fecha = [] { throw std::runtime_error("falhou"); };
    // The exception from Fecha is caught inside clique.
    EXPECT_NO_THROW(ComandosBandeja(std::move(c)).clique(*menu.item(Acao::Sair)));
}
