/*
 * Loads backup-ov.ini into an AgentSettings. It checks that the file exists, parses it with
 * IniFile and refuses any key given twice, then reads each key through a local Reader that throws
 * SettingsError naming the file, section and key (and, for a malformed value, the line) on any
 * missing, empty or malformed value. Keys listed in ChavesComPadrao that the file lacks take their
 * default instead; the Reader notes them, load copies them into chavesAusentes, and
 * RegistraChavesAusentes later writes one program-log line for each. Relative paths are resolved
 * against the settings file's folder or the program folder.
 */
#include "common/Settings.h"

#include "common/IniFile.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"

#include <QDir>
#include <QFileInfo>

namespace backupov {

namespace {

// Reads keys from one parsed IniFile. Every accessor goes through text, which is the only place
// the late-added defaults are applied and noted; ausentes_ is mutable so the const accessors can
// note them.
class Reader {
public:
    explicit Reader(const IniFile& ini) : ini_(ini) {}

    // A key that is present returns its value as is, even when empty. An absent key is looked up
    // in ChavesComPadrao: found, it is noted and takes its default or, with igualA, the value of
    // that other key of the same section, read through this same call. For example, a missing
    // [Firebird] SenhaBancos returns text("Firebird", "SenhaRestauracao").
    QString text(const char* section, const char* key) const {
        const QString s = QString::fromLatin1(section);
        const QString k = QString::fromLatin1(key);
        auto v = ini_.value(s, k);
        if (!v) {
            for (const ChaveComPadrao& c : ChavesComPadrao) {
                if (qstrcmp(c.secao, section) == 0 && qstrcmp(c.chave, key) == 0) {
                    // Same "[Secao] Chave" form that load and RegistraChavesAusentes compare
                    // against.
                    ausentes_ << QStringLiteral("[%1] %2").arg(s, k);
                    return c.igualA ? text(section, c.igualA) : QString::fromLatin1(c.padrao);
                }
            }
            // Not in the table: the key has been required from the first version, so its absence
            // stops the load.
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1: falta a chave %2 na seção [%3]")
                    .arg(ini_.path(), k, s));
        }
        return *v;
    }

    // Defaults pass through here too, so a defaulted key read with required still gets its default
    // (for example "0") and is accepted.
    QString required(const char* section, const char* key) const {
        QString v = text(section, key);
        if (v.isEmpty()) {
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1: a chave %2 da seção [%3] está vazia")
                    .arg(ini_.path(), QString::fromLatin1(key), QString::fromLatin1(section)));
        }
        return v;
    }

    // A whole number from `minimo` up.
    int number(const char* section, const char* key, int minimo) const {
        // Empty values are rejected before conversion; "abc", or "-1" with minimo 0, fails the
        // check below.
        const QString v = required(section, key);
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < minimo) {
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1, linha %2: [%3] %4 = '%5' não é um "
                               "número inteiro a partir de %6")
                    .arg(ini_.path())
                    .arg(ini_.lineOf(QString::fromLatin1(section), QString::fromLatin1(key)))
                    .arg(QString::fromLatin1(section), QString::fromLatin1(key), v)
                    .arg(minimo));
        }
        return n;
    }

    // A value `le` reads; `forma` says what was expected when it cannot.
    template <typename Leitor>
    auto lido(const char* section, const char* key, Leitor le, const char* forma) const {
        // Reads with text, not required, so an empty value reaches the reader; LeJanelaEnvio takes
        // empty as the whole day.
        const QString v = text(section, key);
        auto valor = le(v);
        if (!valor) {
            throw SettingsError(
                QStringLiteral("Arquivo de configuração %1, linha %2: [%3] %4 = '%5' não é %6")
                    .arg(ini_.path())
                    .arg(ini_.lineOf(QString::fromLatin1(section), QString::fromLatin1(key)))
                    .arg(QString::fromLatin1(section), QString::fromLatin1(key), v,
                         QString::fromUtf8(forma)));
        }
        return *valor;
    }

    const QStringList& ausentes() const { return ausentes_; }

    int port(const char* section, const char* key) const {
        // Accepts only 1 to 65535; "0" or "70000" throws.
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
    mutable QStringList ausentes_;
};

} // namespace

QString AgentSettings::locate(const QString& explicitPath, const QString& executableDir) {
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    return QDir(executableDir).filePath(QStringLiteral("backup-ov.ini"));
}

AgentSettings AgentSettings::load(const QString& path, const QString& executableDir) {
    // Checked first so that a missing file gets its own message instead of a parse error.
    if (!QFileInfo::exists(path)) {
        throw SettingsError(QStringLiteral("Arquivo de configuração não encontrado: %1").arg(path));
    }
    IniFile ini;
    try {
        ini = IniFile::load(path);
    } catch (const IniError& e) {
        // Parse errors are turned into SettingsError, the one error type load throws.
        throw SettingsError(QString::fromStdString(e.what()));
    }
    // A key given twice stops the agent: which of the two values counts differs between
    // readers, and the one an operator added last (a new password, a smaller number of
    // archives to keep) must not be ignored silently.
    if (const auto d = ini.firstDuplicate()) {
        throw SettingsError(
            QStringLiteral(
                "Arquivo de configuração %1: a chave %2 da seção [%3] aparece duas vezes "
                "(linhas %4 e %5); deixe só uma")
                .arg(path, d->key, d->section)
                .arg(d->firstLine)
                .arg(d->secondLine));
    }
    // Declared const; ausentes_ is mutable, so reads still record missing keys.
    const Reader r(ini);
    AgentSettings s;
    s.filePath = path;

    // Relative paths are resolved against the settings file's folder, not the working directory.
    const QString baseDir = QFileInfo(path).absolutePath();
    auto absolute = [](const QString& dir, const QString& p) {
        return QDir::cleanPath(QFileInfo(p).isAbsolute() ? p : QDir(dir).filePath(p));
    };

    s.pastaPrograma = r.text("Agente", "PastaPrograma");
    // An empty PastaPrograma means the executable's folder.
    s.pastaPrograma = s.pastaPrograma.isEmpty() ? QDir::cleanPath(executableDir)
                                                : absolute(baseDir, s.pastaPrograma);
    s.programFiles = r.text("Agente", "ProgramFiles");
    s.programFiles =
        s.programFiles.isEmpty() ? QStringLiteral("/opt") : absolute(baseDir, s.programFiles);
    // An empty value yields no stations: every blank piece is dropped.
    for (const QString& name : r.text("Agente", "EstacoesInternas").split(QLatin1Char(';'))) {
        if (!name.trimmed().isEmpty()) {
            s.estacoesInternas << name.trimmed();
        }
    }
    // Read after pastaPrograma is resolved, since a relative path is taken below that folder.
    s.bibliotecaSenha = absolute(s.pastaPrograma, r.required("Agente", "BibliotecaSenha"));
    s.manterBackupsLocais = r.number("Agente", "ManterBackupsLocais", 0);
    s.idadeMaximaBackupHoras = r.number("Agente", "IdadeMaximaBackupHoras", 1);
    s.limiteEnvioKiBs = r.number("Transferencia", "LimiteEnvioKiBs", 0);
    s.reenvioEsperas = r.lido("Transferencia", "ReenvioEsperas", LeEsperas,
                              "uma lista de esperas como 5min,15min,1h (unidades s, min, h)");
    // number already rules out negatives; this adds the upper bound of 100.
    s.reenvioDispersaoPct = r.number("Transferencia", "ReenvioDispersaoPct", 0);
    if (s.reenvioDispersaoPct > 100) {
        throw SettingsError(
            QStringLiteral("Arquivo de configuração %1: [Transferencia] ReenvioDispersaoPct "
                           "vai de 0 a 100")
                .arg(path));
    }
    s.janelaEnvio = r.lido("Transferencia", "JanelaEnvio", LeJanelaEnvio,
                           "uma janela do dia como 22:00-06:00 (ou vazio: o dia todo)");
    // Any non-zero number turns it on.
    s.janelaValeParaBackupDiario = r.number("Transferencia", "JanelaValeParaBackupDiario", 0) != 0;
    s.espelhoSessaoOciosaS = r.number("Transferencia", "EspelhoSessaoOciosaS", 1);
    s.prazoSemProgressoS = r.number("Transferencia", "PrazoSemProgressoS", 0);

    s.bancoUsuario = r.required("BancoConfiguracao", "Usuario");
    s.bancoSenha = r.required("BancoConfiguracao", "Senha");

    s.senhaFB3 = r.required("Firebird", "SenhaFB3");
    s.senhaBancos = r.required("Firebird", "SenhaBancos");
    s.senhaRestauracao = r.required("Firebird", "SenhaRestauracao");
    // Empty pieces are dropped; the order of the remaining entries is kept.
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
    // Read with text, so an empty value is allowed and replaced by systemctl.
    s.servicoControle = r.text("Servico", "Controle");
    if (s.servicoControle.isEmpty()) {
        s.servicoControle = QStringLiteral("systemctl");
    }
    // Copies the noted keys in ChavesComPadrao order, not in the order they were read; contains
    // also keeps a key noted twice from appearing twice.
    for (const ChaveComPadrao& c : ChavesComPadrao) {
        const QString nome = QStringLiteral("[%1] %2").arg(QString::fromLatin1(c.secao),
                                                           QString::fromLatin1(c.chave));
        if (r.ausentes().contains(nome)) {
            s.chavesAusentes << nome;
        }
    }
    return s;
}

QString AgentSettings::programPath(const QString& fileName) const {
    return QDir(pastaPrograma).filePath(fileName);
}

// Does nothing when no key is missing, so the program folder is created only when there is a line
// to write.
void RegistraChavesAusentes(const AgentSettings& s) {
    if (s.chavesAusentes.isEmpty()) {
        return;
    }
    // The program folder is created, with ModoPastaPrivada, before anything is logged.
    createFolders(s.pastaPrograma, ModoPastaPrivada);
    for (const ChaveComPadrao& c : ChavesComPadrao) {
        const QString nome = QStringLiteral("[%1] %2").arg(QString::fromLatin1(c.secao),
                                                           QString::fromLatin1(c.chave));
        if (!s.chavesAusentes.contains(nome)) {
            continue;
        }
        // For a key that falls back to another key, the line names that key, never its value, so
        // no password reaches the log.
        const QString valor =
            c.igualA ? QStringLiteral("o valor de [%1] %2")
                           .arg(QString::fromLatin1(c.secao), QString::fromLatin1(c.igualA))
                     : QStringLiteral("o padrão \"%1\"").arg(QString::fromLatin1(c.padrao));
        GravaLog(QStringLiteral("Configuração"),
                 QStringLiteral("A chave %1 não está em %2 (arquivo de uma versão anterior): "
                                "usado %3")
                     .arg(nome, s.filePath, valor));
    }
}

} // namespace backupov
