#include "common/StopRequest.h"

#include <atomic>
#include <map>
#include <mutex>

namespace backupov {

namespace {

std::atomic<int> g_sinal{0};
std::atomic<bool> g_pedida{false};

struct Acoes {
    std::mutex lock;
    std::map<int, std::function<void()>> porId;
    int proximo = 0;
};

Acoes& acoes() {
    static Acoes* a = new Acoes; // never destroyed: work may still end after main returns
    return *a;
}

} // namespace

bool paradaPedida() {
    return g_pedida.load();
}

int sinalDaParada() {
    return g_sinal.load();
}

void pedeParada(int sinal) {
    int esperado = 0;
    g_sinal.compare_exchange_strong(esperado, sinal);
    g_pedida.store(true);
    Acoes& a = acoes();
    const std::lock_guard<std::mutex> trava(a.lock);
    for (auto& [id, acao] : a.porId) {
        acao();
    }
}

ParadaSolicitada::ParadaSolicitada()
    : std::runtime_error("Interrompido: o agente está sendo encerrado por sinal do sistema.") {}

void verificaParada() {
    if (paradaPedida()) {
        throw ParadaSolicitada();
    }
}

AoPedirParada::AoPedirParada(std::function<void()> acao) {
    Acoes& a = acoes();
    {
        const std::lock_guard<std::mutex> trava(a.lock);
        id_ = a.proximo++;
        a.porId.emplace(id_, acao);
    }
    // Asked before: the action runs now (after the registration, so a stop asked between
    // the two runs it twice at worst, which a wake-up allows).
    if (paradaPedida()) {
        acao();
    }
}

AoPedirParada::~AoPedirParada() {
    Acoes& a = acoes();
    const std::lock_guard<std::mutex> trava(a.lock);
    a.porId.erase(id_);
}

} // namespace backupov
