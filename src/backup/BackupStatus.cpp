/*
 * Keeps the agent's per-system backup state in a JSON file in its program folder, and judges it
 * for the `status` command. Reading takes only a regular file up to a size cap, with a matching
 * format version. Writing pads the text with trailing blanks, and when saveFile fails it rewrites
 * the existing file in place. RegistraExecucao records each run and prunes older local archives;
 * MarcaChegada, MarcaEnviado and MarcaRelatorioPerdido later update the same file after uploads.
 * Each of these loads the whole file, changes it and writes it back. AvaliaBackups then turns a
 * loaded state into an ok/fail verdict as JSON and as text, and AcrescentaFila adds the upload
 * queue to it.
 */
#include "backup/BackupStatus.h"

#include "backup/UploadQueue.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"
#include "platform/FileModes.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace backupov {

namespace {

// Written as "versao"; carrega rejects any other value, so raising it makes older files unreadable
// and carregaOuNovo starts them afresh.
constexpr int VersaoFormato = 1;
// A state file larger than this is not one the agent wrote.
constexpr qint64 TamanhoMaximo = 16 * 1024 * 1024;

// A verified archive's name: a description, the run's date and time, ".FBK.zip".
const QRegularExpression NomeArquivoVerificado(
    QStringLiteral("^(.+)_\\d{1,2}_\\d{1,2}_\\d{4}__\\d{1,2}_\\d{1,2}_\\d{1,2}\\.FBK\\.zip$"));

// A plain file (a link is not followed).
bool arquivoComum(const QString& arquivo) {
    // lstat does not follow a link, so a link, even to a regular file, gives false, as does a
    // missing path.
    struct stat st {};
    return ::lstat(QFile::encodeName(arquivo).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// `arquivo` is an archive of the same system as this run's `desteArquivo`: the same
// description, in the same folder (by the text itself: no ".." on the way), a plain file.
bool arquivoProprio(const QString& arquivo, const QString& desteArquivo) {
    // Example: "/bk/Loja_1_2_2024__3_4_5.FBK.zip" against this run's
    // "/bk/Loja_9_9_2024__1_1_1.FBK.zip": both capture "Loja" and share "/bk", so it is true if
    // the file is regular. A path such as "/bk/../bk/x" differs from its cleanPath and fails.
    const QFileInfo f(arquivo);
    const QFileInfo deste(desteArquivo);
    const QRegularExpressionMatch nome = NomeArquivoVerificado.match(f.fileName());
    const QRegularExpressionMatch desteNome = NomeArquivoVerificado.match(deste.fileName());
    return nome.hasMatch() && desteNome.hasMatch() && nome.captured(1) == desteNome.captured(1) &&
           arquivo == QDir::cleanPath(arquivo) && f.path() == deste.path() && arquivoComum(arquivo);
}

// Stored in UTC; an invalid time becomes an empty string, which momento reads back as an invalid
// QDateTime.
QString texto(const QDateTime& t) {
    return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString();
}

// Parses the ISO text and returns it in local time; empty or bad text gives an invalid time.
QDateTime momento(const QJsonValue& v) {
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.isValid() ? t.toLocalTime() : QDateTime();
}

// The inverse of deJson; tamanho goes out as a JSON number.
QJsonObject paraJson(const EstadoSistema& s) {
    QJsonArray mantidos;
    for (const ArquivoMantido& a : s.mantidos) {
        mantidos.append(QJsonObject{{QStringLiteral("arquivo"), a.arquivo},
                                    {QStringLiteral("quando"), texto(a.quando)},
                                    {QStringLiteral("enviado"), a.enviado}});
    }
    return QJsonObject{{QStringLiteral("codigo"), s.codigo},
                       {QStringLiteral("sistema"), s.sistema},
                       {QStringLiteral("ultimaExecucao"), texto(s.ultimaExecucao)},
                       {QStringLiteral("resultado"), s.resultado},
                       {QStringLiteral("arquivo"), s.arquivo},
                       {QStringLiteral("tamanho"), static_cast<double>(s.tamanho)},
                       {QStringLiteral("envioLigado"), s.envioLigado},
                       {QStringLiteral("enviado"), s.enviado},
                       {QStringLiteral("reportado"), s.reportado},
                       {QStringLiteral("ultimoVerificado"), texto(s.ultimoVerificado)},
                       {QStringLiteral("arquivoVerificado"), s.arquivoVerificado},
                       {QStringLiteral("mantidos"), mantidos}};
}

// Missing keys fall back to 0, empty text and false; tamanho falls back to -1, which the status
// output treats as an unknown size.
EstadoSistema deJson(const QJsonObject& o) {
    EstadoSistema s;
    s.codigo = o.value(QStringLiteral("codigo")).toInt();
    s.sistema = o.value(QStringLiteral("sistema")).toString();
    s.ultimaExecucao = momento(o.value(QStringLiteral("ultimaExecucao")));
    s.resultado = o.value(QStringLiteral("resultado")).toString();
    s.arquivo = o.value(QStringLiteral("arquivo")).toString();
    s.tamanho = static_cast<qint64>(o.value(QStringLiteral("tamanho")).toDouble(-1));
    s.envioLigado = o.value(QStringLiteral("envioLigado")).toBool();
    s.enviado = o.value(QStringLiteral("enviado")).toBool();
    s.reportado = o.value(QStringLiteral("reportado")).toBool();
    s.ultimoVerificado = momento(o.value(QStringLiteral("ultimoVerificado")));
    s.arquivoVerificado = o.value(QStringLiteral("arquivoVerificado")).toString();
    for (const QJsonValue& v : o.value(QStringLiteral("mantidos")).toArray()) {
        const QJsonObject a = v.toObject();
        ArquivoMantido m{a.value(QStringLiteral("arquivo")).toString(),
                         momento(a.value(QStringLiteral("quando"))),
                         a.value(QStringLiteral("enviado")).toBool()};
        // A kept entry without a path is dropped, so later steps never see an empty name.
        if (!m.arquivo.isEmpty()) {
            s.mantidos.push_back(std::move(m));
        }
    }
    return s;
}

// The state as it is, or a fresh one (the program log says why when the file was bad).
EstadoBackups carregaOuNovo(const QString& arquivo) {
    QString erro;
    std::optional<EstadoBackups> e = EstadoBackups::carrega(arquivo, &erro);
    if (!e) {
        // carrega leaves erro empty when the file does not exist, so a first run writes no log
        // line.
        if (!erro.isEmpty()) {
            GravaLog(QStringLiteral("Estado dos backups"),
                     erro + QStringLiteral(": o arquivo será refeito"));
        }
        return {};
    }
    return *std::move(e);
}

// The room the file keeps beyond its text (blanks, which JSON allows after the document):
// a rewrite in place of a slightly longer text still fits.
constexpr qsizetype Folga = 4096;

// Rounds text plus 4096 up to a multiple of 4096, for example 5000 bytes gives 12288: 7287 spaces,
// then a newline. Thus there are always at least 4096 padding bytes for a later gravaNoLugar.
QByteArray comFolga(const QByteArray& texto) {
    const qsizetype tamanho = (texto.size() + Folga + 4095) / 4096 * 4096;
    return texto + QByteArray(tamanho - texto.size() - 1, ' ') + '\n';
}

// Rewrites the agent's own state file in place, within the room it has (no new blocks on a
// full disk): the text, then blanks up to the file's size. False when it does not fit or
// the file is not a plain file of this account.
bool gravaNoLugar(const QString& arquivo, const QByteArray& texto, QString* motivo) {
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the open. Without
    // O_CREAT or O_TRUNC, only an existing file is opened and it keeps its size and blocks.
    const int fd = ::open(QFile::encodeName(arquivo).constData(),
                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *motivo = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The file must be a regular file owned by the effective user and at least as long as the new
    // text.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size >= texto.size();
    if (ok) {
        // Fills with spaces up to the old size, so the file never shrinks and the old text's tail
        // is overwritten by blanks that JSON accepts.
        const QByteArray cheio = texto + QByteArray(st.st_size - texto.size(), ' ');
        // Writes from offset 0 and fsyncs before reporting success; any failing step takes its
        // reason from errno.
        ok = ::lseek(fd, 0, SEEK_SET) == 0 && escreveTudo(fd, cheio) && ::fsync(fd) == 0;
        if (!ok) {
            *motivo = QString::fromLocal8Bit(std::strerror(errno));
        }
    } else {
        *motivo = QStringLiteral("o arquivo não tem espaço para o novo estado");
    }
    ::close(fd);
    return ok;
}

// A kept archive of the path `alvo` counts as uploaded; true when one did not yet.
bool marcaMantidoEnviado(EstadoBackups& e, const QString& alvo) {
    // Searches the kept lists of every system, comparing absolute paths, so a stored relative path
    // is resolved against the current directory. Returning false when nothing flipped lets callers
    // skip the write.
    bool mudou = false;
    for (auto& [codigo, s] : e.sistemas) {
        for (ArquivoMantido& a : s.mantidos) {
            if (!a.enviado && QFileInfo(a.arquivo).absoluteFilePath() == alvo) {
                a.enviado = true;
                mudou = true;
            }
        }
    }
    return mudou;
}

// A failed write is only logged; callers carry on.
void grava(const EstadoBackups& e, const QString& arquivo) {
    QString erro;
    if (!e.grava(arquivo, &erro)) {
        GravaLog(QStringLiteral("Estado dos backups"), erro);
    }
}

// Changes a state file that can be read; written when `muda` says it changed it.
void alteraEstado(const AgentSettings& settings, const std::function<bool(EstadoBackups&)>& muda) {
    // Unlike carregaOuNovo, a missing or unreadable file is left alone and nothing is created; the
    // file is written only when `muda` returns true.
    const QString caminho = EstadoBackups::caminho(settings);
    QString erro;
    std::optional<EstadoBackups> e = EstadoBackups::carrega(caminho, &erro);
    if (e && muda(*e)) {
        grava(*e, caminho);
    }
}

} // namespace

// The file named NomeArquivo in the agent's program path.
QString EstadoBackups::caminho(const AgentSettings& settings) {
    return settings.programPath(QString::fromLatin1(NomeArquivo));
}

std::optional<EstadoBackups> EstadoBackups::carrega(const QString& arquivo, QString* erro) {
    // Cleared first, so an empty erro with no result means "no file yet" rather than a failure.
    erro->clear();
    // Only a regular file, and only up to the cap: a FIFO in its place would hold the
    // reader for ever, a link to a device would be read without end.
    bool semArquivo = false;
    const std::optional<QByteArray> dados = platform::leArquivoRegular(
        arquivo, TamanhoMaximo, platform::Links::Segue, erro, &semArquivo);
    if (!dados) {
        // An absent file is not an error: the caller gets no state and an empty erro.
        if (semArquivo) {
            erro->clear();
        }
        return std::nullopt;
    }
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(*dados, &pe);
    // Anything that is not a JSON object with the current "versao" is refused as a whole; nothing
    // is partly loaded.
    if (pe.error != QJsonParseError::NoError || !doc.isObject() ||
        doc.object().value(QStringLiteral("versao")).toInt() != VersaoFormato) {
        *erro = QStringLiteral("%1 não é um arquivo de estado válido").arg(arquivo);
        return std::nullopt;
    }
    EstadoBackups e;
    const QJsonObject raiz = doc.object();
    // Selected systems keep their file order, which is also the order of the status output.
    for (const QJsonValue& v : raiz.value(QStringLiteral("selecionados")).toArray()) {
        const QJsonObject o = v.toObject();
        e.selecionados.emplace_back(o.value(QStringLiteral("codigo")).toInt(),
                                    o.value(QStringLiteral("sistema")).toString());
    }
    for (const QJsonValue& v : raiz.value(QStringLiteral("sistemas")).toArray()) {
        EstadoSistema s = deJson(v.toObject());
        // Entries are keyed by codigo, so a later duplicate code replaces an earlier one.
        e.sistemas[s.codigo] = std::move(s);
    }
    return e;
}

bool EstadoBackups::grava(const QString& arquivo, QString* erro) const {
    QJsonArray sel;
    for (const auto& [codigo, sistema] : selecionados) {
        sel.append(
            QJsonObject{{QStringLiteral("codigo"), codigo}, {QStringLiteral("sistema"), sistema}});
    }
    QJsonArray sis;
    for (const auto& [codigo, s] : sistemas) {
        sis.append(paraJson(s));
    }
    const QJsonObject raiz{{QStringLiteral("versao"), VersaoFormato},
                           {QStringLiteral("selecionados"), sel},
                           {QStringLiteral("sistemas"), sis}};
    // Indented text; the padding is added only when it is written.
    const QByteArray texto = QJsonDocument(raiz).toJson(QJsonDocument::Indented);
    QString motivo;
    // The folder is created with private mode before anything is written.
    if (!createFolders(QFileInfo(arquivo).absolutePath(), ModoPastaPrivada, &motivo)) {
        *erro = QStringLiteral("Não foi possível gravar %1: %2").arg(arquivo, motivo);
        return false;
    }
    // The padded text leaves room for a later in-place rewrite.
    if (saveFile(arquivo, comFolga(texto), ModoArquivoPrivado, &motivo)) {
        return true;
    }
    // No room for the temporary file (a full program folder): in place, when it fits.
    QString noLugar;
    // Writes the unpadded text; gravaNoLugar pads it to the file's existing size.
    if (gravaNoLugar(arquivo, texto, &noLugar)) {
        return true;
    }
    *erro = QStringLiteral("Não foi possível gravar %1: %2 (no lugar: %3)")
                .arg(arquivo, motivo, noLugar);
    return false;
}

// The order of the checks sets priority: unreachable over corrupted over unverified, then upload
// problems. Example: verified and uploaded with the report lost gives RelatorioPerdido; with
// upload off, any verified run is Verificado.
QString ResultadoDaExecucao(const ResultadoBackup& r) {
    if (!r.alcancado) {
        return QString::fromLatin1(resultado::Inacessivel);
    }
    if (r.corrompido) {
        return QString::fromLatin1(resultado::Corrompido);
    }
    if (!r.verificado()) {
        return QString::fromLatin1(resultado::Falhou);
    }
    if (r.tentouEnviar && !r.enviado) {
        return QString::fromLatin1(resultado::FalhaEnvio);
    }
    if (r.tentouEnviar && r.relatorioPerdido) {
        return QString::fromLatin1(resultado::RelatorioPerdido);
    }
    if (r.tentouEnviar && !r.reportado) {
        return QString::fromLatin1(resultado::RelatorioPendente);
    }
    return QString::fromLatin1(resultado::Verificado);
}

// Stores the systems that pass the list filter, in list order, as the ones status should judge.
void RegistraSelecionados(const AgentSettings& settings, const ListaSistemas& lista) {
    const QString arquivo = EstadoBackups::caminho(settings);
    EstadoBackups e = carregaOuNovo(arquivo);
    std::vector<std::pair<int, QString>> selecionados;
    for (const RegistroSistema& r : lista.all()) {
        if (ListaSistemas::passesFilter(r)) {
            selecionados.emplace_back(r.CODIGO, r.DESCRICAO);
        }
    }
    // Skips the write only when the list is unchanged and the file exists, so a first call creates
    // the file even with an empty list.
    if (selecionados == e.selecionados && QFileInfo::exists(arquivo)) {
        return;
    }
    e.selecionados = std::move(selecionados);
    grava(e, arquivo);
}

// Only kept archives of that path are marked; a system's last-run entry is not touched.
void MarcaEnviado(const AgentSettings& settings, const QString& arquivo) {
    alteraEstado(settings, [&](EstadoBackups& e) {
        return marcaMantidoEnviado(e, QFileInfo(arquivo).absoluteFilePath());
    });
}

// Records that a run's archive reached the server, with `reportado` telling whether the report
// went with it.
void MarcaChegada(const AgentSettings& settings, int codigo, const QString& arquivo,
                  bool reportado) {
    alteraEstado(settings, [&](EstadoBackups& e) {
        const QString alvo = QFileInfo(arquivo).absoluteFilePath();
        const bool mantido = marcaMantidoEnviado(e, alvo);
        const auto s = e.sistemas.find(codigo);
        // When the system's last run is for another archive or was already sent, only the
        // kept-list change counts for the write.
        if (s == e.sistemas.end() || s->second.arquivo.isEmpty() ||
            QFileInfo(s->second.arquivo).absoluteFilePath() != alvo || s->second.enviado) {
            return mantido;
        }
        EstadoSistema& sistema = s->second;
        sistema.enviado = true;
        sistema.reportado = reportado;
        sistema.resultado =
            QString::fromLatin1(reportado ? resultado::Verificado : resultado::RelatorioPendente);
        // Moves the last verified time up to this run. Example: a 10:00 run whose upload failed
        // left ultimoVerificado at 08:00; its arrival lifts it to 10:00 with this archive.
        if (!sistema.ultimoVerificado.isValid() ||
            sistema.ultimoVerificado < sistema.ultimaExecucao) {
            sistema.ultimoVerificado = sistema.ultimaExecucao;
            sistema.arquivoVerificado = sistema.arquivo;
        }
        return true;
    });
}

// Moves a system from RelatorioPendente to RelatorioPerdido, only when its last run is the same
// path string; anything else leaves the file unwritten.
void MarcaRelatorioPerdido(const AgentSettings& settings, int codigo, const QString& arquivo) {
    const QString caminho = EstadoBackups::caminho(settings);
    QString erro;
    std::optional<EstadoBackups> e = EstadoBackups::carrega(caminho, &erro);
    if (!e) {
        return;
    }
    const auto s = e->sistemas.find(codigo);
    if (s == e->sistemas.end() || s->second.arquivo != arquivo ||
        s->second.resultado != QLatin1String(resultado::RelatorioPendente)) {
        return;
    }
    s->second.resultado = QString::fromLatin1(resultado::RelatorioPerdido);
    s->second.reportado = false;
    grava(*e, caminho);
}

// Overwrites the system's entry with this run. `fim` becomes the run time and, when good, the
// verified time; `quando` dates the kept archive for ordering.
void RegistraExecucao(const AgentSettings& settings, int codigo, const QString& sistema,
                      const ResultadoBackup& r, const QDateTime& quando, bool backupLocal,
                      const QDateTime& fim, const std::function<void(const QString&)>& log) {
    const QString arquivo = EstadoBackups::caminho(settings);
    EstadoBackups e = carregaOuNovo(arquivo);
    EstadoSistema& s = e.sistemas[codigo];
    s.codigo = codigo;
    s.sistema = sistema;
    s.ultimaExecucao = fim;
    s.resultado = ResultadoDaExecucao(r);
    s.arquivo = r.arquivo;
    s.tamanho = r.tamanho;
    s.envioLigado = r.tentouEnviar;
    s.enviado = r.enviado;
    s.reportado = r.reportado;
    // Good means verified and, when upload was on, uploaded; otherwise the previous
    // ultimoVerificado and arquivoVerificado stay.
    const bool bom = r.verificado() && (!r.tentouEnviar || r.enviado);
    if (bom) {
        s.ultimoVerificado = fim;
        s.arquivoVerificado = r.arquivo;
    }

    // The verified archives kept: this run's, then those still there.
    const bool novoMantido = r.verificado() && backupLocal && QFileInfo::exists(r.arquivo);
    if (novoMantido) {
        // Drops an earlier entry of the same path first, so a repeated name is not counted twice.
        std::erase_if(s.mantidos, [&](const ArquivoMantido& a) { return a.arquivo == r.arquivo; });
        s.mantidos.push_back({r.arquivo, quando, r.enviado});
    }
    // Only a verified archive's name is kept in the list, a plain file that is still there.
    std::erase_if(s.mantidos, [](const ArquivoMantido& a) {
        return !NomeArquivoVerificado.match(QFileInfo(a.arquivo).fileName()).hasMatch() ||
               !arquivoComum(a.arquivo);
    });
    // Oldest first; entries with equal times keep their list order, so this run's entry stays
    // after older ones of the same time.
    std::stable_sort(
        s.mantidos.begin(), s.mantidos.end(),
        [](const ArquivoMantido& a, const ArquivoMantido& b) { return a.quando < b.quando; });

    // Older archives go only once a newer verified one is there.
    const int manter = settings.manterBackupsLocais;
    if (novoMantido && manter > 0) {
        // Whatever the file says, only this system's own archives in this run's backup
        // folder are counted and removed; other entries leave the list, their files as they
        // are.
        std::erase_if(s.mantidos, [&](const ArquivoMantido& a) {
            return !arquivoProprio(a.arquivo, r.arquivo);
        });
    }
    // Pruning happens only when this run added an archive and the list exceeds `manter`.
    if (novoMantido && manter > 0 && std::cmp_greater(s.mantidos.size(), manter)) {
        // Example: manter 3 with 5 entries gives 2; indexes 0 and 1 may go, 2 to 4 stay.
        const size_t antigos = s.mantidos.size() - static_cast<size_t>(manter);
        std::vector<ArquivoMantido> ficam;
        for (size_t i = 0; i < s.mantidos.size(); ++i) {
            const ArquivoMantido& a = s.mantidos[i];
            if (i >= antigos) {
                ficam.push_back(a);
            } else if (r.tentouEnviar && !a.enviado) {
                // Not on the server: the only copy there is, for a resend.
                log(QStringLiteral("Backup antigo mantido (não foi enviado): ") + a.arquivo);
                ficam.push_back(a);
            } else if (platform::removeFileIn(QFileInfo(a.arquivo).path(),
                                              QFileInfo(a.arquivo).fileName())) {
                log(QStringLiteral("Backup antigo removido (mantidos os %1 mais recentes): %2")
                        .arg(manter)
                        .arg(a.arquivo));
            } else {
                log(QStringLiteral("Não foi possível remover o backup antigo ") + a.arquivo);
                ficam.push_back(a);
            }
        }
        s.mantidos = std::move(ficam);
    }
    grava(e, arquivo);
}

// ---- The verdict of `status` --------------------------------------------------------------

namespace {

// A moment in ISO form with its offset from UTC; empty for none.
QString momentoIso(const QDateTime& t) {
    // Keeps the time's own offset rather than converting to UTC, so a local time prints with its
    // offset.
    return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString();
}

QString simNao(bool b) {
    return b ? QStringLiteral("sim") : QStringLiteral("não");
}

// Nothing to judge: not ok, for `motivo`.
StatusBackups semVeredicto(const QString& motivo, int limiteHoras) {
    // Only falha and the JSON are filled; the text stays empty.
    StatusBackups s;
    s.falha = motivo;
    s.json = QJsonObject{{QStringLiteral("ok"), false},
                         {QStringLiteral("error"), motivo},
                         {QStringLiteral("max_age_hours"), limiteHoras},
                         {QStringLiteral("systems"), QJsonArray()}};
    return s;
}

// One system's object of the --json document.
QJsonObject sistemaJson(int codigo, const QString& nome, const EstadoSistema* e, bool ok,
                        const QDateTime& verificado, double idade) {
    // Fields a system without any entry cannot have are JSON null; size is null when it is
    // negative.
    const auto nulo = QJsonValue(QJsonValue::Null);
    QJsonObject o{{QStringLiteral("code"), codigo},
                  {QStringLiteral("system"), nome},
                  {QStringLiteral("ok"), ok}};
    o.insert(QStringLiteral("last_run"), e ? QJsonValue(momentoIso(e->ultimaExecucao)) : nulo);
    o.insert(QStringLiteral("outcome"), e ? QJsonValue(e->resultado) : nulo);
    o.insert(QStringLiteral("archive"), e && !e->arquivo.isEmpty() ? QJsonValue(e->arquivo) : nulo);
    o.insert(QStringLiteral("size"),
             e && e->tamanho >= 0 ? QJsonValue(static_cast<double>(e->tamanho)) : nulo);
    o.insert(QStringLiteral("upload_on"), e && e->envioLigado);
    o.insert(QStringLiteral("uploaded"), e && e->enviado);
    o.insert(QStringLiteral("reported"), e && e->reportado);
    o.insert(QStringLiteral("last_verified"),
             verificado.isValid() ? QJsonValue(momentoIso(verificado)) : nulo);
    o.insert(QStringLiteral("last_verified_age_hours"),
             verificado.isValid() ? QJsonValue(qRound(idade * 100) / 100.0) : nulo);
    return o;
}

// One system's line of the text form.
QString sistemaTexto(int codigo, const QString& nome, const EstadoSistema* e, bool ok,
                     const QDateTime& verificado, double idade) {
    // "OK" is padded to the width of "FALHA " so the names line up.
    QString l = (ok ? QStringLiteral("OK    ") : QStringLiteral("FALHA ")) + nome +
                QStringLiteral(" (") + QString::number(codigo) + QStringLiteral("): ");
    if (!e) {
        l += QStringLiteral("nenhum backup registrado");
    } else {
        l += QStringLiteral("último backup ") + momentoIso(e->ultimaExecucao) +
             QStringLiteral(", ") + e->resultado;
        if (!e->arquivo.isEmpty()) {
            l += QStringLiteral(", ") + QFileInfo(e->arquivo).fileName();
            if (e->tamanho >= 0) {
                l += QStringLiteral(" (") + QString::number(e->tamanho) + QStringLiteral(" bytes)");
            }
        }
        // With upload off, "envio desligado" and "-" replace the sent and reported flags.
        l += QStringLiteral(", enviado: ") +
             (e->envioLigado ? simNao(e->enviado) : QStringLiteral("envio desligado")) +
             QStringLiteral(", registrado: ") +
             (e->envioLigado ? simNao(e->reportado) : QStringLiteral("-"));
    }
    // The age is shown with one decimal, or "nenhum" when no verified run exists.
    l += QStringLiteral("; último backup verificado: ") +
         (verificado.isValid() ? QStringLiteral("há %1 h").arg(idade, 0, 'f', 1)
                               : QStringLiteral("nenhum")) +
         QLatin1Char('\n');
    return l;
}

} // namespace

// `semEstado` is the reason used when no state was loaded. `limiteHoras` is the largest age, in
// hours, the last verified run may have.
StatusBackups AvaliaBackups(const std::optional<EstadoBackups>& estado, const QString& semEstado,
                            int limiteHoras, const QDateTime& agora) {
    if (!estado) {
        return semVeredicto(semEstado, limiteHoras);
    }
    // Falls back to the systems that have entries only when no selection was stored.
    std::vector<std::pair<int, QString>> sistemas = estado->selecionados;
    if (sistemas.empty()) {
        // The list was never loaded by this version: the systems that ran.
        for (const auto& [codigo, e] : estado->sistemas) {
            sistemas.emplace_back(codigo, e.sistema);
        }
    }
    if (sistemas.empty()) {
        return semVeredicto(QStringLiteral("nenhum sistema selecionado para backup"), limiteHoras);
    }

    StatusBackups s;
    s.ok = true;
    QJsonArray lista;
    for (const auto& [codigo, nome] : sistemas) {
        const auto it = estado->sistemas.find(codigo);
        const EstadoSistema* e = it == estado->sistemas.end() ? nullptr : &it->second;
        const QDateTime verificado = e ? e->ultimoVerificado : QDateTime();
        const double idade =
            verificado.isValid() ? static_cast<double>(verificado.secsTo(agora)) / 3600.0 : -1;
        // Example: with a 26 h limit, a verification 26.0 h ago passes and 26.01 h fails; a system
        // never verified fails.
        const bool ok = verificado.isValid() && idade <= limiteHoras;
        // One failing system fails the whole verdict, but every system is still listed.
        s.ok = s.ok && ok;
        lista.append(sistemaJson(codigo, nome, e, ok, verificado, idade));
        s.texto += sistemaTexto(codigo, nome, e, ok, verificado, idade);
    }
    s.json = QJsonObject{{QStringLiteral("ok"), s.ok},
                         {QStringLiteral("max_age_hours"), limiteHoras},
                         {QStringLiteral("checked_at"), momentoIso(agora)},
                         {QStringLiteral("systems"), lista}};
    if (!s.ok) {
        s.texto +=
            QStringLiteral("Há sistema sem backup verificado nas últimas %1 h.\n").arg(limiteHoras);
    }
    return s;
}

// Creates the "warnings" array on first use; a warning never changes ok.
void AcrescentaAviso(StatusBackups& status, const QString& aviso) {
    QJsonArray avisos = status.json.value(QStringLiteral("warnings")).toArray();
    avisos.append(aviso);
    status.json.insert(QStringLiteral("warnings"), avisos);
    status.texto += QStringLiteral("AVISO ") + aviso + QLatin1Char('\n');
}

void AcrescentaFila(StatusBackups& status, const std::vector<EntradaFilaEnvio>& fila,
                    const QString& erroFila, int limiteHoras, const QDateTime& agora) {
    // A queue read error becomes a warning and the queue entries are still listed.
    if (!erroFila.isEmpty()) {
        AcrescentaAviso(status, erroFila);
    }
    status.json.insert(QStringLiteral("upload_queue"), FilaEnvioJson(fila));
    bool antigo = false;
    for (const EntradaFilaEnvio& e : fila) {
        const double idade =
            e.quando.isValid() ? static_cast<double>(e.quando.secsTo(agora)) / 3600.0 : 0;
        antigo = antigo || idade > limiteHoras;
        status.texto +=
            QStringLiteral("FILA  %1 (%2): na fila desde %3, %4 tentativa(s), próxima %5%6\n")
                .arg(e.arquivo, e.sistema, momentoIso(e.enfileirado))
                .arg(e.tentativas)
                .arg(momentoIso(e.proximaTentativa),
                     e.ultimoErro.isEmpty() ? QString()
                                            : QStringLiteral(", último erro: ") + e.ultimoErro);
    }
    // Any entry older than the limit fails the verdict in both the JSON and the text.
    if (antigo) {
        status.ok = false;
        status.json.insert(QStringLiteral("ok"), false);
        status.texto += QStringLiteral("Há backup verificado que não chegou ao servidor há mais "
                                       "de %1 h.\n")
                            .arg(limiteHoras);
    }
}

StatusBackups AvaliaArquivoDeEstado(const QString& arquivo, int limiteHoras,
                                    const QDateTime& agora) {
    QString erro;
    const std::optional<EstadoBackups> estado = EstadoBackups::carrega(arquivo, &erro);
    // An empty erro means the file did not exist, so the reason says no backup was recorded;
    // otherwise carrega's message is used.
    return AvaliaBackups(estado,
                         erro.isEmpty() ? QStringLiteral("nenhum backup registrado: %1 não existe "
                                                         "(nenhum backup foi feito por esta "
                                                         "versão do agente)")
                                              .arg(arquivo)
                                        : erro,
                         limiteHoras, agora);
}

} // namespace backupov
