// The cause of a failed backup or test restore, told from the engine's and gbak's texts as
// the run receives them.

#include "backup/BackupRun.h"

#include <gtest/gtest.h>

using namespace backupov;

// Checks, case by case, that FalhaForaDoConteudo tells a failure caused by the backup's own data
// from one caused by what surrounds it. The data failures here are a duplicate in a unique index,
// an expected data attribute, indices that could not be activated, and a corrupt page. The other
// failures are a full disk, a lost or unreachable connection, a backup file that cannot be opened,
// a denied file creation, a refused service manager, and a gbak that cannot be started. Each case
// passes the whole message as the run would receive it, often several lines joined by newlines.
TEST(FalhaForaDoConteudo, TellsTheBackupsContentFromWhatWasAroundIt) {
    // One message and the expected answer, where true means the cause lies outside the backup's
    // content.
    struct Caso {
        const char* texto;
        bool foraDoConteudo;
    };
    const Caso casos[] = {
        // The backup's content: the corrupt-backup branch.
        {"Falha na restauração de 'a.FBK' para 'a.FBK.FDB': attempt to store duplicate value "
         "(visible to active transactions) in unique index \"UX_CHAVE\"\n"
         "Cannot create index UX_CHAVE",
         false},
        {"Falha na restauração de 'a.FBK' para 'a.FBK.FDB': expected data attribute", false},
        {"O gbak terminou com o código 1: o backup não pôde ser restaurado.\n"
         "gbak: ERROR:Database is not online due to failure to activate one or more indices.",
         false},
        {"Falha no backup de 'a.FDB' para 'a.FBK': database file appears corrupt ()\n"
         "-wrong page type",
         false},
        // Writing, room, the connection, permissions, the tool: not the content.
        {"Falha no backup de 'a.FDB' para 'a.FBK': free disk space exhausted\n"
         "-Exiting before completion due to errors",
         true},
        {"Falha na restauração de 'a.FBK' para 'a.FBK.FDB': I/O error during \"write\" "
         "operation for file \"a.FBK.FDB\"\n-Error while trying to write to file\n-No space "
         "left on device",
         true},
        {"Falha no backup de 'a.FDB' para 'a.FBK': Error reading data from the connection.", true},
        {"Falha no backup de 'a.FDB' para 'a.FBK': Unable to complete network request to host "
         "\"127.0.0.1\".",
         true},
        {"O gbak terminou com o código 1: o backup não foi gerado.\n"
         "gbak: ERROR:cannot open backup file /bancos/BKP/a.FBK",
         true},
        {"Falha na restauração de 'a.FBK' para 'a.FBK.FDB': I/O error during \"open O_CREAT\" "
         "operation for file \"a.FBK.FDB\"\n-Error while trying to create file\n-Permission "
         "denied",
         true},
        {"Não foi possível conectar ao gerenciador de serviços '127.0.0.1/3052:service_mgr': "
         "connection rejected by remote interface",
         true},
        {"Não foi possível iniciar /opt/gbak: No such file or directory", true},
    };
    // The literals are decoded as UTF-8 so the accented Portuguese wording reaches the function
    // intact, and the streamed text names the failing case in the test output.
    for (const Caso& c : casos) {
        EXPECT_EQ(FalhaForaDoConteudo(QString::fromUtf8(c.texto)), c.foraDoConteudo) << c.texto;
    }
}
