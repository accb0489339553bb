/*
 * Tests the Firebird support helpers with no server involved. parseServiceReply receives
 * hand-built service query buffers and must return the decoded lines plus whether the service has
 * more output, or throw FirebirdError when it cannot read the buffer. GbakErrors collects gbak
 * output one line at a time and keeps only the error text. bancoSendoSoltoPeloServidor tells, from
 * a status vector, whether the server was letting go of a database file. Each test is a table of
 * cases, and SCOPED_TRACE names the case that fails.
 */
#include "db/FirebirdSupport.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using backupov::db::FirebirdError;
using backupov::db::fbsupport::GbakErrors;
using backupov::db::fbsupport::parseServiceReply;

namespace {

using Bytes = std::vector<unsigned char>;

// isc_info_svc_line item with its two length bytes (low first).
Bytes line(const std::string& text) {
    // Three header bytes come before the text. For the 1000-character line the length bytes are
    // 0xe8 then 0x03, since 1000 = 3 * 256 + 232.
    Bytes b(text.size() + 3);
    b[0] = isc_info_svc_line;
    b[1] = static_cast<unsigned char>(text.size() & 0xff);
    b[2] = static_cast<unsigned char>(text.size() >> 8);
    std::copy(text.begin(), text.end(), b.begin() + 3);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    // The zero bytes after the items show that the parser stops at isc_info_end or
    // isc_info_truncated and does not read the leftover buffer as items.
    all.resize(all.size() + 16, 0); // the rest of the caller's buffer
    return all;
}

// A one-item byte list, so it can sit in concat's list next to line() results.
const Bytes End{isc_info_end};

} // namespace

// more is false only for an empty line followed by the end item. A timeout, data not ready, or a
// truncation after a line all keep it true. The first case shows the trailing space and newline
// trimmed. The Latin-1 case shows bytes that are not valid UTF-8 giving the same text as the UTF-8
// case.
TEST(FirebirdServiceReply, GivesTheLinesAndWhetherTheServiceGoesOn) {
    const std::string longLine(1000, 'x');
    const struct {
        const char* name;
        Bytes reply;
        QStringList lines;
        bool more;
    } cases[] = {
        {"a line",
         concat({line("gbak:readied database /d/x.fdb for backup \n"), End}),
         {QStringLiteral("gbak:readied database /d/x.fdb for backup")},
         true},
        {"non-ASCII UTF-8",
         concat({line("gbak:tabela AÇÃO"), End}),
         {QStringLiteral("gbak:tabela AÇÃO")},
         true},
        {"Latin-1 bytes",
         concat({line("gbak:tabela A\xc7\xc3O"), End}),
         {QStringLiteral("gbak:tabela AÇÃO")},
         true},
        {"a long line", concat({line(longLine), End}), {QString::fromStdString(longLine)}, true},
        {"no output within the wait", concat({line(""), {isc_info_svc_timeout}, End}), {}, true},
        {"no output yet", concat({line(""), {isc_info_data_not_ready}, End}), {}, true},
        {"a line, then no room",
         concat({line("gbak:x"), {isc_info_truncated}}),
         {QStringLiteral("gbak:x")},
         true},
        {"the end of the output", concat({line(""), End}), {}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto reply = parseServiceReply(tc.reply.data(), tc.reply.size());
        EXPECT_EQ(reply.lines, tc.lines);
        EXPECT_EQ(reply.more, tc.more);
    }
}

// Each reply is malformed in one way. A declared length of 0x40 (64) is followed by only two
// bytes. A length is cut after its first byte. A truncation comes before any line. An item code is
// unknown.
TEST(FirebirdServiceReply, RejectsWhatItCannotRead) {
    const struct {
        const char* name;
        Bytes reply;
    } cases[] = {
        {"line longer than the reply", {isc_info_svc_line, 0x40, 0x00, 'a', 'b'}},
        {"length cut off", {isc_info_svc_line, 0x40}},
        {"not even one line fits", {isc_info_truncated, 0, 0, 0}},
        {"unknown item", {0x7f, isc_info_end}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_THROW(parseServiceReply(tc.reply.data(), tc.reply.size()), FirebirdError);
    }
}

// In the failure case the "gbak: ERROR:" prefix and the spaces after it are dropped. The "Exiting
// before completion" line is kept whole, and plain progress lines add nothing.
TEST(FirebirdServiceReply, GbakErrorLinesMakeTheFailure) {
    const struct {
        const char* name;
        QStringList output;
        QStringList errors;
    } cases[] = {
        {"success",
         {QStringLiteral("gbak:readied database x for backup"),
          QStringLiteral("gbak:closing file, committing, and finishing. 100 bytes written")},
         {}},
        {"failure",
         {QStringLiteral("gbak:opened file x.fbk"), QStringLiteral("gbak: ERROR:cannot open x"),
          QStringLiteral("gbak: ERROR:    No such file or directory"),
          QStringLiteral("gbak:Exiting before completion due to errors")},
         {QStringLiteral("cannot open x"), QStringLiteral("No such file or directory"),
          QStringLiteral("gbak:Exiting before completion due to errors")}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        GbakErrors errors;
        for (const QString& line : tc.output) {
            errors.add(line);
        }
        EXPECT_EQ(errors.errors(), tc.errors);
    }
}

TEST(FirebirdServiceReply, TheServerLettingGoOfADatabaseIsToldFromRealFailures) {
    using backupov::db::fbsupport::bancoSendoSoltoPeloServidor;
    static const char Stat[] = "stat";
    static const char Menor[] = "File size is less than expected";
    static const char Outro[] = "File size is less than expected, and more";
    // String arguments travel in the intptr_t status vector as pointers, so each C string's
    // address is stored as a number.
    const auto texto = [](const char* s) { return reinterpret_cast<intptr_t>(s); };
    struct Caso {
        const char* nome;
        std::vector<intptr_t> erros;
        bool solto;
    };
    // The counted case reads only 31 characters of Outro, exactly "File size is less than
    // expected", so it matches. The same pointer passed as a plain string carries the longer text
    // and does not match. EBADF counts as an errno or as interpreted text, but not as a plain
    // number argument.
    const std::vector<Caso> casos = {
        {"stat on a closed descriptor",
         {isc_arg_gds, isc_sys_request, isc_arg_string, texto(Stat), isc_arg_unix, EBADF,
          isc_arg_end},
         true},
        {"the same from a remote server, which sends its system's error as text",
         {isc_arg_gds, isc_sys_request, isc_arg_string, texto("fstat"), isc_arg_interpreted,
          texto("Bad file descriptor"), isc_arg_end},
         true},
        {"another system error as text",
         {isc_arg_gds, isc_sys_request, isc_arg_string, texto("open"), isc_arg_interpreted,
          texto("Permission denied"), isc_arg_end},
         false},
        {"read of a file shorter than its header",
         {isc_arg_gds, isc_io_error, isc_arg_string, texto("read"), isc_arg_string,
          texto("/dados/a.fdb"), isc_arg_gds, isc_io_read_err, isc_arg_gds, isc_random,
          isc_arg_string, texto(Menor), isc_arg_end},
         true},
        {"the same text counted",
         {isc_arg_gds, isc_random, isc_arg_cstring, 31, texto(Outro), isc_arg_end},
         true},
        {"a full disk",
         {isc_arg_gds, isc_io_error, isc_arg_string, texto("write"), isc_arg_unix, ENOSPC,
          isc_arg_end},
         false},
        {"a file the server may not open",
         {isc_arg_gds, isc_io_error, isc_arg_string, texto("open"), isc_arg_unix, EACCES,
          isc_arg_end},
         false},
        {"a longer text that only starts the same",
         {isc_arg_gds, isc_random, isc_arg_string, texto(Outro), isc_arg_end},
         false},
        {"a wrong password", {isc_arg_gds, isc_login, isc_arg_end}, false},
        {"EBADF's number as a plain number argument",
         {isc_arg_gds, isc_random, isc_arg_number, EBADF, isc_arg_end},
         false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(bancoSendoSoltoPeloServidor(c.erros.data()), c.solto);
    }
    // A null status vector counts as the server not letting go.
    EXPECT_FALSE(bancoSendoSoltoPeloServidor(nullptr));
}
