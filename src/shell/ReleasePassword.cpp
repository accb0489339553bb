#include "shell/ReleasePassword.h"

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "platform/ReleasePasswordLibrary.h"

#include <algorithm>

namespace backupov {

bool SenhaConfere(const QString& digitada, const QString& senha) {
    // Every code unit of the longer text is visited, and the differences are gathered
    // without branching on them.
    const qsizetype n = std::max(digitada.size(), senha.size());
    unsigned diferenca = digitada.size() == senha.size() ? 0u : 1u;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned a = i < digitada.size() ? digitada.at(i).unicode() : 0u;
        const unsigned b = i < senha.size() ? senha.at(i).unicode() : 0u;
        diferenca |= a ^ b;
    }
    return diferenca == 0;
}

UCalc_Tekal::UCalc_Tekal(QString biblioteca, Avisos& avisos, std::function<void()> encerra)
    : biblioteca_(std::move(biblioteca)), avisos_(avisos), encerra_(std::move(encerra)) {}

QString UCalc_Tekal::SenhaLiberacao(QDate dia) {
    const auto r = platform::ReleasePasswordLibrary(biblioteca_).compute(dia);
    using Status = platform::ReleasePasswordLibrary::Status;
    if (r.status == Status::LibraryNotLoaded) {
        GravaLog(QStringLiteral("Alerta de Erro!!"), r.error);
        avisos_.mensagem(QStringLiteral("Backup-OV"),
                         QStringLiteral("A Tekal.dll não foi encontrada!"), Avisos::Icone::Erro);
        if (encerra_) {
            encerra_();
        }
        return {};
    }
    return r.status == Status::Ok ? r.password : QString();
}

bool UCalc_Tekal::sonda() {
    const auto r = platform::ReleasePasswordLibrary(biblioteca_).compute(Relogio::agora().date());
    if (r.status == platform::ReleasePasswordLibrary::Status::LibraryNotLoaded) {
        SenhaLiberacao(Relogio::agora().date()); // message and end
        return false;
    }
    return true;
}

bool UCalc_Tekal::PedeSenha() {
    const std::optional<QString> digitada = avisos_.pedeSenha(
        QStringLiteral("Senha de Liberação"), QStringLiteral("Digite aqui a Senha Tekal"));
    if (!digitada) {
        return false;
    }
    const QString senha = SenhaLiberacao(Relogio::agora().date());
    // Safe form: an empty expected password (library without CalculaSenha, or an empty
    // answer) accepts nothing, not even an empty answer.
    return !senha.isEmpty() && SenhaConfere(*digitada, senha);
}

} // namespace backupov
