#include "appserver/Protocol.h"

#include "platform/HttpGet.h"

#include <QCryptographicHash>
#include <QStringList>
#include <algorithm>
#include <utility>

namespace backupov {

namespace {

QString hex(int valor, int digitos) {
    return QString::number(valor, 16).toUpper().rightJustified(digitos, QLatin1Char('0'));
}

// A non-empty run of ASCII digits that fits an int.
std::optional<int> digitos(const QString& texto) {
    if (texto.isEmpty()) {
        return std::nullopt;
    }
    qint64 n = 0;
    for (const QChar c : texto) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        n = n * 10 + (c.unicode() - u'0');
        if (n > 2147483647LL) {
            return std::nullopt;
        }
    }
    return static_cast<int>(n);
}

// The text without its `iniciais` leading and `finais` trailing characters, trimmed;
// empty when nothing is left.
QString corta(const QString& resposta, qsizetype iniciais, qsizetype finais) {
    const qsizetype n = resposta.size() - iniciais - finais;
    if (n <= 0) {
        return {};
    }
    return resposta.mid(iniciais, n).trimmed();
}

const QString FormatoCarimbo = QStringLiteral("yyyyMMddhhmmsszzz");

} // namespace

int hexDigito(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    return -1;
}

QString MontaUrl(const QString& ip, int porta, const QString& metodo, const QString& argumentos) {
    const QString caminho = metodo.trimmed();
    if (caminho.isEmpty()) {
        return {};
    }
    QString url = QStringLiteral("http://") + ip + QLatin1Char(':') + QString::number(porta) +
                  QStringLiteral("/datasnap/rest/TOvClienteServer/") + caminho;
    if (!caminho.endsWith(QLatin1Char('\\')) && !argumentos.trimmed().isEmpty()) {
        url += QLatin1Char('/');
    }
    return url + argumentos;
}

QByteArray ParaAscii(const QString& texto) {
    QByteArray bytes;
    bytes.reserve(texto.size());
    for (const char32_t c : texto.toUcs4()) {
        bytes.append(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return bytes;
}

QString EncoderBase64(const QString& texto) {
    return QString::fromLatin1(ParaAscii(texto).toBase64())
        .replace(QLatin1Char('/'), QStringLiteral("!ov!"));
}

QString DecoderBase64(const QString& texto) {
    QString base64 = texto;
    base64.replace(QStringLiteral("!ov!"), QStringLiteral("/"));
    const QByteArray bytes = QByteArray::fromBase64(ParaAscii(base64));
    QString resultado;
    resultado.reserve(bytes.size());
    for (const char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        resultado.append(u < 0x80 ? QChar(u) : QLatin1Char('?'));
    }
    return resultado;
}

QString HashSenha(const QString& usuario, const QDateTime& t, const QString& sal) {
    const QDate data = t.date();
    const QTime hora = t.time();
    const QString texto =
        QStringLiteral("0") + usuario.trimmed() + t.toString(FormatoCarimbo) + sal;
    QString senha = QString::fromLatin1(
        QCryptographicHash::hash(ParaAscii(texto), QCryptographicHash::Md5).toHex().toUpper());
    const int anoSeculo =
        QString::number(data.year()).rightJustified(4, QLatin1Char('0')).mid(2, 2).toInt();
    senha.insert(6, hex(data.month(), 2));
    senha.insert(10, hex(anoSeculo, 2) + hex(hora.minute(), 2));
    senha.insert(17, hex(data.day(), 2));
    senha.insert(20, hex(hora.second(), 2));
    senha.insert(27, hex(hora.hour(), 2));
    senha.insert(34, hex(hora.msec(), 3));
    return senha;
}

QDateTime LeDataUltimoAcesso(const QString& valor) {
    if (valor.isEmpty()) {
        return {};
    }
    const auto parte = [&](qsizetype inicio, qsizetype tamanho) {
        return digitos(valor.mid(inicio, tamanho)).value_or(0);
    };
    const QDate data(parte(4, 4), parte(2, 2), parte(0, 2));
    const QTime hora(parte(8, 2), parte(10, 2), parte(12, 2));
    if (!data.isValid() || !hora.isValid()) {
        return {};
    }
    const QDateTime resultado(data, hora);
    return resultado.isValid() ? resultado : QDateTime();
}

QDateTime RelogioSincronizado(const QDateTime& local, const QString& valorUltimoAcesso) {
    const QDateTime servidor = LeDataUltimoAcesso(valorUltimoAcesso);
    if (!servidor.isValid() ||
        local.toString(FormatoCarimbo) >= servidor.toString(FormatoCarimbo)) {
        return local;
    }
    return servidor.addSecs(1);
}

QString ValorString(const QString& resposta) {
    return corta(resposta, 12, 3);
}

QString ValorSimples(const QString& resposta) {
    return corta(resposta, 11, 2);
}

bool ValorBooleano(const QString& resposta) {
    return ValorSimples(resposta).toUpper() == QLatin1String("TRUE");
}

int ValorNumero(const QString& resposta) {
    return NumeroInteiro(ValorSimples(resposta)).value_or(0);
}

QString ValorStringAninhada(const QString& resposta) {
    return corta(resposta, 13, 4);
}

QByteArray ValorStringBruto(QByteArray corpo, const QByteArray& contentType) {
    // A charset that writes ASCII as itself decodes this probe to the same characters.
    static const QByteArray sonda = QByteArrayLiteral("{\"result\":[\"0aF9 \"]}");
    // The bytes' high bits gathered without a branch per byte (a block's reply is long).
    unsigned char altos = 0;
    for (const char c : std::as_const(corpo)) {
        altos |= static_cast<unsigned char>(c);
    }
    const bool ascii =
        (altos & 0x80U) == 0 && DecodificaCorpo(sonda, contentType) == QLatin1String(sonda);
    if (!ascii) {
        return ValorString(DecodificaCorpo(corpo, contentType)).toLatin1();
    }
    if (corpo.size() <= 15) {
        return {};
    }
    // Cut in place: a block's reply is not copied.
    corpo.chop(3);
    corpo.remove(0, 12);
    return std::move(corpo).trimmed();
}

QString HexToStr(const QString& hexTexto) {
    QString resultado;
    resultado.reserve(hexTexto.size() / 2 + 1);
    for (qsizetype i = 0; i < hexTexto.size(); i += 2) {
        int codigo = hexDigito(hexTexto[i]);
        if (codigo < 0) {
            return {};
        }
        if (i + 1 < hexTexto.size()) {
            const int baixo = hexDigito(hexTexto[i + 1]);
            if (baixo < 0) {
                return {};
            }
            codigo = codigo * 16 + baixo;
        }
        resultado.append(QChar(static_cast<char16_t>(codigo)));
    }
    return resultado;
}

QString CampoSeparado(const QString& texto, QChar separador, int n) {
    if (n < 0) {
        return {};
    }
    const QStringList campos = texto.split(separador, Qt::KeepEmptyParts);
    return n < campos.size() ? campos[n] : QString();
}

std::optional<int> NumeroInteiro(const QString& texto) {
    QString corpo = texto;
    bool negativo = false;
    if (corpo.startsWith(QLatin1Char('+')) || corpo.startsWith(QLatin1Char('-'))) {
        negativo = corpo[0] == QLatin1Char('-');
        corpo.remove(0, 1);
    }
    if (corpo.isEmpty()) {
        return std::nullopt;
    }
    qint64 n = 0;
    for (const QChar c : corpo) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        n = n * 10 + (c.unicode() - u'0');
        if (n > 2147483648LL) {
            return std::nullopt;
        }
    }
    n = negativo ? -n : n;
    if (n > 2147483647LL) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

QString IdentificadorCliente(const IdentidadeHost& host) {
    const QString volume =
        host.serialVolume.isEmpty() ? QStringLiteral("00000000") : host.serialVolume;
    const QString juntos = host.serialDisco + QLatin1Char('-') + volume;
    QString id;
    id.reserve(juntos.size() * 2);
    for (const QChar c : juntos) {
        id += hex(c.unicode(), 2);
    }
    return id;
}

PropriedadesArquivo LePropertsFile(const QString& valor) {
    PropriedadesArquivo p;
    const auto parte = [&](qsizetype inicio, qsizetype tamanho) {
        return digitos(valor.mid(inicio, tamanho));
    };
    const auto ano = parte(0, 4);
    const auto mes = parte(4, 2);
    const auto dia = parte(6, 2);
    const auto hora = parte(8, 2);
    const auto minuto = parte(10, 2);
    const auto segundo = parte(12, 2);
    if (ano && mes && dia && hora && minuto && segundo) {
        const QDate data(*ano, *mes, *dia);
        const QTime tempo(*hora, *minuto, *segundo);
        if (data.isValid() && tempo.isValid()) {
            p.data = QDateTime(data, tempo);
        }
    }
    p.blocos = digitos(valor.mid(15));
    return p;
}

} // namespace backupov
