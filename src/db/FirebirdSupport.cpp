/*
 * Helpers for the Firebird client code: each finish() overload ends one kind of interface and
 * falls back to release() when that fails, status errors become FirebirdError text, and two checks
 * spot the error a database file being let go of by the server produces, one in status vectors and
 * one in text lines. parseServiceReply turns one service query buffer into trimmed lines and a
 * flag telling whether more output may follow. GbakErrors keeps the error part of those lines.
 * ParameterBlock wraps an XPB builder, and each insert goes through its own status.
 */
#include "db/FirebirdSupport.h"

#include <QStringDecoder>
#include <array>
#include <cerrno>
#include <string_view>

namespace backupov::db::fbsupport {

using namespace Firebird;

// In the Firebird API a successful rollback, detach, free, close or cancel also releases the
// interface, so release() is called only on failure, to free the handle anyway.
void finish(IMaster* master, ITransaction* p) noexcept {
    CheckStatus status(master);
    p->rollback(status.get());
    if (status.failed()) {
        p->release();
    }
}

void finish(IMaster* master, IAttachment* p) noexcept {
    CheckStatus status(master);
    p->detach(status.get());
    if (status.failed()) {
        p->release();
    }
}

void finish(IMaster* master, IService* p) noexcept {
    CheckStatus status(master);
    p->detach(status.get());
    if (status.failed()) {
        p->release();
    }
}

void finish(IMaster* master, IStatement* p) noexcept {
    CheckStatus status(master);
    p->free(status.get());
    if (status.failed()) {
        p->release();
    }
}

void finish(IMaster* master, IResultSet* p) noexcept {
    CheckStatus status(master);
    p->close(status.get());
    if (status.failed()) {
        p->release();
    }
}

void finish(IMaster* master, IBlob* p) noexcept {
    // cancel() drops a blob being written; for one being read it is the same as close().
    CheckStatus status(master);
    p->cancel(status.get());
    if (status.failed()) {
        p->release();
    }
}

// The text is clamped to the buffer size, since n may report more than fit, then decoded and
// trimmed. An empty result gets a fixed message, so callers never show a bare context.
QString formatStatus(IMaster* master, IStatus* status) {
    std::array<char, 8192> buffer{};
    const unsigned n = master->getUtilInterface()->formatStatus(
        buffer.data(), static_cast<unsigned>(buffer.size()), status);
    QString text =
        decodeText(buffer.data(), static_cast<qsizetype>(qMin<size_t>(n, buffer.size()))).trimmed();
    return text.isEmpty() ? QStringLiteral("erro desconhecido do Firebird") : text;
}

void throwError(IMaster* master, const QString& context, const FbException& e) {
    throw FirebirdError(context + QStringLiteral(": ") + formatStatus(master, e.getStatus()));
}

namespace {

// The size check's text is the server's own, in English whatever the locale. A remote
// server sends its system's error as text (in the server's language: English, as a server
// started without a locale of its own writes it); a local one as the number.
constexpr std::string_view ArquivoMenor = "File size is less than expected";
constexpr std::string_view Descritor = "Bad file descriptor";

// Exact comparison: status vector strings hold the message alone.
bool textoDeBancoSendoSolto(std::string_view texto) {
    return texto == ArquivoMenor || texto == Descritor;
}

} // namespace

// Substring match, because output lines carry prefixes such as "gbak: ERROR:" around the server's
// text.
bool linhasDeBancoSendoSolto(const QStringList& lines) {
    for (const QString& l : lines) {
        if (l.contains(QLatin1String(ArquivoMenor.data(), qsizetype(ArquivoMenor.size()))) ||
            l.contains(QLatin1String(Descritor.data(), qsizetype(Descritor.size())))) {
            return true;
        }
    }
    return false;
}

// Walks the status vector as (type, value) pairs, except isc_arg_cstring, which is (type, length,
// pointer). For {isc_arg_gds, code, isc_arg_unix, EBADF, isc_arg_end} the second pair matches and
// the result is true.
bool bancoSendoSoltoPeloServidor(const intptr_t* v) {
    if (v == nullptr) {
        return false;
    }
    while (v[0] != isc_arg_end) {
        switch (v[0]) {
        case isc_arg_unix:
            if (v[1] == EBADF) {
                return true;
            }
            break;
        case isc_arg_string:
        case isc_arg_interpreted:
            if (v[1] != 0 && textoDeBancoSendoSolto(reinterpret_cast<const char*>(v[1]))) {
                return true;
            }
            break;
        case isc_arg_cstring:
            if (v[2] != 0 && textoDeBancoSendoSolto(std::string_view(
                                 reinterpret_cast<const char*>(v[2]), static_cast<size_t>(v[1])))) {
                return true;
            }
            v += 3;
            continue;
        default:
            break;
        }
        v += 2;
    }
    return false;
}

// Stateless, so each call decodes on its own. Any invalid UTF-8 sequence makes the whole text fall
// back to Latin-1, which never fails.
QString decodeText(const char* data, qsizetype size) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(data, size));
    if (utf8.hasError()) {
        return QString::fromLatin1(data, size);
    }
    return text;
}

namespace {

const QString GbakError = QStringLiteral("gbak: ERROR:");

[[noreturn]] void badReply(const QString& why) {
    throw FirebirdError(
        QStringLiteral("Resposta inválida do gerenciador de serviços do Firebird: %1").arg(why));
}

} // namespace

// Each item is one byte. A line item is followed by a 16-bit little-endian length and then that
// many bytes. Stops at isc_info_end or at the end of the buffer.
ServiceReply parseServiceReply(const unsigned char* data, size_t size) {
    ServiceReply reply;
    const unsigned char* p = data;
    const unsigned char* const end = data + size;
    while (p < end && *p != isc_info_end) {
        const unsigned char item = *p++;
        switch (item) {
        case isc_info_svc_line: {
            if (end - p < 2) {
                badReply(QStringLiteral("comprimento truncado"));
            }
            // Example: p[0] = 0x10 and p[1] = 0x01 give 16 + 256 = 272 bytes.
            const size_t length = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
            p += 2;
            if (static_cast<size_t>(end - p) < length) {
                badReply(QStringLiteral("linha truncada"));
            }
            // A zero-length line leaves `more` unchanged, so on its own it marks the end of the
            // output.
            if (length > 0) {
                // gbak ends its lines with a blank, some with a newline
                QString line =
                    decodeText(reinterpret_cast<const char*>(p), static_cast<qsizetype>(length));
                while (!line.isEmpty() && line.back().isSpace()) {
                    line.chop(1);
                }
                reply.lines << line;
                reply.more = true;
            }
            p += length;
            break;
        }
        case isc_info_svc_timeout:    // nothing within the wait: still running
        case isc_info_data_not_ready: // same, without a wait
            reply.more = true;
            break;
        // Lines already parsed are kept; the remainder comes with the next query.
        case isc_info_truncated:
            // The rest did not fit. Without even one line in it no reply ever will.
            if (reply.lines.isEmpty()) {
                badReply(QStringLiteral("não coube no espaço reservado"));
            }
            reply.more = true;
            return reply;
        default:
            badReply(QStringLiteral("item %1 inesperado").arg(item));
        }
    }
    return reply;
}

// Once a "gbak: ERROR:" line is seen, every later line is kept as its continuation. Lines before
// it are ignored. "gbak: ERROR: foo" adds "foo".
void GbakErrors::add(const QString& line) {
    if (line.startsWith(GbakError)) {
        errors_ << line.mid(GbakError.size()).trimmed();
    } else if (!errors_.isEmpty()) {
        errors_ << line.trimmed();
    }
}

// status_ is kept for every later builder call.
ParameterBlock::ParameterBlock(IMaster* master, unsigned kind) : status_(master) {
    builder_ = master->getUtilInterface()->getXpbBuilder(status_.get(), kind, nullptr, 0);
}

ParameterBlock::~ParameterBlock() {
    if (builder_) {
        builder_->dispose();
    }
}

ParameterBlock& ParameterBlock::tag(unsigned char tag) {
    builder_->insertTag(status_.get(), tag);
    return *this;
}

ParameterBlock& ParameterBlock::integer(unsigned char tag, int value) {
    builder_->insertInt(status_.get(), tag, value);
    return *this;
}

// Strings are inserted as UTF-8 bytes.
ParameterBlock& ParameterBlock::string(unsigned char tag, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    builder_->insertBytes(status_.get(), tag, bytes.constData(),
                          static_cast<unsigned>(bytes.size()));
    return *this;
}

// Reads the builder's current buffer, so call it only after every insert. Tags appear in the order
// they were inserted.
unsigned ParameterBlock::length() {
    return builder_->getBufferLength(status_.get());
}

const unsigned char* ParameterBlock::data() {
    return builder_->getBuffer(status_.get());
}

} // namespace backupov::db::fbsupport
