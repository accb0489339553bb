#pragma once

#include <QCoreApplication>
#include <QString>
#include <exception>

namespace backupov {

// Shows an error to the operator; false when nothing could show it.
using MostraErro = bool (*)(const QString& texto);

// The global handler: an error that no code handled (one that escapes an event handler, or
// a step of the start-up). `mostra` shows it when it can (the tray agent's restore window
// while it exists); otherwise it is written to the program log as TituloErro ("Alerta de
// Erro!!") with its message, and nothing is shown. The agent goes on.
void TrataErroGlobal(const std::exception_ptr& erro, MostraErro mostra = nullptr);

// The application object, over QCoreApplication (the headless agent and the commands) or
// QApplication (the tray agent): an error that escapes an event handler ends up in the
// global handler.
template <class AplicacaoQt> class AgentApplicationDe : public AplicacaoQt {
public:
    AgentApplicationDe(int& argc, char** argv, MostraErro mostra = nullptr)
        : AplicacaoQt(argc, argv), mostra_(mostra) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return AplicacaoQt::notify(receiver, event);
        } catch (...) {
            TrataErroGlobal(std::current_exception(), mostra_);
        }
        return false;
    }

private:
    MostraErro mostra_;
};

using AgentApplication = AgentApplicationDe<QCoreApplication>;

} // namespace backupov
