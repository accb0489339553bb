/*
 * Rethrows a captured exception to get its message text, then shows it through the callback or
 * logs it.
 */
#include "app/AgentApplication.h"

#include "common/ProgramLog.h"

namespace backupov {

void TrataErroGlobal(const std::exception_ptr& erro, MostraErro mostra) {
    QString texto;
    try {
        std::rethrow_exception(erro);
    } catch (const std::exception& e) {
        texto = QString::fromStdString(e.what());
    } catch (...) {
        texto = QStringLiteral("Erro desconhecido");
    }
    // A missing callback or one returning false both fall back to the program log.
    if (mostra == nullptr || !mostra(texto)) {
        GravaLog(QString::fromLatin1(TituloErro), texto);
    }
}

} // namespace backupov
