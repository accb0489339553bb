#pragma once

// The application server's call protocol: what travels on the wire. Everything here is
// pure text work (no network, no state); the client object TfrmGetFile (AppServerClient.h)
// holds the process-wide values and makes the calls.

#include <QByteArray>
#include <QChar>
#include <QDateTime>
#include <QString>
#include <optional>

namespace backupov {

// The code under which the application server knows this program and its configuration
// database (BancoSistema).
inline constexpr int CodigoSistema = 36;

// What the client identifier and the computer name are made of, as the platform's host
// identity reports it.
struct IdentidadeHost {
    QString nomeComputador; // the computer's network name
    QString serialDisco;    // serial number of the first hard disk; empty when unknown
    QString serialVolume;   // volume serial, 8 upper-case hex digits; empty counts as "00000000"
};

// ---- URL and arguments ------------------------------------------------------------------

// "http://" + ip + ":" + porta + "/datasnap/rest/TOvClienteServer/" + the method path
// trimmed, then "/" unless the trimmed path ends in "\" or the trimmed argument text is
// empty, then the argument text unchanged. A blank method path gives an empty URL (no
// request is made). Nothing is percent-encoded.
QString MontaUrl(const QString& ip, int porta, const QString& metodo, const QString& argumentos);

// The text as 7-bit ASCII bytes: every character (code point) outside ASCII becomes "?".
QByteArray ParaAscii(const QString& texto);

// E(x): ASCII bytes, standard base64 with "=" fill and no line breaks, every "/" replaced
// by "!ov!".
QString EncoderBase64(const QString& texto);
// The reverse: "!ov!" back to "/", base64-decoded (characters outside the alphabet are
// skipped), bytes read as ASCII (a byte above 127 becomes "?").
QString DecoderBase64(const QString& texto);

// ---- Request password ---------------------------------------------------------------------

// The 47-character request password: the upper-case hex MD5 of "0" + usuario trimmed +
// t as "yyyyMMddhhmmsszzz" + sal (as ASCII), with month, year of century and minute, day,
// second, hour and millisecond inserted as hex at 7, 11, 18, 21, 28 and 35 (1-based, each
// counted in the text the previous insertions left). Never log or show it.
QString HashSenha(const QString& usuario, const QDateTime& t, const QString& sal);

// ---- Synchronised clock -------------------------------------------------------------------

// The "ultimoAcesso" value: 14 digits, day 1-2, month 3-4, year 5-8, hour 9-10, minute
// 11-12, second 13-14. A part that is not a number counts as 0. An invalid QDateTime
// when the value is empty or the date-time cannot be built (server time 0).
QDateTime LeDataUltimoAcesso(const QString& valor);

// Get_Now's rule: the local clock when its "yyyyMMddhhmmsszzz" text is not smaller than
// the server time's; otherwise the server time plus one second (milliseconds 0). An
// unreadable server time leaves the local clock.
QDateTime RelogioSincronizado(const QDateTime& local, const QString& valorUltimoAcesso);

// ---- Replies ------------------------------------------------------------------------------

// The envelope {"result":[...]} cut by position, the result trimmed. Too short: empty.
// String: characters 13 to length-3.
QString ValorString(const QString& resposta);
// Boolean or number: characters 12 to length-2.
QString ValorSimples(const QString& resposta);
// True exactly when ValorSimples, upper-cased, is "TRUE".
bool ValorBooleano(const QString& resposta);
// ValorSimples as a whole number; 0 when it is not one.
int ValorNumero(const QString& resposta);
// Nested string ([["..."]]): characters 14 to length-4.
QString ValorStringAninhada(const QString& resposta);
// ValorString of a reply still as it arrived (the body and its Content-Type value), as
// bytes: a file block's value is hex digits, so it is cut from the bytes without being
// decoded to text when the body is plain ASCII in a charset that writes ASCII as itself
// (the same cut, since each character is one byte); any other body goes through the
// decoded text (DecodificaCorpo), and its value's characters beyond Latin-1 become "?".
QByteArray ValorStringBruto(QByteArray corpo, const QByteArray& contentType);

// Each pair of hex digits, from the first character on, becomes one character with that
// code (0 to 255); an odd last digit is read on its own. Any invalid pair (or last digit)
// makes the whole result empty.
QString HexToStr(const QString& hex);

// Field n (from 0) of the text split at the separator; adjacent separators give empty
// fields; a field past the end (or a negative n) is empty.
QString CampoSeparado(const QString& texto, QChar separador, int n);

// A whole number: optional sign and ASCII digits, within int; nothing else (no blanks).
std::optional<int> NumeroInteiro(const QString& texto);

// ---- Client identifier --------------------------------------------------------------------

// serialDisco + "-" + serialVolume (or "00000000"), each character written as its code in
// upper-case hex with at least two digits.
QString IdentificadorCliente(const IdentidadeHost& host);

// The value of one hexadecimal digit (either letter case), -1 for any other character.
int hexDigito(QChar c);

// ---- "PropertsFile" -----------------------------------------------------------------------

// The "PropertsFile" value: 14 digits year 1-4, month 5-6, day 7-8, hour 9-10, minute
// 11-12, second 13-14, one separator character, then the block count from character 16.
struct PropriedadesArquivo {
    // Invalid when a part is not a number (ASCII digits) or the date is impossible.
    QDateTime data;
    // Empty when the text from character 16 on is not a number (ASCII digits, within int).
    std::optional<int> blocos;
};
PropriedadesArquivo LePropertsFile(const QString& valor);

} // namespace backupov
