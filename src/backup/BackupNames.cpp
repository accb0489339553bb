/*
 * Small helpers of the backup engine that share no state: a file's size as text, a value with a
 * fallback, a letters-only key of a backup file name, and the version query chosen by system code.
 * ChaveArquivoBackup builds on SomenteLetras, and ValorOuPadrao uses the local text test.
 */
#include "backup/BackupNames.h"

#include <QFileInfo>
#include <algorithm>

namespace backupov {

namespace {

// Only these three types count as text, so a blank test never applies to numbers or dates.
bool ehTexto(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QChar:
        return true;
    default:
        return false;
    }
}

} // namespace

QString TamanhoArquivo(const QString& caminho) {
    const QFileInfo info(caminho);
    if (caminho.isEmpty() || !info.exists() || info.isDir()) {
        return {};
    }
    return QString::number(info.size());
}

QVariant ValorOuPadrao(const QVariant& valor, const QVariant& padrao) {
    // A string of spaces gives padrao, but an int 0 is not text and goes on to the conversion.
    if (valor.isNull() || (ehTexto(valor) && valor.toString().trimmed().isEmpty())) {
        return padrao;
    }
    if (!padrao.metaType().isValid()) {
        return valor;
    }
    QVariant convertido = valor;
    // A failed conversion falls back to padrao, e.g. "abc" against an int default.
    if (!convertido.convert(padrao.metaType())) {
        return padrao;
    }
    return convertido;
}

QString SomenteLetras(const QString& texto) {
    QString letras;
    letras.reserve(texto.size());
    for (const QChar c : texto) {
        const char16_t u = c.unicode();
        // Only ASCII letters pass, so accented letters and digits are dropped.
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z')) {
            letras.append(c);
        }
    }
    return letras;
}

QString ChaveArquivoBackup(const QString& caminho) {
    // Taking the later of both separators handles either style; with none, -1 makes mid(0) keep
    // the whole path.
    const qsizetype barra =
        std::max(caminho.lastIndexOf(QLatin1Char('/')), caminho.lastIndexOf(QLatin1Char('\\')));
    QString chave = SomenteLetras(caminho.mid(barra + 1)).toUpper();
    // Order matters: "FZIPDB" loses ZIP, which leaves "FDB", removed next.
    // "D:\BKP\Contab_1_2_2024.FBK.zip" gives CONTABFBKZIP, then CONTAB.
    for (const char* palavra : {"ZIP", "RAR", "FDB", "FDK", "FBK"}) {
        chave.remove(QLatin1String(palavra));
    }
    return chave;
}

QString SqlVersaoBanco(int codigoSistema) {
    switch (codigoSistema) {
    case 1:
    case 19:
    case 53:
        return QStringLiteral("Select script||'.'||VERSAO_BANCO_RELEASE versao from INFO_CLIENTE ");
    case 3:
        return QStringLiteral(
            "select a.VERSAO_BANCO||'.'||max(a.NUM_CORRECAO) versao from GINFO_CLIENTE i   join  "
            "ARH_SCRIPT_BANCO a on (i.VERSAO_BD = a.VERSAO_BANCO) group by a.VERSAO_BANCO");
    case 4:
        return QStringLiteral(
            "Select trim(VERSAOBANCO)||'.'||VERSAO_BANCO_RELEASE versao from INFO_CLIENTE");
    case 5:
        return QStringLiteral("Select script versao from INFO_CLIENTE ");
    case 6:
        return QStringLiteral("Select script versao from INFOCLIENTE");
    case 7:
        return QStringLiteral("Select script||'.'||NUM_CORRECAO versao from PARAMETROS ");
    case 8:
    case 20:
        return QStringLiteral(
            "select trim(a.VERSAO_BANCO)||'.'||max(a.NUM_CORRECAO) versao from GINFO_CLIENTE i "
            "join GSCRIPT_BANCO a on (i.VERSAO = a.VERSAO_BANCO)  group by a.VERSAO_BANCO");
    case 36:
        return QStringLiteral("Select trim(VERSAO_BANCO)||'.'||VERSAO_BANCO_CORRECAO versao from "
                              "CONFIGURACOES");
    // An empty query makes verificaConexao log that the system has no version settings.
    default:
        return {};
    }
}

} // namespace backupov
