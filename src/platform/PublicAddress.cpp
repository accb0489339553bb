#include "platform/PublicAddress.h"

#include "common/Pump.h"
#include "platform/HttpGet.h"

#include <optional>

namespace backupov {

QString IpExterno(const QString& endereco, const QString& proxyHost, int proxyPorta) {
    if (endereco.isEmpty()) {
        return FalhaIpExterno;
    }
    OpcoesGet opcoes;
    opcoes.proxy = proxyHost.trimmed();
    opcoes.proxyPorta = proxyPorta;
    // 2000 ms to connect; less than 1 byte per second for 2 s ends the read; no bound on
    // the whole request beyond those.
    opcoes.tempos = TemposLimite{std::chrono::milliseconds(2000), std::chrono::seconds(2),
                                 std::chrono::seconds(0)};
    const std::optional<QString> ip =
        runPumping([&endereco, &opcoes] { return corpoGet(endereco, opcoes); });
    return ip.value_or(FalhaIpExterno);
}

} // namespace backupov
