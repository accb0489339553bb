#pragma once

// Names and small values of the backup engine: the file size as text, value or default,
// the name key of a backup file and the version query of an application database.

#include <QString>
#include <QVariant>

namespace backupov {

// The size of the file in bytes (64-bit) as decimal digits; empty text when there is no
// such file (or the path names a folder).
QString TamanhoArquivo(const QString& caminho);

// `padrao` when `valor` is null or a text (QString, QByteArray, QChar) that is blank after
// trimming; otherwise `valor` converted to the type of `padrao`. A value that cannot be
// converted to that type gives `padrao` as well; a `padrao` without a type gives `valor`.
QVariant ValorOuPadrao(const QVariant& valor, const QVariant& padrao);

// Only the ASCII letters A-Z and a-z of the text.
QString SomenteLetras(const QString& texto);

// The letters of the file name (after the last "/" or "\"), upper-cased, with every
// "ZIP", then "RAR", "FDB", "FDK" and "FBK" removed, in that order.
QString ChaveArquivoBackup(const QString& caminho);

// The query that reads the database version (one column "versao") for a system code;
// empty text for a code without one.
QString SqlVersaoBanco(int codigoSistema);

} // namespace backupov
