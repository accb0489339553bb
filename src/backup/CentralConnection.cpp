#include "backup/CentralConnection.h"

#include "common/ProgramLog.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace backupov {

ConexaoCentral::ConexaoCentral(db::MySqlParams params, QString caixaSaida)
    : params_(std::move(params)), caixaSaida_(std::move(caixaSaida)) {}

void ConexaoCentral::quandoLivre(std::function<void()> trabalho) {
    pendentes_.push_back(std::move(trabalho));
    executaPendentes();
}

void ConexaoCentral::executaPendentes() {
    // One at a time, each while nothing holds the connection: a piece of work that lets
    // events through may see another use begin, and the rest then waits for its end.
    while (!emUso() && !pendentes_.empty()) {
        const std::function<void()> trabalho = std::move(pendentes_.front());
        pendentes_.erase(pendentes_.begin());
        try {
            trabalho();
        } catch (const std::exception& e) {
            GravaLog(QString::fromLatin1(TituloErro), QString::fromUtf8(e.what()));
        } catch (...) {
            GravaLog(QString::fromLatin1(TituloErro), QStringLiteral("Erro desconhecido"));
        }
    }
}

UsoCentral::UsoCentral(ConexaoCentral& central)
    : central_(central), uso_(central.emUso_, FlagLigada::seLivre) {}

UsoCentral::~UsoCentral() {
    if (!uso_.obtida()) {
        return;
    }
    central_.conexao_.close();
    uso_.libera();
    central_.executaPendentes();
}

db::MySqlConnection& UsoCentral::conexao() {
    if (!uso_.obtida()) {
        throw std::logic_error("UsoCentral::conexao: a conexão central está em uso por outro");
    }
    return central_.conexao_;
}

} // namespace backupov
