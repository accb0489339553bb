#include "config/ConfigStore.h"
#include "db/SqlScript.h"

#include <QFile>

namespace backupov {

QString sqlFamilias() {
    return QStringLiteral(
        "SELECT DISTINCT CASE WHEN (CODIGO IN (8, 9, 10, 11, 12, 13, 18, 21, 22, 23)) THEN 8 WHEN "
        "(CODIGO IN (1, 2)) THEN 1 ELSE CODIGO END CODIGO, CASE WHEN (CODIGO IN (8, 9, 10, 11, 12, "
        "13, "
        "18, 21, 22, 23)) THEN 'INTEGRACAO' WHEN (CODIGO IN (1, 2)) THEN 'CONTABILIDADE' ELSE "
        "DESCRICAO "
        "END DESCRICAO, LOGO ,max(coalesce(backup,1)) backup FROM SISTEMAS WHERE CODIGO < 1000 "
        "group by "
        "CODIGO,DESCRICAO,LOGO ");
}

QString sqlFamiliaDoCodigo(int codigo) {
    return QStringLiteral("SELECT DISTINCT CASE WHEN (CODIGO IN (8, 9, 10, 11, 12, 13, 18, 21, 22, "
                          "23)) THEN 8 WHEN "
                          "(CODIGO IN (1, 2)) THEN 1 ELSE CODIGO END CODIGO, CASE WHEN (CODIGO IN "
                          "(8, 9, 10, 11, 12, "
                          "13, 18, 21, 22, 23)) THEN 'INTEGRACAO' WHEN (CODIGO IN (1, 2)) THEN "
                          "'CONTABILIDADE' ELSE "
                          "DESCRICAO END DESCRICAO, LOGO, max(coalesce(backup,1)) backup FROM "
                          "SISTEMAS WHERE CODIGO = ") +
           QString::number(codigo) + QStringLiteral(" group by CODIGO,DESCRICAO,LOGO");
}

namespace {

// The file name of a location without its extension, for a family without a name.
QString nomePeloArquivo(const QString& local) {
    QString p = local;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString file = p.section(QLatin1Char('/'), -1);
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? file : file.left(dot)).trimmed().toUpper();
}

std::optional<int> inteiroOuVazio(const QVariant& v) {
    if (v.isNull() || !v.isValid()) {
        return std::nullopt;
    }
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

void preencheDaFamilia(RegistroSistema& r, const db::SqlResult& rows, int row,
                       const ListaIconesSistema& icones) {
    // The CASE of the family query makes DESCRICAO a CHAR column, which the server pads
    // with blanks; the name is the text without them, as the data set hands it over.
    QString name = rows.value(row, QStringLiteral("DESCRICAO")).toString();
    while (name.endsWith(QLatin1Char(' '))) {
        name.chop(1);
    }
    r.DESCRICAO = name.toUpper();
    r.backup = inteiroOuVazio(rows.value(row, QStringLiteral("backup")));
    const int picture = icones.pictureFor(r.CODIGO);
    if (!icones.picture(picture).isEmpty()) {
        r.ICONE = picture;
    }
}

} // namespace

void CarregaSistemas(db::FbConnection& conexao, const QString& iniCliente, const QString& dadosIni,
                     const ListaIconesSistema& icones, ListaSistemas& lista) {
    lista.clear();
    lista.setFiltered(false);
    const db::SqlResult familias = conexao.query(sqlFamilias());
    lista.setFiltered(true);

    const QStringList linhas = lerLinhas(iniCliente);

    for (int row = 0; row < familias.rowCount(); ++row) {
        const int codigo = familias.value(row, QStringLiteral("CODIGO")).toInt();
        const QString local = localNoIniCliente(linhas, codigo);
        if (local.isEmpty()) {
            continue;
        }
        RegistroSistema r;
        r.CODIGO = codigo;
        r.padrao = 1;
        r.PATH = local;
        preencheDaFamilia(r, familias, row, icones);
        if (r.DESCRICAO.trimmed().isEmpty()) {
            r.DESCRICAO = nomePeloArquivo(local);
        }
        lista.append(std::move(r));
    }

    for (const EntradaExtra& e : lerDadosIni(dadosIni)) {
        RegistroSistema r;
        r.CODIGO = e.codigo;
        r.padrao = 0;
        r.PATH = e.local;
        const db::SqlResult familia = conexao.query(sqlFamiliaDoCodigo(e.codigo));
        if (!familia.isEmpty()) {
            preencheDaFamilia(r, familia, 0, icones);
        }
        if (r.DESCRICAO.trimmed().isEmpty()) {
            r.DESCRICAO = nomePeloArquivo(e.local);
        }
        lista.append(std::move(r));
    }
}

// ---- Configuration record -------------------------------------------------------------

QString RegistroConfiguracao::sqlText() {
    return QStringLiteral("SELECT *\r\nFROM CONFIGURACOES  ");
}

void RegistroConfiguracao::open(db::FbConnection& conexao) {
    result_.reset();
    db::SqlResult r = conexao.query(sqlText());
    if (r.isEmpty()) {
        throw ConfigError(
            QStringLiteral("A tabela CONFIGURACOES do banco de configuração está vazia"));
    }
    result_ = std::move(r);
    if (efeitos_.timerAgendamento) {
        efeitos_.timerAgendamento(flag(QStringLiteral("BKPAUTOMATICO")));
    }
    if (efeitos_.timerSolicitacoes) {
        efeitos_.timerSolicitacoes(flag(QStringLiteral("BKPEMAIL")));
    }
    if (efeitos_.iniciarComSistema) {
        efeitos_.iniciarComSistema(flag(QStringLiteral("INICIAWINDOWS")));
    }
}

bool RegistroConfiguracao::hasField(const QString& name) const {
    return result_ && result_->hasColumn(name);
}

QVariant RegistroConfiguracao::field(const QString& name) const {
    if (!result_) {
        throw ConfigError(QStringLiteral("O registro de configuração não está aberto"));
    }
    if (!result_->hasColumn(name)) {
        throw ConfigError(QStringLiteral("A tabela CONFIGURACOES não tem a coluna %1").arg(name));
    }
    return result_->value(0, name);
}

QString RegistroConfiguracao::text(const QString& name) const {
    const QVariant v = field(name);
    return v.isNull() ? QString() : v.toString();
}

int RegistroConfiguracao::integer(const QString& name) const {
    const QVariant v = field(name);
    bool ok = false;
    const int n = v.isNull() ? 0 : v.toInt(&ok);
    return ok ? n : 0;
}

// ---- Configuration database -----------------------------------------------------------

QString scriptEsquemaConfiguracao() {
    QFile f(QStringLiteral(":/backupov/config_schema.sql"));
    if (!f.open(QIODevice::ReadOnly)) {
        throw ConfigError(QStringLiteral("Esquema do banco de configuração ausente do programa"));
    }
    return QString::fromUtf8(f.readAll());
}

void criaBancoConfiguracao(const QString& location, const QString& usuario, const QString& senha) {
    db::FbConnection conexao;
    db::FbConnectParams params;
    params.location = location;
    params.user = usuario;
    params.password = senha;
    conexao.setParams(params);
    conexao.createDatabase();
    for (const QString& statement : db::splitSqlScript(scriptEsquemaConfiguracao())) {
        conexao.execute(statement);
    }
    conexao.execute(QStringLiteral("INSERT INTO CONFIGURACOES (ID, HORABKP, BKPAUTOMATICO, "
                                   "BKPEMAIL, SEG, TER, QUA, QUI, SEX, SAB, DOM, "
                                   "INICIAWINDOWS, VERIFICA_ATUALIZACOES, BACKUP_LOCAL, "
                                   "CBIGNOCHEC, CBIGNOLIMB, CBRECOLIXO, CBTRAN, "
                                   "CBDETALHES, ENVIARVIAFTP, TIPO_ENVIO_FTP, ENTIDADEFTP, "
                                   "PROXYSERVER, PROXYPORT, CONEXAOPASSIVA, "
                                   "VERSAO_BANCO, VERSAO_BANCO_CORRECAO) "
                                   "VALUES (1, '22:00:00', 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, "
                                   "0, 0, 1, 1, 1, 1, '', '', 0, 1, '1', '0')"));
    conexao.close();
}

QString VersaoBancoConfiguracao(db::FbConnection& conexao) {
    if (!conexao.isOpen()) {
        conexao.open();
    }
    const db::SqlResult r = conexao.query(QStringLiteral("select * from CONFIGURACOES"));
    if (!r.hasColumn(QStringLiteral("VERSAO_BANCO"))) {
        return QStringLiteral("0.0");
    }
    const auto coluna = [&r](const QString& nome) {
        return r.isEmpty() || !r.hasColumn(nome) ? QString()
                                                 : r.value(0, nome).toString().trimmed();
    };
    return coluna(QStringLiteral("VERSAO_BANCO")) + QLatin1Char('.') +
           coluna(QStringLiteral("VERSAO_BANCO_CORRECAO"));
}

} // namespace backupov
