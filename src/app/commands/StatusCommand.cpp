// `backup-ov status [--json]`: how the backups stand, from the state file the backup runs
// write (backup/BackupStatus.h judges it). For a monitor: exit 0 only when every selected
// system has a recent good backup.

#include "app/commands/Commands.h"
#include "backup/BackupStatus.h"
#include "backup/UploadQueue.h"
#include "updater/UpdateGuard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>

namespace backupov {

int statusCommand(Args a) {
    const bool json = a.rest.removeAll(QStringLiteral("--json")) > 0;
    if (!a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("status aceita só --json"));
    }
    AgentSettings s;
    try {
        // No program-log line here: a monitor asks every few minutes.
        const QString exeDir = QCoreApplication::applicationDirPath();
        s = AgentSettings::load(AgentSettings::locate(a.config, exeDir), exeDir);
    } catch (const SettingsError& e) {
        err() << "backup-ov: " << QString::fromStdString(e.what()) << '\n';
        return 2;
    }
    StatusBackups status = AvaliaArquivoDeEstado(
        EstadoBackups::caminho(s), s.idadeMaximaBackupHoras, QDateTime::currentDateTime());
    // The archives waiting for their upload.
    QString erroFila;
    const std::vector<EntradaFilaEnvio> fila = LeFilaEnvio(CaminhoFilaEnvio(s), &erroFila);
    AcrescentaFila(status, fila, erroFila, s.idadeMaximaBackupHoras, QDateTime::currentDateTime());
    // The configuration database's update that did not complete: told, not judged.
    if (const QString aviso = AvisoAtualizacaoBanco(s); !aviso.isEmpty()) {
        AcrescentaAviso(status, aviso);
    }
    if (json) {
        out() << QJsonDocument(status.json).toJson(QJsonDocument::Indented);
    } else {
        out() << status.texto;
    }
    if (!status.falha.isEmpty()) {
        err() << "backup-ov: " << status.falha << '\n';
    }
    return status.ok ? 0 : 1;
}

} // namespace backupov
