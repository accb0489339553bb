#pragma once

#include "db/FirebirdClient.h"
#include "db/SqlResult.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace backupov {

// A configuration file or table that cannot be used. The message names the file and
// line, or the table, that is at fault.
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// ---- Family codes -------------------------------------------------------------------

// The family a system code belongs to: 8 for 8, 9, 10, 11, 12, 13, 18, 21, 22, 23;
// 1 for 1 and 2; every other code is its own family.
int codigoFamilia(int codigo);

// ---- Text files ---------------------------------------------------------------------

// One line of dados.ini: code "|" location.
struct EntradaExtra {
    int codigo = 0;
    QString local; // everything after the first "|", unchanged
    int linha = 0; // 1-based line number in the file
};

// Reads dados.ini. Blank lines are skipped; a code that is not a whole number throws
// ConfigError naming the file and the line. A missing file gives no entries.
std::vector<EntradaExtra> lerDadosIni(const QString& path);
std::vector<EntradaExtra> parseDadosIni(const QString& text, const QString& origin);

// Reads a text file as lines (UTF-8, or Windows-1252 when it is not valid UTF-8).
// Throws ConfigError naming the file when it is missing or unreadable.
QStringList lerLinhas(const QString& path);

// The database location of a system in the application-server client INI lines: the
// last line whose text before its first "=" is, trimmed, the code in decimal; its text
// after the "=", trimmed, with every "|3" removed. Empty when no line matches.
QString localNoIniCliente(const QStringList& linhas, int codigo);

// path.ini: where the application server is.
struct PathIni {
    QString ip;
    int porta = 0;
    int tcp = 0;
};

// Writes path.ini into `pastaUtilitarios` (creating the folder) with IP taken from
// config.ini in `pastaPrograma` ([DADOS] SERVIDOR, first "/"-separated field, when it
// has at least 2 characters; else "127.0.0.1"), PORTA 9082 and TCP 512.
void SaveINIDefault(const QString& pastaUtilitarios, const QString& pastaPrograma);
// Reads path.ini: IP as text (default empty), PORTA and TCP as integers (default 0).
PathIni lerPathIni(const QString& pastaUtilitarios);

// The utilities folder (where path.ini and the backup tool live), with a trailing "/":
// ProgramFiles + "/Orvane/Utilitarios/".
QString PastaUtilitarios(const QString& programFiles);
// The application-server client INI: ProgramFiles + "/Orvane/ServidorApl/OVSCliente.ini".
QString IniServidor(const QString& programFiles);

// ---- Icons ----------------------------------------------------------------------------

// The system icon list: one PNG picture per known system code, picture 0 the fallback.
class ListaIconesSistema {
public:
    ListaIconesSistema(); // the built-in pictures
    // Empty when the list has no picture with that number.
    QByteArray picture(int index) const;
    // Picture `codigo`, or picture 0 when that one is empty; returns the number used.
    int pictureFor(int codigo) const;
    std::vector<int> indexes() const;

private:
    std::vector<std::pair<int, QByteArray>> pictures_;
};

// ---- Systems list ---------------------------------------------------------------------

struct RegistroSistema {
    int CODIGO = 0;
    QString DESCRICAO;         // upper case; the tray menu caption
    std::optional<int> ICONE;  // picture number in the icon list; empty: no picture
    QString PATH;              // database location
    int padrao = 0;            // 1: from the application-server client INI; 0: from dados.ini
    std::optional<int> backup; // 1: selected; empty when the code has no SISTEMAS row
};

// The in-memory systems list. Normally filtered with "bacKup = 1": only records whose
// backup is 1 are visible. Parts that need every record switch the filter off and on.
class ListaSistemas {
public:
    void clear() { records_.clear(); }
    void append(RegistroSistema r) { records_.push_back(std::move(r)); }

    void setFiltered(bool on) { filtered_ = on; }
    bool filtered() const { return filtered_; }

    // Records as the current filter shows them, in list order.
    std::vector<RegistroSistema> visible() const;
    const std::vector<RegistroSistema>& all() const { return records_; }
    std::vector<RegistroSistema>& all() { return records_; }

    static bool passesFilter(const RegistroSistema& r) {
        return r.backup.has_value() && *r.backup == 1;
    }

private:
    std::vector<RegistroSistema> records_;
    bool filtered_ = false;
};

// The exact family queries of the configuration database.
QString sqlFamilias();
QString sqlFamiliaDoCodigo(int codigo);

// Fills `lista` from SISTEMAS, the application-server client INI and dados.ini (in that
// order) and switches its filter on. Throws ConfigError when the client INI is missing
// or a dados.ini code is not a whole number, db::DbError when a query fails.
void CarregaSistemas(db::FbConnection& conexao, const QString& iniCliente, const QString& dadosIni,
                     const ListaIconesSistema& icones, ListaSistemas& lista);

// ---- Configuration record -------------------------------------------------------------

// What happens each time the configuration record is (re)opened, in this order.
struct EfeitosRegistroConfiguracao {
    std::function<void(bool)> timerAgendamento;  // enabled exactly when BKPAUTOMATICO = 1
    std::function<void(bool)> timerSolicitacoes; // enabled exactly when BKPEMAIL = 1
    std::function<void(bool)> iniciarComSistema; // registered exactly when INICIAWINDOWS = 1
};

// The single row of CONFIGURACOES, read through "SELECT *" + line break + "FROM
// CONFIGURACOES  ". Fields are read by column name regardless of case.
class RegistroConfiguracao {
public:
    static QString sqlText();

    void setEfeitos(EfeitosRegistroConfiguracao efeitos) { efeitos_ = std::move(efeitos); }

    // Runs the query on the connection and applies the after-open effects. Throws
    // db::DbError, or ConfigError when the table has no row.
    void open(db::FbConnection& conexao);
    void close() { result_.reset(); }
    bool isOpen() const { return result_.has_value(); }

    bool hasField(const QString& name) const;
    // Throws ConfigError when closed or the column does not exist.
    QVariant field(const QString& name) const;
    QString text(const QString& name) const; // null gives ""
    int integer(const QString& name) const;  // null or not a number gives 0
    // A flag counts as set only when it equals 1.
    bool flag(const QString& name) const { return integer(name) == 1; }

private:
    std::optional<db::SqlResult> result_;
    EfeitosRegistroConfiguracao efeitos_;
};

// ---- Configuration database -----------------------------------------------------------

// The schema script (isql form) that creates the tables.
QString scriptEsquemaConfiguracao();

// Creates a configuration database at `location` with the tables and one default
// CONFIGURACOES row. Throws db::DbError (for instance when the file exists already).
void criaBancoConfiguracao(const QString& location, const QString& usuario, const QString& senha);

// The configuration database's version as the application server compares it:
// VERSAO_BANCO "." VERSAO_BANCO_CORRECAO, each trimmed, from the row of CONFIGURACOES
// ("." for a table without a row); "0.0" when the table has no VERSAO_BANCO column. Opens
// the connection when it is closed. Throws db::DbError.
QString VersaoBancoConfiguracao(db::FbConnection& conexao);

} // namespace backupov
