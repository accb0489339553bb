#include "common/IniFile.h"
#include "config/ConfigStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringDecoder>

namespace backupov {

int codigoFamilia(int codigo) {
    switch (codigo) {
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 18:
    case 21:
    case 22:
    case 23:
        return 8;
    case 1:
    case 2:
        return 1;
    default:
        return codigo;
    }
}

// ---- Text files ---------------------------------------------------------------------

QStringList lerLinhas(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        throw ConfigError(QStringLiteral("Arquivo não encontrado: %1").arg(path));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw ConfigError(
            QStringLiteral("Não foi possível ler o arquivo %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        // Files written by Windows programs are in the ANSI code page.
        QStringDecoder ansi("windows-1252");
        text = ansi.isValid() ? ansi.decode(bytes) : QString::fromLatin1(bytes);
    }
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (QString& l : lines) {
        if (l.endsWith(QLatin1Char('\r'))) {
            l.chop(1);
        }
    }
    return lines;
}

std::vector<EntradaExtra> parseDadosIni(const QString& text, const QString& origin) {
    std::vector<EntradaExtra> out;
    QStringList lines = text.split(QLatin1Char('\n'));
    int number = 0;
    for (QString line : lines) {
        ++number;
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        const QString codeText = bar < 0 ? QString() : line.left(bar);
        static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
        bool ok = wholeNumber.match(codeText.trimmed()).hasMatch();
        const int code = ok ? codeText.trimmed().toInt(&ok) : 0;
        if (!ok) {
            throw ConfigError(QStringLiteral("%1, linha %2: o código '%3' não é um número inteiro")
                                  .arg(origin)
                                  .arg(number)
                                  .arg(bar < 0 ? line : codeText));
        }
        out.push_back(EntradaExtra{code, line.mid(bar + 1), number});
    }
    return out;
}

std::vector<EntradaExtra> lerDadosIni(const QString& path) {
    if (!QFileInfo::exists(path)) {
        return {};
    }
    return parseDadosIni(lerLinhas(path).join(QLatin1Char('\n')), path);
}

QString localNoIniCliente(const QStringList& linhas, int codigo) {
    const QString code = QString::number(codigo);
    QString found;
    for (const QString& line : linhas) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) {
            continue;
        }
        if (line.left(eq).trimmed() == code) {
            found = line.mid(eq + 1).trimmed();
        }
    }
    found.remove(QLatin1String("|3"));
    return found;
}

void SaveINIDefault(const QString& pastaUtilitarios, const QString& pastaPrograma) {
    QString ip = QStringLiteral("127.0.0.1");
    const QString configIni = QDir(pastaPrograma).filePath(QStringLiteral("config.ini"));
    if (QFileInfo::exists(configIni)) {
        try {
            const IniFile config = IniFile::load(configIni);
            const QString servidor =
                config.value(QStringLiteral("DADOS"), QStringLiteral("SERVIDOR"), QString());
            const QString host = servidor.section(QLatin1Char('/'), 0, 0);
            if (host.size() >= 2) {
                ip = host;
            }
        } catch (const IniError&) {
            // An unreadable config.ini leaves the default address.
        }
    }
    IniFile ini;
    ini.setValue(QStringLiteral("SISTEMA"), QStringLiteral("IP"), ip);
    ini.setValue(QStringLiteral("SISTEMA"), QStringLiteral("PORTA"), QStringLiteral("9082"));
    ini.setValue(QStringLiteral("SISTEMA"), QStringLiteral("TCP"), QStringLiteral("512"));
    try {
        ini.save(QDir(pastaUtilitarios).filePath(QStringLiteral("path.ini")));
    } catch (const IniError& e) {
        throw ConfigError(QString::fromStdString(e.what()));
    }
}

PathIni lerPathIni(const QString& pastaUtilitarios) {
    const QString path = QDir(pastaUtilitarios).filePath(QStringLiteral("path.ini"));
    IniFile ini;
    try {
        ini = IniFile::load(path);
    } catch (const IniError& e) {
        throw ConfigError(QString::fromStdString(e.what()));
    }
    PathIni p;
    p.ip = ini.value(QStringLiteral("SISTEMA"), QStringLiteral("IP"), QString());
    p.porta = ini.intValue(QStringLiteral("SISTEMA"), QStringLiteral("PORTA"), 0);
    p.tcp = ini.intValue(QStringLiteral("SISTEMA"), QStringLiteral("TCP"), 0);
    return p;
}

QString PastaUtilitarios(const QString& programFiles) {
    return QDir::cleanPath(programFiles + QStringLiteral("/Orvane/Utilitarios")) + QLatin1Char('/');
}

QString IniServidor(const QString& programFiles) {
    return QDir::cleanPath(programFiles + QStringLiteral("/Orvane/ServidorApl/OVSCliente.ini"));
}

// ---- Icons ----------------------------------------------------------------------------

ListaIconesSistema::ListaIconesSistema() {
    const QDir dir(QStringLiteral(":/backupov/icons"));
    for (const QString& name : dir.entryList({QStringLiteral("sistema_*.png")}, QDir::Files)) {
        bool ok = false;
        const int index = name.mid(8, name.size() - 12).toInt(&ok);
        QFile f(dir.filePath(name));
        if (ok && f.open(QIODevice::ReadOnly)) {
            pictures_.emplace_back(index, f.readAll());
        }
    }
}

QByteArray ListaIconesSistema::picture(int index) const {
    for (const auto& [i, bytes] : pictures_) {
        if (i == index) {
            return bytes;
        }
    }
    return {};
}

int ListaIconesSistema::pictureFor(int codigo) const {
    return picture(codigo).isEmpty() ? 0 : codigo;
}

std::vector<int> ListaIconesSistema::indexes() const {
    std::vector<int> out;
    for (const auto& p : pictures_) {
        out.push_back(p.first);
    }
    return out;
}

// ---- Systems list ---------------------------------------------------------------------

std::vector<RegistroSistema> ListaSistemas::visible() const {
    std::vector<RegistroSistema> out;
    for (const RegistroSistema& r : records_) {
        if (!filtered_ || passesFilter(r)) {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace backupov
