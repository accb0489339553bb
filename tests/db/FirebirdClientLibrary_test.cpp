#include "db/FirebirdClient.h"

#include <firebird/Interface.h>
#include <gtest/gtest.h>

using backupov::db::FbClientLibrary;
using backupov::db::FirebirdError;

namespace {

const QString ClientFile = QStringLiteral("/usr/lib/x86_64-linux-gnu/libfbclient.so.2");

} // namespace

TEST(FirebirdClientLibrary, LoadsAClientLibraryFromAFile) {
    const auto library = FbClientLibrary::load(ClientFile);
    ASSERT_NE(library->master(), nullptr);
    EXPECT_EQ(library->fileName(), ClientFile);
    // A Firebird 3 (or newer) client: major version in the high byte.
    EXPECT_GE(library->master()->getUtilInterface()->getClientVersion() >> 8, 3u);
    EXPECT_TRUE(FbClientLibrary::system()->fileName().isEmpty());
}

TEST(FirebirdClientLibrary, FilesThatAreNoClientLibraryAreNamedInTheError) {
    const struct {
        QString file;
        const char* says;
    } cases[] = {
        {QStringLiteral("/nao/existe/libfbclient.so"), "No such file"},
        {QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1"), "fb_get_master_interface"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file.toStdString());
        try {
            FbClientLibrary::load(tc.file);
            ADD_FAILURE() << "loaded";
        } catch (const FirebirdError& e) {
            EXPECT_TRUE(e.message().contains(tc.file)) << e.what();
            EXPECT_TRUE(e.message().contains(QLatin1String(tc.says))) << e.what();
        }
    }
}

TEST(FirebirdClientLibrary, LoadOrSystemFallsBackToTheLinkedLibrary) {
    const auto system = FbClientLibrary::system();
    EXPECT_EQ(FbClientLibrary::system(), system);
    EXPECT_EQ(FbClientLibrary::loadOrSystem(QString()), system);
    EXPECT_EQ(FbClientLibrary::loadOrSystem(QStringLiteral("/nao/existe/libfbclient.so")), system);
    EXPECT_EQ(FbClientLibrary::loadOrSystem(QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1")),
              system);
    EXPECT_EQ(FbClientLibrary::loadOrSystem(ClientFile)->fileName(), ClientFile);
}
