#include "db/DatabaseLocation.h"
#include "db/FirebirdClient.h"
#include "db/FirebirdSupport.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

// Type mapping of this layer.
//
// Parameters are described by a message of our own, one field per QVariant, and the
// server converts each to the type the statement expects:
//   QString             VARCHAR CHARACTER SET UTF8 (longer than a VARCHAR can be: a text
//                       BLOB in UTF8)
//   int, uint, short    INTEGER (uint above INT_MAX: BIGINT)
//   qlonglong           BIGINT (qulonglong as long as it fits)
//   bool                BOOLEAN
//   double, float       DOUBLE PRECISION
//   QDate / QTime       DATE / TIME
//   QDateTime           TIMESTAMP, in local time
//   QByteArray          BLOB SUB_TYPE BINARY, written before the statement runs
//   null QVariant       NULL (so are a typed null and an invalid QDate, QTime, QDateTime)
// Columns are read with the statement's own output description:
//   SMALLINT, INTEGER   int            BIGINT   qlonglong
//   NUMERIC/DECIMAL     double (any scaled integer: the value divided by 10^scale, so
//                       precision beyond a double's ~15 digits is lost)
//   FLOAT, DOUBLE       double
//   CHAR, VARCHAR       QString, decoded from UTF-8 (Latin-1 when the bytes are not
//                       UTF-8); CHARACTER SET OCTETS gives QByteArray. CHAR keeps its
//                       padding spaces up to the declared length in characters (the
//                       server pads a UTF8 CHAR(n) to 4n bytes; spaces past n characters
//                       are dropped, nothing else).
//   DATE, TIME, TIMESTAMP  QDate, QTime, QDateTime (local time)
//   BOOLEAN             bool
//   BLOB SUB_TYPE TEXT  QString; any other BLOB: QByteArray
//   NULL                null QVariant

namespace backupov::db {

using namespace Firebird;
using fbsupport::Handle;
using fbsupport::ParameterBlock;
using fbsupport::ThrowStatus;

namespace {

constexpr unsigned Dialect = 3;
constexpr unsigned CharsetOctets = 1;
constexpr unsigned CharsetUnicodeFss = 3;
constexpr unsigned CharsetUtf8 = 4;
constexpr int BlobSubTypeText = 1;
// The longest VARCHAR a message field can hold, in bytes.
constexpr qsizetype MaxVarchar = 32765;
constexpr qsizetype BlobSegment = 32768;
constexpr qsizetype SqlInError = 200;

QString sqlForError(const QString& sql) {
    const QString simplified = sql.simplified();
    return simplified.size() > SqlInError ? simplified.left(SqlInError) + QStringLiteral("...")
                                          : simplified;
}

template <class T> void put(std::vector<unsigned char>& buffer, unsigned offset, const T& value) {
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}

template <class T> T get(const std::vector<unsigned char>& buffer, unsigned offset) {
    T value{};
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

// A message buffer: message offsets are aligned for the message's start, and
// operator new gives storage aligned for any of the field types.
std::vector<unsigned char> messageBuffer(unsigned length) {
    return std::vector<unsigned char>(length, 0);
}

} // namespace

namespace {

// Whether the status says the attachment itself is gone (the server stopped or restarted,
// the network cut it): nothing more can be done on it, it must be opened again.
bool conexaoPerdida(const FbException& e) {
    const intptr_t* v = e.getStatus()->getErrors();
    if (v == nullptr) {
        return false;
    }
    while (v[0] != isc_arg_end) {
        if (v[0] == isc_arg_gds) {
            switch (v[1]) {
            case isc_network_error:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_lost_db_connection:
            case isc_conn_lost:
            case isc_att_shutdown:
            case isc_shutdown:
            case isc_bad_db_handle:
                return true;
            default:
                break;
            }
        }
        v += v[0] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

} // namespace

struct FbConnection::Impl {
    explicit Impl(IMaster* m) : master(m), util(m->getUtilInterface()) {
        provider = Handle<IProvider>(master, master->getDispatcher());
    }

    IMaster* master;
    IUtil* util;
    Handle<IProvider> provider;
    // One call at a time: pumped calls from nested event handlers may reach the same
    // connection from two worker threads (a timer's statement while a backup's waits).
    std::recursive_mutex mutex;
    // Whether `attachment` is set, readable without the lock (the main thread asks while a
    // worker may hold it for a long statement).
    std::atomic<bool> aberta{false};
    std::atomic<bool> emTransacao{false};
    // Opened by the owner and not closed by it since: an attachment the server lost is
    // opened again at the next statement.
    bool desejada = false;
    Handle<IAttachment> attachment;
    Handle<ITransaction> transaction; // the explicit one, between startTransaction and commit

    struct Outcome {
        SqlResult result;
        qint64 affected = 0;
    };

    ITransaction* beginTransaction(ThrowStatus& status) {
        // The builder starts the block with isc_tpb_version3 itself.
        ParameterBlock tpb(master, IXpbBuilder::TPB);
        tpb.tag(isc_tpb_read_committed)
            .tag(isc_tpb_rec_version)
            .tag(isc_tpb_wait)
            .tag(isc_tpb_write);
        return attachment->startTransaction(status.get(), tpb.length(), tpb.data());
    }

    // --- parameters ---

    enum class ParamKind {
        Null,
        Text,
        TextBlob,
        Long,
        Int64,
        Double,
        Bool,
        Date,
        Time,
        Timestamp,
        Blob
    };

    struct Param {
        ParamKind kind = ParamKind::Null;
        QByteArray bytes;
        qint64 integer = 0;
        double real = 0;
        QDate date;
        QTime time;
    };

    static Param classify(const QVariant& value, int index) {
        Param p;
        // A typed null (QVariant(QMetaType)) and an invalid date or time are NULL too.
        if (value.isNull()) {
            return p;
        }
        switch (value.typeId()) {
        case QMetaType::QString:
            p.bytes = value.toString().toUtf8();
            p.kind = p.bytes.size() > MaxVarchar ? ParamKind::TextBlob : ParamKind::Text;
            return p;
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::UShort:
            p.kind = ParamKind::Long;
            p.integer = value.toInt();
            return p;
        case QMetaType::UInt:
            p.integer = value.toUInt();
            p.kind =
                p.integer > std::numeric_limits<qint32>::max() ? ParamKind::Int64 : ParamKind::Long;
            return p;
        case QMetaType::LongLong:
            p.kind = ParamKind::Int64;
            p.integer = value.toLongLong();
            return p;
        case QMetaType::ULongLong:
            if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
                break;
            }
            p.kind = ParamKind::Int64;
            p.integer = value.toLongLong();
            return p;
        case QMetaType::Bool:
            p.kind = ParamKind::Bool;
            p.integer = value.toBool() ? 1 : 0;
            return p;
        case QMetaType::Double:
        case QMetaType::Float:
            p.kind = ParamKind::Double;
            p.real = value.toDouble();
            return p;
        case QMetaType::QDate:
            p.date = value.toDate();
            p.kind = p.date.isValid() ? ParamKind::Date : ParamKind::Null;
            return p;
        case QMetaType::QTime:
            p.time = value.toTime();
            p.kind = p.time.isValid() ? ParamKind::Time : ParamKind::Null;
            return p;
        case QMetaType::QDateTime: {
            const QDateTime local = value.toDateTime().toLocalTime();
            if (!local.isValid()) {
                return p;
            }
            p.kind = ParamKind::Timestamp;
            p.date = local.date();
            p.time = local.time();
            return p;
        }
        case QMetaType::QByteArray:
            p.kind = ParamKind::Blob;
            p.bytes = value.toByteArray();
            return p;
        default:
            break;
        }
        throw FirebirdError(
            QStringLiteral("Parâmetro %1 do comando SQL tem um tipo não suportado (%2)")
                .arg(index + 1)
                .arg(QString::fromLatin1(value.typeName())));
    }

    struct Input {
        Handle<IMessageMetadata> metadata;
        std::vector<unsigned char> buffer;
    };

    ISC_QUAD writeBlob(ThrowStatus& status, ITransaction* tra, const QByteArray& bytes) {
        ISC_QUAD id{};
        Handle<IBlob> blob(master, attachment->createBlob(status.get(), tra, &id, 0, nullptr));
        for (qsizetype at = 0; at < bytes.size(); at += BlobSegment) {
            const qsizetype n = qMin(BlobSegment, bytes.size() - at);
            blob->putSegment(status.get(), static_cast<unsigned>(n), bytes.constData() + at);
        }
        blob->close(status.get());
        blob.closed();
        return id;
    }

    Input bindParams(ThrowStatus& status, ITransaction* tra, const QVariantList& values) {
        std::vector<Param> params;
        params.reserve(static_cast<size_t>(values.size()));
        for (int i = 0; i < values.size(); ++i) {
            params.push_back(classify(values[i], i));
        }

        const auto count = static_cast<unsigned>(params.size());
        Handle<IMetadataBuilder> builder(master, master->getMetadataBuilder(status.get(), count));
        for (unsigned i = 0; i < count; ++i) {
            const Param& p = params[i];
            unsigned type = SQL_VARYING;
            unsigned length = 1;
            int subType = 0;
            unsigned charset = CharsetUtf8;
            switch (p.kind) {
            case ParamKind::Null:
                break;
            case ParamKind::Text:
                length = static_cast<unsigned>(qMax<qsizetype>(1, p.bytes.size()));
                break;
            case ParamKind::TextBlob:
                type = SQL_BLOB;
                subType = BlobSubTypeText;
                length = sizeof(ISC_QUAD);
                break;
            case ParamKind::Blob:
                type = SQL_BLOB;
                length = sizeof(ISC_QUAD);
                charset = 0;
                break;
            case ParamKind::Long:
                type = SQL_LONG;
                length = sizeof(ISC_LONG);
                break;
            case ParamKind::Int64:
                type = SQL_INT64;
                length = sizeof(ISC_INT64);
                break;
            case ParamKind::Double:
                type = SQL_DOUBLE;
                length = sizeof(double);
                break;
            case ParamKind::Bool:
                type = SQL_BOOLEAN;
                length = sizeof(FB_BOOLEAN);
                break;
            case ParamKind::Date:
                type = SQL_TYPE_DATE;
                length = sizeof(ISC_DATE);
                break;
            case ParamKind::Time:
                type = SQL_TYPE_TIME;
                length = sizeof(ISC_TIME);
                break;
            case ParamKind::Timestamp:
                type = SQL_TIMESTAMP;
                length = sizeof(ISC_TIMESTAMP);
                break;
            }
            builder->setType(status.get(), i, type);
            builder->setSubType(status.get(), i, subType);
            builder->setLength(status.get(), i, length);
            builder->setCharSet(status.get(), i, charset);
            builder->setScale(status.get(), i, 0);
        }

        Input input;
        input.metadata = Handle<IMessageMetadata>(master, builder->getMetadata(status.get()));
        IMessageMetadata* meta = input.metadata.get();
        input.buffer = messageBuffer(meta->getMessageLength(status.get()));
        auto& buffer = input.buffer;

        for (unsigned i = 0; i < count; ++i) {
            const Param& p = params[i];
            const unsigned offset = meta->getOffset(status.get(), i);
            put<ISC_SHORT>(buffer, meta->getNullOffset(status.get(), i),
                           p.kind == ParamKind::Null ? -1 : 0);
            switch (p.kind) {
            case ParamKind::Null:
                break;
            case ParamKind::Text:
                put<ISC_USHORT>(buffer, offset, static_cast<ISC_USHORT>(p.bytes.size()));
                std::memcpy(buffer.data() + offset + sizeof(ISC_USHORT), p.bytes.constData(),
                            static_cast<size_t>(p.bytes.size()));
                break;
            case ParamKind::TextBlob:
                // The message field says text in UTF8; the blob holds the bytes as they are.
                put(buffer, offset, writeBlob(status, tra, p.bytes));
                break;
            case ParamKind::Blob:
                put(buffer, offset, writeBlob(status, tra, p.bytes));
                break;
            case ParamKind::Long:
                put(buffer, offset, static_cast<ISC_LONG>(p.integer));
                break;
            case ParamKind::Int64:
                put(buffer, offset, static_cast<ISC_INT64>(p.integer));
                break;
            case ParamKind::Double:
                put(buffer, offset, p.real);
                break;
            case ParamKind::Bool:
                put(buffer, offset, static_cast<FB_BOOLEAN>(p.integer != 0 ? FB_TRUE : FB_FALSE));
                break;
            case ParamKind::Date:
                put(buffer, offset, encodeDate(p.date));
                break;
            case ParamKind::Time:
                put(buffer, offset, encodeTime(p.time));
                break;
            case ParamKind::Timestamp:
                put(buffer, offset, ISC_TIMESTAMP{encodeDate(p.date), encodeTime(p.time)});
                break;
            }
        }
        return input;
    }

    ISC_DATE encodeDate(const QDate& date) const {
        return util->encodeDate(static_cast<unsigned>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()));
    }

    ISC_TIME encodeTime(const QTime& time) const {
        // fractions are ten-thousandths of a second
        return util->encodeTime(
            static_cast<unsigned>(time.hour()), static_cast<unsigned>(time.minute()),
            static_cast<unsigned>(time.second()), static_cast<unsigned>(time.msec()) * 10);
    }

    QDate decodeDate(ISC_DATE value) const {
        unsigned year = 0;
        unsigned month = 0;
        unsigned day = 0;
        util->decodeDate(value, &year, &month, &day);
        return QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
    }

    QTime decodeTime(ISC_TIME value) const {
        unsigned hours = 0;
        unsigned minutes = 0;
        unsigned seconds = 0;
        unsigned fractions = 0;
        util->decodeTime(value, &hours, &minutes, &seconds, &fractions);
        return QTime(static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                     static_cast<int>(fractions / 10));
    }

    // --- columns ---

    QByteArray readBlob(ThrowStatus& status, ITransaction* tra, ISC_QUAD id) {
        Handle<IBlob> blob(master, attachment->openBlob(status.get(), tra, &id, 0, nullptr));
        QByteArray bytes;
        std::vector<char> segment(static_cast<size_t>(BlobSegment));
        for (;;) {
            unsigned got = 0;
            const int result = blob->getSegment(status.get(), static_cast<unsigned>(segment.size()),
                                                segment.data(), &got);
            if (result == IStatus::RESULT_NO_DATA) {
                break;
            }
            bytes.append(segment.data(), static_cast<qsizetype>(got));
        }
        blob->close(status.get());
        blob.closed();
        return bytes;
    }

    QVariant readColumn(ThrowStatus& status, ITransaction* tra, IMessageMetadata* meta, unsigned i,
                        const std::vector<unsigned char>& buffer) {
        if (get<ISC_SHORT>(buffer, meta->getNullOffset(status.get(), i)) != 0) {
            return {};
        }
        const unsigned offset = meta->getOffset(status.get(), i);
        const unsigned type = meta->getType(status.get(), i) & ~1u;
        const int scale = meta->getScale(status.get(), i);
        const auto scaled = [scale](qint64 value) -> QVariant {
            return static_cast<double>(value) / std::pow(10.0, -scale);
        };
        switch (type) {
        case SQL_SHORT: {
            const auto v = get<ISC_SHORT>(buffer, offset);
            return scale < 0 ? scaled(v) : QVariant(static_cast<int>(v));
        }
        case SQL_LONG: {
            const auto v = get<ISC_LONG>(buffer, offset);
            return scale < 0 ? scaled(v) : QVariant(static_cast<int>(v));
        }
        case SQL_INT64: {
            const auto v = get<ISC_INT64>(buffer, offset);
            return scale < 0 ? scaled(v) : QVariant(static_cast<qlonglong>(v));
        }
        case SQL_FLOAT:
            return static_cast<double>(get<float>(buffer, offset));
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            return get<double>(buffer, offset);
        case SQL_BOOLEAN:
            return get<FB_BOOLEAN>(buffer, offset) != FB_FALSE;
        case SQL_TYPE_DATE:
            return decodeDate(get<ISC_DATE>(buffer, offset));
        case SQL_TYPE_TIME:
            return decodeTime(get<ISC_TIME>(buffer, offset));
        case SQL_TIMESTAMP: {
            const auto v = get<ISC_TIMESTAMP>(buffer, offset);
            return QDateTime(decodeDate(v.timestamp_date), decodeTime(v.timestamp_time));
        }
        case SQL_TEXT:
        case SQL_VARYING: {
            const unsigned charset = meta->getCharSet(status.get(), i);
            const char* data = reinterpret_cast<const char*>(buffer.data() + offset);
            qsizetype size = meta->getLength(status.get(), i);
            if (type == SQL_VARYING) {
                size = get<ISC_USHORT>(buffer, offset);
                data += sizeof(ISC_USHORT);
            }
            if (charset == CharsetOctets) {
                return QByteArray(data, size);
            }
            QString text = fbsupport::decodeText(data, size);
            if (type == SQL_TEXT) {
                // The server pads CHAR(n) to its length in bytes; keep n characters.
                const qsizetype bytesPerChar = charset == CharsetUtf8         ? 4
                                               : charset == CharsetUnicodeFss ? 3
                                                                              : 1;
                const qsizetype chars = size / bytesPerChar;
                while (text.size() > chars && text.endsWith(QLatin1Char(' '))) {
                    text.chop(1);
                }
            }
            return text;
        }
        case SQL_BLOB: {
            const QByteArray bytes = readBlob(status, tra, get<ISC_QUAD>(buffer, offset));
            if (meta->getSubType(status.get(), i) == BlobSubTypeText) {
                return fbsupport::decodeText(bytes);
            }
            return bytes;
        }
        case SQL_NULL:
            return {};
        default:
            break;
        }
        throw FirebirdError(QStringLiteral("A coluna %1 tem um tipo do Firebird não suportado (%2)")
                                .arg(QString::fromUtf8(meta->getAlias(status.get(), i)))
                                .arg(type));
    }

    QStringList columnNames(ThrowStatus& status, IMessageMetadata* meta) {
        QStringList names;
        const unsigned count = meta->getCount(status.get());
        for (unsigned i = 0; i < count; ++i) {
            QString name = QString::fromUtf8(meta->getAlias(status.get(), i));
            if (name.isEmpty()) {
                name = QString::fromUtf8(meta->getField(status.get(), i));
            }
            names << name;
        }
        return names;
    }

    std::vector<QVariant> readRow(ThrowStatus& status, ITransaction* tra, IMessageMetadata* meta,
                                  const std::vector<unsigned char>& buffer) {
        const unsigned count = meta->getCount(status.get());
        std::vector<QVariant> row;
        row.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            row.push_back(readColumn(status, tra, meta, i, buffer));
        }
        return row;
    }

    // --- statements ---

    // `executou` turns true just before the statement can take effect on the server (its
    // execute or cursor open); a failure before that point left nothing done.
    Outcome runIn(ITransaction* tra, const QString& sql, const QVariantList& params,
                  bool& executou) {
        ThrowStatus status(master);
        const QByteArray text = sql.toUtf8();
        Handle<IStatement> statement(
            master,
            attachment->prepare(status.get(), tra, static_cast<unsigned>(text.size()),
                                text.constData(), Dialect, IStatement::PREPARE_PREFETCH_METADATA));

        switch (statement->getType(status.get())) {
        case isc_info_sql_stmt_start_trans:
        case isc_info_sql_stmt_commit:
        case isc_info_sql_stmt_rollback:
            throw FirebirdError(QStringLiteral("Controle de transação por SQL não é aceito; use "
                                               "startTransaction(), commit() e rollback()"));
        default:
            break;
        }

        {
            Handle<IMessageMetadata> expected(master, statement->getInputMetadata(status.get()));
            const unsigned wanted = expected->getCount(status.get());
            if (wanted != static_cast<unsigned>(params.size())) {
                throw FirebirdError(QStringLiteral("O comando espera %1 parâmetro(s) e recebeu %2")
                                        .arg(wanted)
                                        .arg(params.size()));
            }
        }
        Input input;
        if (!params.isEmpty()) {
            input = bindParams(status, tra, params);
        }
        IMessageMetadata* inMeta = input.metadata.get();
        void* inBuffer = input.buffer.empty() ? nullptr : input.buffer.data();

        Handle<IMessageMetadata> outMeta(master, statement->getOutputMetadata(status.get()));
        const unsigned outCount = outMeta->getCount(status.get());
        std::vector<unsigned char> outBuffer =
            messageBuffer(outMeta->getMessageLength(status.get()));

        Outcome outcome;
        outcome.result = SqlResult(columnNames(status, outMeta.get()));
        executou = true;
        if (statement->getFlags(status.get()) & IStatement::FLAG_HAS_CURSOR) {
            Handle<IResultSet> cursor(master, statement->openCursor(status.get(), tra, inMeta,
                                                                    inBuffer, outMeta.get(), 0));
            while (cursor->fetchNext(status.get(), outBuffer.data()) == IStatus::RESULT_OK) {
                outcome.result.addRow(readRow(status, tra, outMeta.get(), outBuffer));
            }
            cursor->close(status.get());
            cursor.closed();
        } else {
            // EXECUTE PROCEDURE and ... RETURNING give their one row through execute().
            statement->execute(status.get(), tra, inMeta, inBuffer,
                               outCount > 0 ? outMeta.get() : nullptr,
                               outCount > 0 ? outBuffer.data() : nullptr);
            if (outCount > 0) {
                outcome.result.addRow(readRow(status, tra, outMeta.get(), outBuffer));
            }
        }
        outcome.affected = static_cast<qint64>(statement->getAffectedRecords(status.get()));
        statement->free(status.get());
        statement.closed();
        return outcome;
    }

    // The attachment the server lost: released without another word to the server, and
    // its transaction with it (the server has rolled it back).
    void perdeAnexo() noexcept {
        if (transaction) {
            transaction->release();
            transaction.closed();
        }
        if (attachment) {
            attachment->release();
            attachment.closed();
        }
        emTransacao = false;
        aberta = false;
    }

    Outcome run(const QString& sql, const QVariantList& params) {
        if (!attachment) {
            if (!desejada || !reabre) {
                throw FirebirdError(
                    QStringLiteral("Conexão com o banco de dados Firebird não está aberta"));
            }
            // Lost earlier: this statement reopens it (and raises when it cannot).
            reabre();
        }
        for (int tentativa = 1;; ++tentativa) {
            bool executou = false;
            const bool explicita = static_cast<bool>(transaction);
            try {
                if (transaction) {
                    return runIn(transaction.get(), sql, params, executou);
                }
                ThrowStatus status(master);
                Handle<ITransaction> own(master, beginTransaction(status));
                Outcome outcome = runIn(own.get(), sql, params, executou);
                own->commit(status.get());
                own.closed();
                return outcome;
            } catch (const FbException& e) {
                if (conexaoPerdida(e)) {
                    perdeAnexo();
                    // Found dead before the statement could do anything, in a transaction
                    // of its own: it runs once more on a new attachment (so the first
                    // heartbeat after a server restart already gets through). Otherwise
                    // it fails, and the next statement opens the attachment again.
                    if (tentativa == 1 && !executou && !explicita && reabre) {
                        reabre();
                        continue;
                    }
                }
                fbsupport::throwError(
                    master, QStringLiteral("Erro no comando SQL [%1]").arg(sqlForError(sql)), e);
            }
        }
    }

    // Opens the attachment again with the owner's parameters (set by FbConnection).
    std::function<void()> reabre;
};

FbConnection::FbConnection(std::shared_ptr<FbClientLibrary> library)
    : library_(std::move(library)) {
    if (!library_) {
        library_ = FbClientLibrary::system();
    }
    impl_ = std::make_unique<Impl>(library_->master());
    impl_->reabre = [this] {
        abre(QStringLiteral("Não foi possível reconectar ao banco de dados '%1'"));
    };
}

FbConnection::~FbConnection() {
    close();
}

namespace {

// The connection string of a location text; FirebirdError when it is no location.
QString connectionString(const QString& location) {
    try {
        return DatabaseLocation::parse(location).connectionString();
    } catch (const FirebirdError&) {
        throw;
    } catch (const DbError& e) {
        throw FirebirdError(e.message());
    }
}

} // namespace

void FbConnection::open() {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    close();
    abre(QStringLiteral("Não foi possível conectar ao banco de dados '%1'"));
}

void FbConnection::abre(const QString& contexto) {
    const QString connection = connectionString(params_.location);
    try {
        ThrowStatus status(impl_->master);
        ParameterBlock dpb(impl_->master, IXpbBuilder::DPB);
        dpb.string(isc_dpb_user_name, params_.user)
            .string(isc_dpb_password, params_.password)
            .string(isc_dpb_lc_ctype, params_.charset)
            .integer(isc_dpb_sql_dialect, static_cast<int>(Dialect));
        if (!params_.role.isEmpty()) {
            dpb.string(isc_dpb_sql_role_name, params_.role);
        }
        const QByteArray name = connection.toUtf8();
        impl_->attachment = Handle<IAttachment>(
            impl_->master, impl_->provider->attachDatabase(status.get(), name.constData(),
                                                           dpb.length(), dpb.data()));
        impl_->aberta = true;
        impl_->desejada = true;
    } catch (const FbException& e) {
        fbsupport::throwError(impl_->master, contexto.arg(connection), e);
    }
}

void FbConnection::createDatabase(int pageSize) {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    close();
    const QString connection = connectionString(params_.location);
    try {
        ThrowStatus status(impl_->master);
        ParameterBlock dpb(impl_->master, IXpbBuilder::DPB);
        dpb.string(isc_dpb_user_name, params_.user)
            .string(isc_dpb_password, params_.password)
            .string(isc_dpb_lc_ctype, params_.charset)
            .integer(isc_dpb_sql_dialect, static_cast<int>(Dialect))
            .integer(isc_dpb_page_size, pageSize)
            .string(isc_dpb_set_db_charset, QStringLiteral("UTF8"));
        const QByteArray name = connection.toUtf8();
        impl_->attachment = Handle<IAttachment>(
            impl_->master, impl_->provider->createDatabase(status.get(), name.constData(),
                                                           dpb.length(), dpb.data()));
        impl_->aberta = true;
        impl_->desejada = true;
    } catch (const FbException& e) {
        fbsupport::throwError(
            impl_->master,
            QStringLiteral("Não foi possível criar o banco de dados '%1'").arg(connection), e);
    }
}

void FbConnection::close() noexcept {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    impl_->transaction.reset(); // rolls back
    impl_->attachment.reset();  // detaches
    impl_->emTransacao = false;
    impl_->aberta = false;
    impl_->desejada = false;
}

bool FbConnection::isOpen() const {
    return impl_->aberta;
}

qint64 FbConnection::execute(const QString& sql, const QVariantList& params) {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    return impl_->run(sql, params).affected;
}

SqlResult FbConnection::query(const QString& sql, const QVariantList& params) {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    return impl_->run(sql, params).result;
}

void FbConnection::startTransaction() {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    if (!impl_->attachment && impl_->desejada) {
        impl_->reabre();
    }
    if (!impl_->attachment) {
        throw FirebirdError(
            QStringLiteral("Conexão com o banco de dados Firebird não está aberta"));
    }
    if (impl_->transaction) {
        throw FirebirdError(QStringLiteral("Já existe uma transação em andamento"));
    }
    try {
        ThrowStatus status(impl_->master);
        impl_->transaction = Handle<ITransaction>(impl_->master, impl_->beginTransaction(status));
        impl_->emTransacao = true;
    } catch (const FbException& e) {
        if (conexaoPerdida(e)) {
            impl_->perdeAnexo();
        }
        fbsupport::throwError(impl_->master, QStringLiteral("Não foi possível iniciar a transação"),
                              e);
    }
}

void FbConnection::commit() {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    impl_->emTransacao = false;
    if (!impl_->transaction) {
        throw FirebirdError(QStringLiteral("Não há transação em andamento para confirmar"));
    }
    try {
        ThrowStatus status(impl_->master);
        impl_->transaction->commit(status.get());
        impl_->transaction.closed();
    } catch (const FbException& e) {
        // A transaction that failed to commit is rolled back and ended here.
        if (conexaoPerdida(e)) {
            impl_->perdeAnexo();
        }
        impl_->transaction.reset();
        fbsupport::throwError(impl_->master,
                              QStringLiteral("Não foi possível confirmar a transação"), e);
    }
}

void FbConnection::rollback() noexcept {
    const std::lock_guard<std::recursive_mutex> trava(impl_->mutex);
    impl_->transaction.reset();
    impl_->emTransacao = false;
}

bool FbConnection::inTransaction() const {
    return impl_->emTransacao;
}

} // namespace backupov::db
