#include "backup/DatabaseInfo.h"

#include "common/Settings.h"
#include "db/DatabaseLocation.h"

#include <QDir>
#include <QFileInfo>

namespace backupov {

namespace {

QString sufixoData(const QDateTime& quando) {
    const QDate d = quando.date();
    const QTime t = quando.time();
    return QStringLiteral("_%1_%2_%3__%4_%5_%6")
        .arg(d.day())
        .arg(d.month())
        .arg(d.year())
        .arg(t.hour())
        .arg(t.minute())
        .arg(t.second());
}

// Folder (with its trailing separator) and file name of a path on the server, whichever
// separator it uses.
void separaCaminho(const QString& caminho, QString& pasta, QString& arquivo) {
    const qsizetype barra =
        std::max(caminho.lastIndexOf(QLatin1Char('/')), caminho.lastIndexOf(QLatin1Char('\\')));
    pasta = caminho.left(barra + 1);
    arquivo = caminho.mid(barra + 1);
}

} // namespace

Tdatabaseinfo::Tdatabaseinfo(const QString& local, const QString& sistema, const QString& descricao,
                             const AgentSettings& settings) {
    nameSystem = sistema.isEmpty() ? descricao : sistema;
    DescriptionDataBase = descricao;
    fullPath = local;
    path = local;

    const QString portaPadrao = QString::number(settings.portaPadrao);
    server = QStringLiteral("127.0.0.1");
    port = portaPadrao;

    // A location that is not a location at all (empty, empty path or host, bad port) stays
    // a local path; the connection check then reports it.
    const qsizetype doisPontos = local.indexOf(QLatin1Char(':'));
    const bool letraDeUnidade = doisPontos == 1 && local.at(0).isLetter();
    if (doisPontos > 0 && !letraDeUnidade) {
        try {
            const db::DatabaseLocation l = db::DatabaseLocation::parse(local);
            path = l.path;
            server = l.host;
            port = l.port == 0 ? portaPadrao : QString::number(l.port);
        } catch (const std::exception&) {
            path = local.mid(doisPontos + 1);
            const QString antes = local.left(doisPontos);
            const qsizetype barra = antes.indexOf(QLatin1Char('/'));
            server = barra < 0 ? antes : antes.left(barra);
            port = barra < 0 ? portaPadrao : antes.mid(barra + 1);
        }
    }
    host = server + QLatin1Char('/') + port;

    separaCaminho(path, simplePath, nameDataBase);
    user = QStringLiteral("SYSDBA");
    password = settings.senhaBancos;
    versaoFB = 2;
    if (nameSystem == SistemaFirebird3) {
        password = settings.senhaFB3;
        versaoFB = 3;
    }
}

QString TabelaNomesSistema(const QString& nome) {
    const QString t = nome.trimmed();
    if (t == QLatin1String("RIZUZADE")) {
        return QStringLiteral("Contabilidade");
    }
    if (t == QLatin1String("SISPELMO")) {
        return QStringLiteral("Pelmo");
    }
    if (nome == QLatin1String("NURID v2.0")) {
        return QStringLiteral("Nurid");
    }
    return nome;
}

QString TabelaNomesSistemaCorrompido(const QString& nome) {
    const QString t = nome.trimmed();
    if (t == QLatin1String("RIZUZADE")) {
        return QStringLiteral("Contabilidade");
    }
    if (t == QLatin1String("SisPelmo")) {
        return QStringLiteral("Pelmo");
    }
    return nome;
}

QString NomeBaseBackup(const QString& descricao, const QDateTime& quando) {
    return descricao + sufixoData(quando);
}

QString NomeCopiaBanco(const QString& nameDataBase, const QDateTime& quando) {
    return nameDataBase + sufixoData(quando) + QStringLiteral(".FDB");
}

QString NomeTemporarioPacote(const QString& arquivoZip) {
    const QFileInfo f(arquivoZip);
    return QDir(f.path()).filePath(QLatin1Char('.') + f.fileName() +
                                   QStringLiteral(".compactando"));
}

QString NomeTravaExecucao(const QString& baseName) {
    return QLatin1Char('.') + baseName;
}

} // namespace backupov
