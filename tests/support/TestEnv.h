#pragma once

#include "db/FirebirdClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace backupov::test {

// The scratch folder of this test run: $BACKUPOV_TEST_ROOT, or the build folder's default.
// The service harness keeps its servers' data below it.
QString testRoot();

// A value of tests/harness/test-settings.ini; fails the test (throws) when missing.
QString setting(const QString& section, const QString& key);
int intSetting(const QString& section, const QString& key);

// A new empty folder below the run's scratch folder, unique for this call.
QString scratchDir(const QString& name);

// Firebird test server.
QString firebirdUser();
QString firebirdPassword();
// "127.0.0.1/3052:" + path
QString firebirdLocation(const QString& path);
// The test server's account for a database location.
db::FbConnectParams firebirdParams(const QString& location);

// A loopback TCP port nobody listens on (bound for a moment, then let go).
quint16 portaFechada();

// Writes a file (creating its folder) or reads one whole; a file that cannot be read
// gives empty text.
void writeFile(const QString& path, const QByteArray& content);
inline void writeFile(const QString& path, const QString& content) {
    writeFile(path, content.toUtf8());
}
inline void writeFile(const QString& path, const char* content) {
    writeFile(path, QByteArray(content));
}
QString readFile(const QString& path);
// The size of a file once it has not changed for 300 ms (a server still writing what a cut
// session left), waiting up to 10 s; -1 when there is no such file.
qint64 stableFileSize(const QString& path);

// A value of the shipped settings file config/backup-ov.ini (empty when missing).
QString shippedSetting(const QString& section, const QString& key);

} // namespace backupov::test
