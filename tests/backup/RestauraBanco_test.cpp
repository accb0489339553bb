// The restore's checks of its three fields, before anything reaches a server.

#include "backup/RestauraBanco.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using backupov::PedidoRestauracao;
using backupov::RestauraBanco;

TEST(RestauraBancoChecks, TheFirstEmptyFieldIsNamedInOrder) {
    struct Caso {
        PedidoRestauracao pedido;
        std::optional<RestauraBanco::Campo> campo;
        const char* mensagem;
    };
    using C = RestauraBanco::Campo;
    const std::vector<Caso> casos = {
        {{"", "", ""}, C::Servidor, "Preencha o Servidor!!"},
        {{"  \t", "a.fbk", "b.fdb"}, C::Servidor, "Preencha o Servidor!!"},
        {{"h/1", " ", ""}, C::Origem, "Preencha o Local de origem!!"},
        {{"h/1", "a.fbk", "   "}, C::Destino, "Preencha o Local de Destino!!"},
        {{"h/1", "a.fbk", "b.fdb"}, std::nullopt, ""},
    };
    for (const Caso& c : casos) {
        const auto r = RestauraBanco::Verifica(c.pedido);
        ASSERT_EQ(r.has_value(), c.campo.has_value()) << c.mensagem;
        if (r) {
            EXPECT_EQ(r->campo, *c.campo);
            EXPECT_EQ(r->mensagem, QString::fromUtf8(c.mensagem));
        }
    }
    EXPECT_EQ(RestauraBanco::ServidorPadrao(3052), QStringLiteral("127.0.0.1/3052"));
}
