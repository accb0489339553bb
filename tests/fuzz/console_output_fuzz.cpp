// Fuzz target: the safety backup's handling of gbak's console output (DecodificadorSaida,
// SaidaBackup), read in chunks as small reads bring it.
//
// The first input byte chooses the chunk size (1 to 255 bytes); the rest is the output.
//
// Invariants:
// - decoding chunk by chunk gives the same text as decoding the whole output at once
//   (a character cut by a read boundary comes out whole);
// - no shown line and no waiting text holds a CR or LF;
// - the shown lines and what waits at the end hold every character of the output except
//   the line breaks, in order.

#include "FuzzCheck.h"
#include "platform/ExecutaComSaida.h"
#include "updater/SafetyBackup.h"

using backupov::DecodificadorSaida;
using backupov::SaidaBackup;
using backupov::TextoDoConsole;
using namespace backupov::fuzz;

namespace {

QString semQuebras(QString texto) {
    texto.remove(QLatin1Char('\r'));
    texto.remove(QLatin1Char('\n'));
    return texto;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const qsizetype pedaco = 1 + data[0] % SaidaBackup::TamanhoLeitura;
    const QByteArray saida(reinterpret_cast<const char*>(data + 1),
                           static_cast<qsizetype>(size - 1));

    DecodificadorSaida decodificador;
    SaidaBackup backup;
    QString decodificado;
    QString mostrado;
    const auto mostra = [&](const QStringList& linhas) {
        for (const QString& l : linhas) {
            require(!l.contains(QLatin1Char('\r')) && !l.contains(QLatin1Char('\n')),
                    "a shown line holds a line break", l);
            mostrado += l;
        }
    };
    for (qsizetype i = 0; i < saida.size(); i += pedaco) {
        const QString texto = decodificador.decodifica(saida.mid(i, pedaco));
        decodificado += texto;
        if (!texto.isEmpty()) {
            mostra(backup.MostraSaida(texto));
        }
        require(!backup.TextoLinha().contains(QLatin1Char('\r')) &&
                    !backup.TextoLinha().contains(QLatin1Char('\n')),
                "the waiting text holds a line break", backup.TextoLinha());
    }
    const QString fim = decodificador.termina();
    decodificado += fim;
    if (!fim.isEmpty()) {
        mostra(backup.MostraSaida(fim));
    }
    mostra(backup.Restante());
    requireEqual(decodificado, TextoDoConsole(saida), "chunked decoding differs from whole");
    requireEqual(mostrado, semQuebras(decodificado), "shown lines lost or changed characters");
    (void)backup.FraseEncontrada();
    return 0;
}
