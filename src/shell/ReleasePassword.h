#pragma once

#include "common/Notices.h"

#include <QDate>
#include <QString>
#include <functional>

namespace backupov {

// The technicians' daily release password, computed by the maker's library (the setting
// [Agente] BibliotecaSenha), and the prompt that asks for it.
// True when `digitada` equals `senha` exactly, letter case included. The time it takes
// depends on the lengths only, never on where the texts first differ.
bool SenhaConfere(const QString& digitada, const QString& senha);

class UCalc_Tekal {
public:
    // encerra: ends the application (a missing library ends the program).
    UCalc_Tekal(QString biblioteca, Avisos& avisos, std::function<void()> encerra);

    // The release password of the day. A missing library shows "A Tekal.dll não foi
    // encontrada!", ends the application and gives empty text. A library without
    // CalculaSenha, or with an empty answer, gives empty text too; such a password is
    // never accepted (see PedeSenha).
    QString SenhaLiberacao(QDate dia);
    // True when the library can be loaded (start-up probes it this way).
    bool sonda();

    // Asks "Senha de Liberação" / "Digite aqui a Senha Tekal" and compares with today's
    // password, letter case included. A cancelled prompt, or a day without a usable
    // password, is a wrong answer.
    bool PedeSenha();

private:
    QString biblioteca_;
    Avisos& avisos_;
    std::function<void()> encerra_;
};

} // namespace backupov
