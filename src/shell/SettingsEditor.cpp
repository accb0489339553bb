/*
 * Keeps the settings window's logic apart from its widgets, in two pieces. The configuration
 * record reads the one CONFIGURACOES row into text values and lets the window change a pending
 * copy only after edita. On grava it turns each shown column back into a typed parameter, runs one
 * UPDATE and reads the row again. The extra-entry editor keeps the dados.ini lines
 * (code|host/port:path), the SISTEMAS table, the shared systems list and the tray menu in step,
 * since adding, toggling and removing each touch several of them. grade, adiciona, alternaSelecao
 * and remove switch the list's filter off while they work and back on before returning.
 */
#include "shell/SettingsEditor.h"

#include "common/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTime>
#include <stdexcept>
#include <sys/stat.h>

namespace backupov {

// ---- Configuration record -------------------------------------------------------------

QString RegistroConfiguracaoEditavel::sqlText() {
    return QStringLiteral("SELECT * FROM CONFIGURACOES");
}

const QStringList& RegistroConfiguracaoEditavel::colunasMarcaveis() {
    // Flag columns are held as "1"/"0" texts. grava sends them as integers, like every shown
    // column except HORABKP, ENTIDADEFTP and PROXYSERVER.
    static const QStringList c = {QStringLiteral("SEG"),
                                  QStringLiteral("TER"),
                                  QStringLiteral("QUA"),
                                  QStringLiteral("QUI"),
                                  QStringLiteral("SEX"),
                                  QStringLiteral("SAB"),
                                  QStringLiteral("DOM"),
                                  QStringLiteral("ENVIARVIAFTP"),
                                  QStringLiteral("INICIAWINDOWS"),
                                  QStringLiteral("BKPAUTOMATICO"),
                                  QStringLiteral("VERIFICA_ATUALIZACOES"),
                                  QStringLiteral("BKPEMAIL"),
                                  QStringLiteral("BACKUP_LOCAL")};
    return c;
}

const QStringList& RegistroConfiguracaoEditavel::colunas() {
    // Built once, on first use: HORABKP, then the flag columns, then the FTP and proxy columns.
    // This one order is both the read order in abre and the SET order in grava.
    static const QStringList c = [] {
        QStringList l{QStringLiteral("HORABKP")};
        l << colunasMarcaveis();
        l << QStringLiteral("ENTIDADEFTP") << QStringLiteral("TIPO_ENVIO_FTP")
          << QStringLiteral("PROXYSERVER") << QStringLiteral("PROXYPORT");
        return l;
    }();
    return c;
}

namespace {

// Turns a database value into the text a control holds. SQL NULL becomes an empty string, HORABKP
// becomes 24-hour "HH:mm" (for example 23:05), and anything else takes QVariant's text form.
QString comoTexto(const QString& coluna, const QVariant& v) {
    if (v.isNull()) {
        return QString();
    }
    if (coluna == QLatin1String("HORABKP")) {
        return v.toTime().toString(QStringLiteral("HH:mm"));
    }
    return v.toString();
}

} // namespace

// Only row 0 is read. A missing row throws before the stored values are cleared, so a failed
// reread leaves the previous values and mode in place.
void RegistroConfiguracaoEditavel::abre(db::FbConnection& conexao) {
    const db::SqlResult r = conexao.query(sqlText());
    if (r.rowCount() < 1) {
        throw ConfigError(QStringLiteral("A tabela CONFIGURACOES não tem registro."));
    }
    armazenado_.clear();
    for (const QString& coluna : colunas()) {
        armazenado_[coluna] = comoTexto(coluna, r.value(0, coluna));
    }
    // ID is kept as the raw QVariant. A null ID makes grava update without a WHERE clause.
    id_ = r.value(0, QStringLiteral("ID"));
    // Pending starts as a copy of what was read, so valor shows the stored values until the first
    // setValor.
    pendente_ = armazenado_;
    aberto_ = true;
    editando_ = false;
}

// Entering edit mode discards any leftover pending values by copying the stored ones back.
void RegistroConfiguracaoEditavel::edita() {
    pendente_ = armazenado_;
    editando_ = true;
}

// The same reset as edita, but it leaves edit mode.
void RegistroConfiguracaoEditavel::cancela() {
    pendente_ = armazenado_;
    editando_ = false;
}

// Reads the pending copy, which equals the stored values outside edit mode. An unknown column
// gives an empty string.
QString RegistroConfiguracaoEditavel::valor(const QString& coluna) const {
    return pendente_.value(coluna);
}

// Any column name is accepted, but grava writes only the names in colunas(), so any other name is
// never stored.
void RegistroConfiguracaoEditavel::setValor(const QString& coluna, const QString& valor) {
    if (!editando_) {
        throw std::logic_error("configuration record not in edit mode");
    }
    pendente_[coluna] = valor;
}

// Builds one "col = ?" per shown column with a matching parameter, so the statement and the
// parameters stay aligned by position. Every ConfigError is thrown before execute, leaving the
// database untouched and the record in edit mode.
void RegistroConfiguracaoEditavel::grava(db::FbConnection& conexao) {
    QStringList sets;
    QVariantList params;
    for (const QString& coluna : colunas()) {
        // Values are trimmed before they are checked. A column that was never read or set comes
        // out empty.
        const QString texto = pendente_.value(coluna).trimmed();
        sets << coluna + QStringLiteral(" = ?");
        if (coluna == QLatin1String("HORABKP")) {
            // The mask leaves blanks for digits not typed; a blank time is stored as none.
            const QString semBrancos =
                QString(texto).remove(QLatin1Char('_')).remove(QLatin1Char(' '));
            // Example: a mask left as "__:__" becomes ":" once the blanks are removed, and it is
            // stored as a NULL time.
            if (semBrancos == QLatin1String(":") || semBrancos.isEmpty()) {
                params << QVariant(QMetaType(QMetaType::QTime));
                continue;
            }
            // A parse that fails, such as "25:00", throws with the untrimmed text the operator
            // sees.
            const QTime hora = QTime::fromString(semBrancos, QStringLiteral("H:mm"));
            if (!hora.isValid()) {
                throw ConfigError(
                    QStringLiteral("'%1' não é um horário válido (HH:MM, 24 horas).").arg(texto));
            }
            params << hora;
        } else if (coluna == QLatin1String("ENTIDADEFTP") ||
                   coluna == QLatin1String("PROXYSERVER")) {
            // These are text columns. An empty value becomes a typed NULL string; otherwise the
            // untrimmed pending text is sent.
            params << (texto.isEmpty() ? QVariant(QMetaType(QMetaType::QString))
                                       : QVariant(pendente_.value(coluna)));
        } else if (texto.isEmpty()) {
            // Every other shown column (the flags, TIPO_ENVIO_FTP, PROXYPORT) is an integer, and
            // an empty value becomes a typed NULL int.
            params << QVariant(QMetaType(QMetaType::Int));
        } else {
            bool ok = false;
            // Text such as "80a", or a number out of int range, fails toInt and throws naming the
            // column.
            const int n = texto.toInt(&ok);
            if (!ok) {
                throw ConfigError(
                    QStringLiteral("%1: '%2' não é um número inteiro.").arg(coluna, texto));
            }
            params << n;
        }
    }
    QString sql = QStringLiteral("UPDATE CONFIGURACOES SET ") + sets.join(QStringLiteral(", "));
    // The ID is appended last, so it matches the WHERE placeholder that comes after all the SET
    // placeholders.
    if (!id_.isNull()) {
        sql += QStringLiteral(" WHERE ID = ?");
        params << id_;
    }
    // After a successful execute, the reread also leaves edit mode, because abre clears editando_.
    conexao.execute(sql, params);
    // What the database holds now, read back in the form the controls show.
    abre(conexao);
}

// ---- Extra database entries -------------------------------------------------------------

const QString EditorBackupsAdicionais::TextoOutros = QStringLiteral("OUTROS");

// Maps SISTEMAS codes to families: codes in the first list report as 8, and codes 1 and 2 report
// as 1, each with a fixed description. A NULL backup counts as 1, and DISTINCT merges rows that
// become identical after the mapping.
QString EditorBackupsAdicionais::sqlSistemas() {
    return QStringLiteral(
        "SELECT DISTINCT CASE WHEN (CODIGO IN (8, 9, 10, 11, 12, 13, 18, 21, 22, 23)) THEN 8 WHEN "
        "(CODIGO IN (1, 2)) THEN 1 ELSE CODIGO END CODIGO, CASE WHEN (CODIGO IN (8, 9, 10, 11, 12, "
        "13, 18, 21, 22, 23)) THEN 'INTEGRACAO' WHEN (CODIGO IN (1, 2)) THEN 'CONTABILIDADE' ELSE "
        "DESCRICAO END DESCRICAO, LOGO, max(coalesce(backup,1)) backup FROM SISTEMAS group by "
        "CODIGO,DESCRICAO,LOGO");
}

// New codes for "OUTROS" entries start at 1000: the largest code at or above 999 plus one, or
// 999+1 when no such code exists.
QString EditorBackupsAdicionais::sqlNovoCodigo() {
    return QStringLiteral("select coalesce(max(codigo),999)+1 from sistemas where codigo >=999 ");
}

// Takes four positional values: the code, the description, a null and 1. It relies on the table's
// column order.
QString EditorBackupsAdicionais::sqlInsereSistema() {
    return QStringLiteral(" insert into sistemas values(?,?,null,1 )");
}

// The numbers are spliced into the text rather than bound. The statement sets backup on every
// SISTEMAS row whose family, by the same mapping as sqlSistemas, equals codigo; for example,
// codigo 1 updates the rows with codes 1 and 2.
QString EditorBackupsAdicionais::sqlSelecaoFamilia(int backup, int codigo) {
    return QStringLiteral("update sistemas set backup = ") + QString::number(backup) +
           QStringLiteral(" where codigo in (select s.CODIGO ") +
           QStringLiteral("                 from sistemas s ") +
           QStringLiteral("                 where CASE ") +
           QStringLiteral("                      WHEN (CODIGO IN (8, 9, 10, 11, 12, 13, 18, 21, "
                          "22, 23)) THEN 8 ") +
           QStringLiteral("                      WHEN (CODIGO IN (1, 2)) THEN 1 ") +
           QStringLiteral("                    ELSE CODIGO ") +
           QStringLiteral("                  END=") + QString::number(codigo) + QStringLiteral(")");
}

QString EditorBackupsAdicionais::sqlRemoveSistema() {
    return QStringLiteral("delete from sistemas where codigo = ?");
}

// The checks run in the order of Falha, and the first failure wins. The description is required
// only while it is visible.
EditorBackupsAdicionais::Falha EditorBackupsAdicionais::verifica(const Pedido& p) {
    if (p.semSistema) {
        return Falha::Sistema;
    }
    if (p.descricaoVisivel && p.descricao.trimmed().isEmpty()) {
        return Falha::Descricao;
    }
    if (p.host.trimmed().isEmpty()) {
        return Falha::Host;
    }
    if (p.porta.trimmed().isEmpty()) {
        return Falha::Porta;
    }
    // The port goes into the database location the backup run connects to: a text
    // that is no TCP port would only fail there, at the next night's run.
    static const QRegularExpression digitos(QStringLiteral("^[0-9]{1,5}$"));
    const QString porta = p.porta.trimmed();
    // Example: "8080" passes, while "0", "70000" and "80a" fail. The five-digit limit also keeps
    // toInt far from overflow.
    if (!digitos.match(porta).hasMatch() || porta.toInt() < 1 || porta.toInt() > 65535) {
        return Falha::PortaInvalida;
    }
    // The path must name an existing regular file, so a directory or a missing file fails.
    if (!QFileInfo(p.caminho).isFile()) {
        return Falha::Caminho;
    }
    return Falha::Nenhuma;
}

// Nenhuma gives empty text. The trailing return covers values outside the enum.
QString EditorBackupsAdicionais::mensagem(Falha f) {
    switch (f) {
    case Falha::Nenhuma:
        return {};
    case Falha::Sistema:
        return QStringLiteral("Por favor, selecione um sistema");
    case Falha::Descricao:
        return QStringLiteral("Por favor, Informe uma descrição");
    case Falha::Host:
        return QStringLiteral("Por favor, informe um host de conexão");
    case Falha::Porta:
        return QStringLiteral("Por favor, informe uma porta de conexão");
    case Falha::PortaInvalida:
        return QStringLiteral("Por favor, informe uma porta de conexão válida (1 a 65535)");
    case Falha::Caminho:
        return QStringLiteral("Por favor, Selecione um arquivo valido");
    }
    return {};
}

EditorBackupsAdicionais::EditorBackupsAdicionais(ContextoBackupsAdicionais contexto)
    : c_(std::move(contexto)) {}

// Returns the first record with that code, or nullptr.
RegistroSistema* EditorBackupsAdicionais::registro(int codigo) {
    for (RegistroSistema& r : c_.lista.all()) {
        if (r.CODIGO == codigo) {
            return &r;
        }
    }
    return nullptr;
}

// Erases only the first record with that code, and does nothing when none matches.
void EditorBackupsAdicionais::apagaRegistro(int codigo) {
    auto& todos = c_.lista.all();
    for (auto it = todos.begin(); it != todos.end(); ++it) {
        if (it->CODIGO == codigo) {
            todos.erase(it);
            return;
        }
    }
}

// OUTROS always comes first, with code CodigoOutros. A family whose record in the list has a
// nonzero padrao is left out; families with no record in the list are offered.
std::vector<EntradaSistema> EditorBackupsAdicionais::sistemas() {
    std::vector<EntradaSistema> out{{TextoOutros, CodigoOutros}};
    const db::SqlResult r = c_.conexao.query(sqlSistemas());
    for (int i = 0; i < r.rowCount(); ++i) {
        const int codigo = r.value(i, QStringLiteral("CODIGO")).toInt();
        const RegistroSistema* reg = registro(codigo);
        if (reg != nullptr && reg->padrao != 0) {
            continue;
        }
        out.push_back({r.value(i, QStringLiteral("DESCRICAO")).toString(), codigo});
    }
    return out;
}

// REMOVER is "4" only for padrao 1; any other padrao gives "0". SELECAO is "2" only for an
// explicit backup of 0, so a record with no backup value shows as selected.
std::vector<LinhaGradeSistema> EditorBackupsAdicionais::grade() {
    c_.lista.setFiltered(false);
    std::vector<LinhaGradeSistema> out;
    for (const RegistroSistema& r : c_.lista.all()) {
        LinhaGradeSistema l;
        l.CODIGO = r.CODIGO;
        l.DESCRICAO = r.DESCRICAO;
        l.PATH = r.PATH;
        l.REMOVER = r.padrao != 1 ? QStringLiteral("0") : QStringLiteral("4");
        l.PADRAO = r.padrao;
        l.SELECAO =
            r.backup.has_value() && *r.backup == 0 ? QStringLiteral("2") : QStringLiteral("1");
        out.push_back(std::move(l));
    }
    c_.lista.setFiltered(true);
    return out;
}

QStringList EditorBackupsAdicionais::carregaLinhas(const QString& arquivo) {
    // A missing file gives no lines rather than an error.
    if (!QFileInfo::exists(arquivo)) {
        return {};
    }
    QStringList linhas = lerLinhas(arquivo);
    // A file that ends with a line break has no line after it.
    if (!linhas.isEmpty() && linhas.last().isEmpty()) {
        linhas.removeLast();
    }
    return linhas;
}

void EditorBackupsAdicionais::salvaLinhas(const QString& arquivo, const QStringList& linhas) {
    // An existing file keeps its permission bits (the low twelve bits of st_mode). A file that
    // stat cannot read is written with ModoArquivoPrivado.
    mode_t modo = ModoArquivoPrivado;
    struct stat st {};
    if (::stat(QFile::encodeName(arquivo).constData(), &st) == 0) {
        modo = st.st_mode & 07777;
    }
    QByteArray conteudo;
    // Each line is written as UTF-8 and ends with CRLF, including the last one.
    for (const QString& l : linhas) {
        conteudo += l.toUtf8();
        conteudo += "\r\n";
    }
    QString erro;
    if (!saveFile(arquivo, conteudo, modo, &erro)) {
        throw ConfigError(QStringLiteral("Não foi possível gravar %1: %2").arg(arquivo, erro));
    }
}

// After validating, either replaces the existing line for the same code (only when substitui
// answers yes) or appends a new line. The file is written back in every case.
int EditorBackupsAdicionais::adiciona(const Pedido& p, const std::function<bool()>& substitui) {
    QStringList linhas = carregaLinhas(c_.dadosIni);
    // Every line's code is checked before anything changes: a line the file cannot hold
    // would stop the agent's next start as well.
    parseDadosIni(linhas.join(QLatin1Char('\n')), c_.dadosIni);

    int codigo = p.codigo;
    // Example: host "h", port "3050" and path "/x.fdb" give "h/3050:/x.fdb".
    const QString local = p.host + QLatin1Char('/') + p.porta + QLatin1Char(':') + p.caminho;
    int achada = -1;
    for (int i = 0; i < linhas.size(); ++i) {
        // Only the text before the first '|' is the code, and lines with a blank code are skipped.
        const QString antes = linhas[i].section(QLatin1Char('|'), 0, 0).trimmed();
        if (!antes.isEmpty() && antes.toInt() == codigo) {
            achada = i;
            break;
        }
    }
    c_.lista.setFiltered(false);
    if (achada >= 0) {
        // When the answer is no, nothing changes, but the file is still rewritten below.
        if (substitui()) {
            linhas[achada] = QString::number(codigo) + QLatin1Char('|') + local;
            if (RegistroSistema* r = registro(codigo)) {
                r->PATH = local;
            }
        }
    } else {
        QString caption = p.texto;
        // OUTROS gets a fresh code from SISTEMAS and is inserted there with the typed description,
        // which also becomes its caption. Any other entry keeps the chosen entry's text.
        if (codigo == CodigoOutros) {
            codigo = c_.conexao.query(sqlNovoCodigo()).value(0, 0).toInt();
            c_.conexao.execute(sqlInsereSistema(), {codigo, p.descricao});
            caption = p.descricao;
        }
        linhas << QString::number(codigo) + QLatin1Char('|') + local;
        // The new system goes to the top of the tray menu and into the list as selected (backup
        // 1).
        c_.menu.insereSistemaNoTopo(caption, codigo,
                                    c_.icones.picture(c_.icones.pictureFor(codigo)));
        RegistroSistema r;
        r.CODIGO = codigo;
        r.DESCRICAO = caption;
        r.PATH = local;
        r.backup = 1;
        c_.lista.append(std::move(r));
    }
    c_.lista.setFiltered(true);
    salvaLinhas(c_.dadosIni, linhas);
    return codigo;
}

QString EditorBackupsAdicionais::alternaSelecao(int codigo, const QString& celula) {
    c_.lista.setFiltered(false);
    // The cell toggles: "2" becomes "1", and any other text becomes "2". backup follows the new
    // text, so "1" gives 1 and "2" gives 0.
    const QString nova = celula == QLatin1String("2") ? QStringLiteral("1") : QStringLiteral("2");
    const int backup = nova == QLatin1String("1") ? 1 : 0;
    RegistroSistema* r = registro(codigo);
    if (r == nullptr && backup == 1) {
        // Deselected earlier in this window: the record comes back, so the list, the
        // database and the grid agree again.
        for (auto it = retirados_.begin(); it != retirados_.end(); ++it) {
            if (it->CODIGO == codigo) {
                c_.lista.append(*it);
                retirados_.erase(it);
                r = registro(codigo);
                break;
            }
        }
    }
    // When the code has no record, only the cell text changes.
    if (r != nullptr) {
        r->backup = backup;
        c_.conexao.execute(sqlSelecaoFamilia(backup, r->CODIGO));
        // Whenever the system is in the tray menu, its record moves to retirados_, and it leaves
        // both the list and the menu.
        if (c_.menu.temSistema(codigo)) {
            retirados_.push_back(*r);
            apagaRegistro(codigo);
            c_.menu.removeSistema(codigo);
        }
    }
    c_.lista.setFiltered(true);
    return nova;
}

// Only the first line whose code text matches exactly is considered. The entry leaves SISTEMAS,
// the list, the menu and the file only when it is both in the menu and in the list.
bool EditorBackupsAdicionais::remove(int codigo) {
    c_.lista.setFiltered(false);
    QStringList linhas = carregaLinhas(c_.dadosIni);
    const QString texto = QString::number(codigo);
    bool removido = false;
    for (int i = 0; i < linhas.size(); ++i) {
        if (linhas[i].section(QLatin1Char('|'), 0, 0) != texto) {
            continue;
        }
        if (c_.menu.temSistema(codigo) && registro(codigo) != nullptr) {
            c_.conexao.execute(sqlRemoveSistema(), {codigo});
            apagaRegistro(codigo);
            c_.menu.removeSistema(codigo);
            linhas.removeAt(i);
            removido = true;
        }
        // The file is rewritten once a matching line is found, even when nothing was removed.
        salvaLinhas(c_.dadosIni, linhas);
        break;
    }
    c_.lista.setFiltered(true);
    return removido;
}

} // namespace backupov
