#include "common/Settings.h"

#include "common/IniFile.h"

#include <QDir>
#include <QFileInfo>

namespace backupov {

namespace {

class Reader {
public:
    explicit Reader(const IniFile& ini) : ini_(ini) {}

    QString text(const char* section, const char* key) const {
        const QString s = QString::fromLatin1(section);
        const QString k = QString::fromLatin1(key);
        const auto v = ini_.value(s, k);
        if (!v) {
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1: falta a chave %2 na seção [%3]")
                    .arg(ini_.path(), k, s));
        }
        return *v;
    }

    QString required(const char* section, const char* key) const {
        QString v = text(section, key);
        if (v.isEmpty()) {
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1: a chave %2 da seção [%3] está vazia")
                    .arg(ini_.path(), QString::fromLatin1(key), QString::fromLatin1(section)));
        }
        return v;
    }

    int port(const char* section, const char* key) const {
        const QString v = required(section, key);
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < 1 || n > 65535) {
            throw SettingsError(
                QStringLiteral(
                    "Arquivo de configuração %1, linha %2: [%3] %4 = '%5' não é uma porta válida")
                    .arg(ini_.path())
                    .arg(ini_.lineOf(QString::fromLatin1(section), QString::fromLatin1(key)))
                    .arg(QString::fromLatin1(section), QString::fromLatin1(key), v));
        }
        return n;
    }

private:
    const IniFile& ini_;
};

} // namespace

QString AgentSettings::locate(const QString& explicitPath, const QString& executableDir) {
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    return QDir(executableDir).filePath(QStringLiteral("backup-ov.ini"));
}

AgentSettings AgentSettings::load(const QString& path, const QString& executableDir) {
    if (!QFileInfo::exists(path)) {
        throw SettingsError(QStringLiteral("Arquivo de configuração não encontrado: %1").arg(path));
    }
    IniFile ini;
    try {
        ini = IniFile::load(path);
    } catch (const IniError& e) {
        throw SettingsError(QString::fromStdString(e.what()));
    }
    const Reader r(ini);
    AgentSettings s;
    s.filePath = path;

    const QString baseDir = QFileInfo(path).absolutePath();
    auto absolute = [](const QString& dir, const QString& p) {
        return QDir::cleanPath(QFileInfo(p).isAbsolute() ? p : QDir(dir).filePath(p));
    };

    s.pastaPrograma = r.text("Agente", "PastaPrograma");
    s.pastaPrograma = s.pastaPrograma.isEmpty() ? QDir::cleanPath(executableDir)
                                                : absolute(baseDir, s.pastaPrograma);
    s.programFiles = r.text("Agente", "ProgramFiles");
    s.programFiles =
        s.programFiles.isEmpty() ? QStringLiteral("/opt") : absolute(baseDir, s.programFiles);
    for (const QString& name : r.text("Agente", "EstacoesInternas").split(QLatin1Char(';'))) {
        if (!name.trimmed().isEmpty()) {
            s.estacoesInternas << name.trimmed();
        }
    }
    s.bibliotecaSenha = absolute(s.pastaPrograma, r.required("Agente", "BibliotecaSenha"));

    s.bancoUsuario = r.required("BancoConfiguracao", "Usuario");
    s.bancoSenha = r.required("BancoConfiguracao", "Senha");

    s.senhaFB3 = r.required("Firebird", "SenhaFB3");
    s.senhaBancos = r.required("Firebird", "SenhaBancos");
    s.senhaRestauracao = r.required("Firebird", "SenhaRestauracao");
    s.gbak = r.required("Firebird", "Gbak").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& g : s.gbak) {
        g = g.trimmed();
    }
    s.portaPadrao = r.port("Firebird", "PortaPadrao");

    s.centralServidor = r.required("Central", "Servidor");
    s.centralPorta = r.port("Central", "Porta");
    s.centralBanco = r.required("Central", "Banco");
    s.centralUsuario = r.required("Central", "Usuario");
    s.centralSenha = r.required("Central", "Senha");

    s.sal = r.required("ServidorAplicacao", "Sal");
    s.usuarioRelogio = r.required("ServidorAplicacao", "UsuarioRelogio");
    s.senhaAtualizador = r.required("ServidorAplicacao", "SenhaAtualizador");

    s.enderecoIp = r.required("Web", "EnderecoIp");

    s.servicoNome = r.required("Servico", "Nome");
    s.servicoExecutavel = r.required("Servico", "Executavel");
    s.servicoControle = r.text("Servico", "Controle");
    if (s.servicoControle.isEmpty()) {
        s.servicoControle = QStringLiteral("systemctl");
    }
    return s;
}

QString AgentSettings::programPath(const QString& fileName) const {
    return QDir(pastaPrograma).filePath(fileName);
}

} // namespace backupov
