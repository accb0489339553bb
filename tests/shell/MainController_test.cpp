// The hooks the main controller needs in each mode: a set that leaves one of them empty
// is refused when the controller is built, naming the hook, before anything starts.

#include "shell/MainController.h"
#include "support/TestController.h"
#include "ui/HeadlessUi.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace backupov;
namespace t = backupov::test;

namespace {

using Modo = TFrm_Principal::Modo;

struct Caso {
    const char* gancho;
    std::function<void(TFrm_Principal::Ganchos&)> esvazia;
    bool agente;  // the agent refuses to start without it
    bool comando; // a command refuses to start without it
};

const Caso casos[] = {
    {"sondaSenhaLiberacao", [](auto& g) { g.sondaSenhaLiberacao = {}; }, true, true},
    {"GetConfigFTP", [](auto& g) { g.GetConfigFTP = {}; }, true, true},
    {"PedeSenha", [](auto& g) { g.PedeSenha = {}; }, true, false},
    {"iniciaMonitor", [](auto& g) { g.iniciaMonitor = {}; }, true, false},
    {"paraMonitor", [](auto& g) { g.paraMonitor = {}; }, true, false},
    {"iniciarComSistema", [](auto& g) { g.iniciarComSistema = {}; }, true, false},
    {"BackupGeral", [](auto& g) { g.BackupGeral = {}; }, true, false},
    {"drenaFila", [](auto& g) { g.drenaFila = {}; }, true, false},
    {"backupSistema", [](auto& g) { g.backupSistema = {}; }, true, false},
    {"EchoString", [](auto& g) { g.EchoString = {}; }, true, false},
    // Optional in both modes.
    {"nomeComputador", [](auto& g) { g.nomeComputador = {}; }, false, false},
    {"verificaAtualizacoes", [](auto& g) { g.verificaAtualizacoes = {}; }, false, false},
};

} // namespace

TEST(PrincipalGanchos, AMissingNeededHookRefusesTheStartNamingIt) {
    AgentSettings settings;
    HeadlessUi ui;
    t::ServidorTeste servidor;
    t::TravaTeste trava;
    for (const Caso& caso : casos) {
        for (const Modo modo : {Modo::Agente, Modo::Comando}) {
            const bool exigido = modo == Modo::Agente ? caso.agente : caso.comando;
            SCOPED_TRACE(std::string(caso.gancho) +
                         (modo == Modo::Agente ? " (agente)" : " (comando)"));
            TFrm_Principal::Ganchos g = t::ganchosDeTeste();
            caso.esvazia(g);
            try {
                TFrm_Principal p(settings, ui, ui, servidor, trava, std::move(g), {}, nullptr,
                                 modo);
                EXPECT_FALSE(exigido) << "built without it";
            } catch (const TFrm_Principal::GanchoAusente& e) {
                EXPECT_TRUE(exigido) << e.what();
                EXPECT_STREQ(e.nome(), caso.gancho);
                EXPECT_NE(std::string(e.what()).find(caso.gancho), std::string::npos) << e.what();
            }
        }
    }
}

TEST(PrincipalVerificarAtualizacoes, RepeatsTheHandshakeUnlessABackupRuns) {
    AgentSettings settings;
    HeadlessUi ui;
    t::ServidorTeste servidor;
    t::TravaTeste trava;
    TFrm_Principal p(settings, ui, ui, servidor, trava, t::ganchosDeTeste(), {});
    int encerramentos = 0;
    QObject::connect(&p, &TFrm_Principal::encerrar, [&] { ++encerramentos; });

    {
        const FlagLigada backup(p.Estado().BackupEmAndamento);
        p.VerificarAtualizacoes();
    }
    EXPECT_EQ(servidor.inicializacoes, 0) << "nothing while a backup runs";

    p.VerificarAtualizacoes();
    EXPECT_EQ(servidor.inicializacoes, 1);
    EXPECT_EQ(encerramentos, 0);

    // The handshake refuses (an update that did not complete, the frozen screen
    // cancelled): the application ends.
    servidor.aceita = false;
    p.VerificarAtualizacoes();
    EXPECT_EQ(servidor.inicializacoes, 2);
    EXPECT_EQ(encerramentos, 1);
}
