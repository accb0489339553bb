// Fuzz target: the update script list (ExecutorListaScript::LeLista, LeLinhaLista, ExtraiCampo)
// and the confinement of its file names (CaminhoLocalScript).
//
// Invariants: the list gives, in order, one entry per line (CR LF, LF or CR breaks) that
// after its leading blanks is neither empty nor a "#" comment and whose table and file
// name are not blank (and whose file name is not the test-only script while the test
// version is off); the seven columns are the fields cut at the line's first character,
// each at its width, the file names trimmed. ExtraiCampo agrees with a plain split at a
// one-character delimiter and never matches a longer one. A local name is empty or a path
// strictly inside the scripts folder without a ".." part.

#include "FuzzCheck.h"
#include "common/AnsiCodePage.h"
#include "updater/ScriptListRunner.h"

#include <QRegularExpression>

using namespace backupov;
using namespace backupov::fuzz;

namespace {

QString campo(const QStringList& partes, int n) {
    return n < partes.size() ? partes.at(n) : QString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool emTeste = (data[0] & 1) != 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1),
                           static_cast<qsizetype>(size - 1));
    const QString texto = DecodificaAnsi(bytes);

    // The list, worked out here.
    std::vector<LinhaListaAtualizacao> esperado;
    static const QRegularExpression quebra(QStringLiteral("\r\n|\n|\r"));
    for (const QString& bruta : texto.split(quebra)) {
        qsizetype i = 0;
        while (i < bruta.size() && bruta.at(i) <= QLatin1Char(' ')) {
            ++i;
        }
        const QString linha = bruta.mid(i);
        if (linha.isEmpty() || linha.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const QStringList partes = linha.split(linha.at(0));
        const QString arquivo = campo(partes, 6).trimmed();
        if (campo(partes, 2).trimmed().isEmpty() || arquivo.isEmpty()) {
            continue;
        }
        if (!emTeste && arquivo.toUpper() == QLatin1String("EM_TESTE.SQL")) {
            continue;
        }
        esperado.push_back({campo(partes, 1).left(1), campo(partes, 2).left(250),
                            campo(partes, 3).left(500), campo(partes, 4).left(15),
                            campo(partes, 5).left(50), arquivo.left(250),
                            campo(partes, 7).trimmed().left(250)});
    }
    const std::vector<LinhaListaAtualizacao> lista = ExecutorListaScript::LeLista(bytes, emTeste);
    require(lista.size() == esperado.size(), "not one entry per kept line",
            QString::number(lista.size()));
    for (size_t i = 0; i < lista.size(); ++i) {
        const LinhaListaAtualizacao& a = lista[i];
        const LinhaListaAtualizacao& e = esperado[i];
        requireEqual(a.ISQL, e.ISQL, "ISQL");
        requireEqual(a.TABELA, e.TABELA, "TABELA");
        requireEqual(a.CAMPO, e.CAMPO, "CAMPO");
        requireEqual(a.OPERADOR, e.OPERADOR, "OPERADOR");
        requireEqual(a.VALORCAMPO, e.VALORCAMPO, "VALORCAMPO");
        requireEqual(a.ARQUIVO, e.ARQUIVO, "ARQUIVO");
        requireEqual(a.EXECUTA_SE_FALSO, e.EXECUTA_SE_FALSO, "EXECUTA_SE_FALSO");
    }

    // ExtraiCampo against a plain split, the delimiter taken from the input.
    if (!texto.isEmpty()) {
        const QChar d = texto.at(texto.size() / 2);
        const QStringList partes = texto.split(d);
        for (int n = 0; n < 9; ++n) {
            requireEqual(ExecutorListaScript::ExtraiCampo(texto, QString(d), n), campo(partes, n),
                         "ExtraiCampo differs from a split");
        }
        requireEqual(ExecutorListaScript::ExtraiCampo(texto, QString(2, d), 0), texto,
                     "a two-character delimiter matched");
    }

    // File names stay inside the scripts folder.
    const QString pasta = QStringLiteral("/p/SCRIPTS");
    for (const LinhaListaAtualizacao& e : lista) {
        for (const QString& nome : {e.ARQUIVO, e.EXECUTA_SE_FALSO}) {
            const QString local = ExecutorListaScript::CaminhoLocalScript(pasta, nome);
            if (local.isEmpty()) {
                continue;
            }
            require(local.startsWith(pasta + QLatin1Char('/')) && local.size() > pasta.size() + 1,
                    "a local name outside the scripts folder", local);
            require(!local.split(QLatin1Char('/')).contains(QStringLiteral("..")),
                    "a local name with a '..' part", local);
        }
    }
    return 0;
}
