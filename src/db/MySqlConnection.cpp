#include "db/MySqlConnection.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QMetaType>
#include <QTime>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <errmsg.h>
#include <mutex>
#include <mysql.h>
#include <mysqld_error.h>
#include <vector>

namespace backupov::db {

namespace {

// Read and write time-outs of an open connection. They end a wait on a peer that vanished
// without closing the socket (cable pulled, server host frozen), which would otherwise block
// the thread forever. The read time-out also bounds how long the server may work on one
// statement before it answers, so it must not be too short: it is the connect time-out, but
// never below this floor, so that a short connect time-out (chosen to fail fast on an
// unreachable host) does not also abort a slow but healthy statement. The statements of this
// program are short; two minutes without a byte from the server means it is gone.
constexpr unsigned MinReadWriteTimeoutSeconds = 120;

// Connector/C needs mysql_library_init once per process before the first mysql_init, and
// that first call is not thread-safe. mysql_thread_init/mysql_thread_end are deprecated
// since Connector/C 3.0: mysql_init and mysql_real_connect set up what a thread needs.
void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw MySqlError(QStringLiteral("Não foi possível iniciar a biblioteca MariaDB"));
        }
    });
}

struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

constexpr qsizetype SqlExcerptLength = 200;

QString sqlExcerpt(const QString& sql) {
    const QString trimmed = sql.trimmed();
    if (trimmed.size() <= SqlExcerptLength) {
        return trimmed;
    }
    return trimmed.left(SqlExcerptLength) + QStringLiteral("…");
}

QString stmtError(MYSQL_STMT* stmt) {
    return QStringLiteral("%1 (%2)")
        .arg(QString::fromUtf8(mysql_stmt_error(stmt)))
        .arg(mysql_stmt_errno(stmt));
}

// One bound parameter's value; it must stay where it is while the statement executes.
struct ParamValue {
    long long integer = 0;
    double real = 0;
    MYSQL_TIME time{};
    QByteArray bytes;
    unsigned long length = 0;
};

void fillDate(MYSQL_TIME& t, QDate d) {
    t.year = static_cast<unsigned>(d.year());
    t.month = static_cast<unsigned>(d.month());
    t.day = static_cast<unsigned>(d.day());
}

void fillTime(MYSQL_TIME& t, QTime tm) {
    t.hour = static_cast<unsigned>(tm.hour());
    t.minute = static_cast<unsigned>(tm.minute());
    t.second = static_cast<unsigned>(tm.second());
    t.second_part = static_cast<unsigned long>(tm.msec()) * 1000UL;
}

// Fills bind and value from one QVariant. An invalid date, time or date-time is bound as
// NULL, as is a null QVariant. Throws for a type that has no MySQL counterpart.
void bindParam(const QVariant& v, int index, int count, MYSQL_BIND& bind, ParamValue& value) {
    std::memset(&bind, 0, sizeof bind);
    if (v.isNull()) {
        bind.buffer_type = MYSQL_TYPE_NULL;
        return;
    }
    auto bindInteger = [&](long long n, bool isUnsigned) {
        value.integer = n;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &value.integer;
        bind.is_unsigned = isUnsigned ? 1 : 0;
    };
    auto bindTemporal = [&](enum_field_types type, enum_mysql_timestamp_type timeType) {
        value.time.time_type = timeType;
        bind.buffer_type = type;
        bind.buffer = &value.time;
        bind.buffer_length = sizeof value.time;
    };
    switch (v.typeId()) {
    case QMetaType::Bool:
        bindInteger(v.toBool() ? 1 : 0, false);
        return;
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        bindInteger(v.toLongLong(), false);
        return;
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // The bits of the unsigned value; is_unsigned tells the server how to read them.
        bindInteger(static_cast<long long>(v.toULongLong()), true);
        return;
    case QMetaType::Float:
    case QMetaType::Double:
        value.real = v.toDouble();
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &value.real;
        return;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const bool text = v.typeId() == QMetaType::QString;
        value.bytes = text ? v.toString().toUtf8() : v.toByteArray();
        value.length = static_cast<unsigned long>(value.bytes.size());
        bind.buffer_type = text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        // data() of an empty QByteArray is a valid pointer to "", never null.
        bind.buffer = value.bytes.data();
        bind.buffer_length = value.length;
        bind.length = &value.length;
        return;
    }
    case QMetaType::QDate: {
        const QDate d = v.toDate();
        if (!d.isValid()) {
            bind.buffer_type = MYSQL_TYPE_NULL;
            return;
        }
        fillDate(value.time, d);
        bindTemporal(MYSQL_TYPE_DATE, MYSQL_TIMESTAMP_DATE);
        return;
    }
    case QMetaType::QTime: {
        const QTime t = v.toTime();
        if (!t.isValid()) {
            bind.buffer_type = MYSQL_TYPE_NULL;
            return;
        }
        fillTime(value.time, t);
        bindTemporal(MYSQL_TYPE_TIME, MYSQL_TIMESTAMP_TIME);
        return;
    }
    case QMetaType::QDateTime: {
        // Stored as the local wall-clock time, as results are read back in local time.
        const QDateTime dt = v.toDateTime().toLocalTime();
        if (!dt.isValid()) {
            bind.buffer_type = MYSQL_TYPE_NULL;
            return;
        }
        fillDate(value.time, dt.date());
        fillTime(value.time, dt.time());
        bindTemporal(MYSQL_TYPE_DATETIME, MYSQL_TIMESTAMP_DATETIME);
        return;
    }
    default:
        throw MySqlError(QStringLiteral("Parâmetro %1 de %2: tipo %3 não suportado")
                             .arg(index + 1)
                             .arg(count)
                             .arg(QString::fromLatin1(v.typeName())));
    }
}

// How a result column is fetched and what QVariant it becomes: integers qlonglong (qulonglong
// when unsigned, and for BIT), FLOAT and DOUBLE double, DECIMAL its exact text as QString
// (a double would lose digits: amounts and DECIMAL(30,10) values must come back as stored),
// text QString, binary strings QByteArray, DATE QDate, DATETIME and TIMESTAMP QDateTime in
// local time (milliseconds kept, smaller fractions dropped), TIME QTime.
enum class ColumnKind {
    Null,
    Signed,
    Unsigned,
    Float,
    Double,
    Text,
    Decimal,
    Bytes,
    Bit,
    Date,
    DateTime,
    Time
};

constexpr unsigned BinaryCharset = 63;

ColumnKind kindOf(const MYSQL_FIELD& f) {
    switch (f.type) {
    case MYSQL_TYPE_NULL:
        return ColumnKind::Null;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
        return (f.flags & UNSIGNED_FLAG) != 0 ? ColumnKind::Unsigned : ColumnKind::Signed;
    case MYSQL_TYPE_FLOAT:
        return ColumnKind::Float;
    case MYSQL_TYPE_DOUBLE:
        return ColumnKind::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
        return ColumnKind::Decimal;
    case MYSQL_TYPE_BIT:
        return ColumnKind::Bit;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return ColumnKind::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return ColumnKind::DateTime;
    case MYSQL_TYPE_TIME:
        return ColumnKind::Time;
    default:
        // CHAR, VARCHAR, TEXT, BLOB, ENUM, SET, JSON, GEOMETRY: the character set tells text
        // from bytes.
        return f.charsetnr == BinaryCharset ? ColumnKind::Bytes : ColumnKind::Text;
    }
}

QMetaType metaTypeOf(ColumnKind k) {
    switch (k) {
    case ColumnKind::Null:
        return QMetaType();
    case ColumnKind::Signed:
        return QMetaType::fromType<qlonglong>();
    case ColumnKind::Unsigned:
    case ColumnKind::Bit:
        return QMetaType::fromType<qulonglong>();
    case ColumnKind::Float:
    case ColumnKind::Double:
        return QMetaType::fromType<double>();
    case ColumnKind::Text:
    case ColumnKind::Decimal:
        return QMetaType::fromType<QString>();
    case ColumnKind::Bytes:
        return QMetaType::fromType<QByteArray>();
    case ColumnKind::Date:
        return QMetaType::fromType<QDate>();
    case ColumnKind::DateTime:
        return QMetaType::fromType<QDateTime>();
    case ColumnKind::Time:
        return QMetaType::fromType<QTime>();
    }
    return QMetaType();
}

bool isVariableLength(ColumnKind k) {
    return k == ColumnKind::Text || k == ColumnKind::Decimal || k == ColumnKind::Bytes ||
           k == ColumnKind::Bit;
}

// The fetch buffers of one result column.
struct ColumnBuffer {
    ColumnKind kind = ColumnKind::Null;
    QMetaType type;
    long long integer = 0;
    double real = 0;
    float single = 0;
    MYSQL_TIME time{};
    std::vector<char> data;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
};

void prepareColumn(const MYSQL_FIELD& f, MYSQL_BIND& bind, ColumnBuffer& col) {
    std::memset(&bind, 0, sizeof bind);
    col.kind = kindOf(f);
    col.type = metaTypeOf(col.kind);
    bind.is_null = &col.isNull;
    bind.error = &col.error;
    bind.length = &col.length;
    switch (col.kind) {
    case ColumnKind::Null:
        bind.buffer_type = MYSQL_TYPE_NULL;
        return;
    case ColumnKind::Signed:
    case ColumnKind::Unsigned:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &col.integer;
        bind.is_unsigned = col.kind == ColumnKind::Unsigned ? 1 : 0;
        return;
    case ColumnKind::Float:
        bind.buffer_type = MYSQL_TYPE_FLOAT;
        bind.buffer = &col.single;
        return;
    case ColumnKind::Double:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &col.real;
        return;
    case ColumnKind::Date:
    case ColumnKind::DateTime:
    case ColumnKind::Time:
        bind.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        bind.buffer = &col.time;
        bind.buffer_length = sizeof col.time;
        return;
    case ColumnKind::Text:
    case ColumnKind::Decimal:
    case ColumnKind::Bytes:
    case ColumnKind::Bit:
        // max_length is the longest value of the stored result (STMT_ATTR_UPDATE_MAX_LENGTH);
        // a longer value is still read whole, with mysql_stmt_fetch_column.
        col.data.resize(std::max<size_t>(f.max_length, 1));
        bind.buffer_type = col.kind == ColumnKind::Text || col.kind == ColumnKind::Decimal
                               ? MYSQL_TYPE_STRING
                               : MYSQL_TYPE_BLOB;
        bind.buffer = col.data.data();
        bind.buffer_length = static_cast<unsigned long>(col.data.size());
        return;
    }
}

bool isZeroDate(const MYSQL_TIME& t) {
    return t.year == 0 && t.month == 0 && t.day == 0;
}

QString timeText(const MYSQL_TIME& t) {
    QString s = QStringLiteral("%1%2:%3:%4")
                    .arg(t.neg ? QStringLiteral("-") : QString())
                    .arg(t.day * 24 + t.hour, 2, 10, QLatin1Char('0'))
                    .arg(t.minute, 2, 10, QLatin1Char('0'))
                    .arg(t.second, 2, 10, QLatin1Char('0'));
    if (t.second_part != 0) {
        s += QStringLiteral(".%1").arg(t.second_part, 6, 10, QLatin1Char('0'));
    }
    return s;
}

QTime toQTime(const MYSQL_TIME& t) {
    return QTime(static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                 static_cast<int>(t.second_part / 1000));
}

// The value of one fetched column; bytes holds the whole value of a variable-length column.
QVariant toVariant(const ColumnBuffer& col, const QByteArray& bytes) {
    if (col.isNull != 0 || col.kind == ColumnKind::Null) {
        return QVariant(col.type);
    }
    switch (col.kind) {
    case ColumnKind::Null:
        break;
    case ColumnKind::Signed:
        return QVariant::fromValue(static_cast<qlonglong>(col.integer));
    case ColumnKind::Unsigned:
        return QVariant::fromValue(static_cast<qulonglong>(col.integer));
    case ColumnKind::Float: {
        // The float's shortest decimal form, read as a double: a FLOAT holding 0.1 comes back
        // as 0.1, not as 0.100000001490116.
        char buf[32];
        const auto printed = std::to_chars(std::begin(buf), std::end(buf), col.single);
        double d = static_cast<double>(col.single);
        std::from_chars(std::begin(buf), printed.ptr, d);
        return QVariant(d);
    }
    case ColumnKind::Double:
        return QVariant(col.real);
    case ColumnKind::Text:
    case ColumnKind::Decimal:
        return QVariant(QString::fromUtf8(bytes));
    case ColumnKind::Bytes:
        return QVariant(bytes);
    case ColumnKind::Bit: {
        // BIT(n) arrives as big-endian bytes.
        qulonglong n = 0;
        for (const char c : bytes) {
            n = (n << 8) | static_cast<unsigned char>(c);
        }
        return QVariant::fromValue(n);
    }
    case ColumnKind::Date:
        if (isZeroDate(col.time)) {
            return QVariant(col.type);
        }
        return QVariant(QDate(static_cast<int>(col.time.year), static_cast<int>(col.time.month),
                              static_cast<int>(col.time.day)));
    case ColumnKind::DateTime:
        if (isZeroDate(col.time)) {
            return QVariant(col.type);
        }
        return QVariant(
            QDateTime(QDate(static_cast<int>(col.time.year), static_cast<int>(col.time.month),
                            static_cast<int>(col.time.day)),
                      toQTime(col.time)));
    case ColumnKind::Time:
        // A TIME is an interval (-838:59:59 to 838:59:59); one outside a day does not fit a
        // QTime and comes back as its text.
        if (col.time.neg != 0 || col.time.day != 0 || col.time.hour > 23) {
            return QVariant(timeText(col.time));
        }
        return QVariant(toQTime(col.time));
    }
    return QVariant(col.type);
}

} // namespace

bool MySqlError::refusedTheValues() const {
    switch (code_) {
    case ER_BAD_NULL_ERROR:                  // 1048 a null where none may be
    case ER_DUP_ENTRY:                       // 1062
    case ER_WARN_DATA_OUT_OF_RANGE:          // 1264
    case WARN_DATA_TRUNCATED:                // 1265
    case ER_TRUNCATED_WRONG_VALUE:           // 1292 not a valid date or number
    case ER_INVALID_CHARACTER_STRING:        // 1300
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: // 1366
    case ER_DATA_TOO_LONG:                   // 1406
    case ER_DATA_OUT_OF_RANGE:               // 1690
        return true;
    default:
        return false;
    }
}

namespace {

bool connectionLost(unsigned err) {
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST;
}

} // namespace

struct MySqlConnection::Impl {
    MYSQL* mysql = nullptr;
    quint64 lastInsertId = 0;

    void close() noexcept {
        if (mysql != nullptr) {
            mysql_close(mysql);
            mysql = nullptr;
        }
    }

    [[noreturn]] void fail(MYSQL_STMT* stmt, const QString& what, const QString& sql) {
        const QString message =
            QStringLiteral("%1: %2 — SQL: %3").arg(what, stmtError(stmt), sqlExcerpt(sql));
        if (connectionLost(mysql_stmt_errno(stmt))) {
            close();
        }
        throw MySqlError(message, mysql_stmt_errno(stmt));
    }

    // Prepares, binds and executes sql; fills result when it is given and the statement
    // returns rows. Returns the affected row count.
    quint64 run(const QString& sql, const QVariantList& params, SqlResult* result);
};

quint64 MySqlConnection::Impl::run(const QString& sql, const QVariantList& params,
                                   SqlResult* result) {
    if (mysql == nullptr) {
        throw MySqlError(QStringLiteral("Conexão MySQL fechada — SQL: %1").arg(sqlExcerpt(sql)));
    }

    const auto count = static_cast<int>(params.size());
    std::vector<MYSQL_BIND> binds(static_cast<size_t>(count));
    std::vector<ParamValue> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            bindParam(params[i], i, count, binds[static_cast<size_t>(i)],
                      values[static_cast<size_t>(i)]);
        } catch (const MySqlError& e) {
            throw MySqlError(e.message() + QStringLiteral(" — SQL: ") + sqlExcerpt(sql));
        }
    }

    StmtPtr stmt(mysql_stmt_init(mysql));
    if (!stmt) {
        throw MySqlError(
            QStringLiteral("Sem memória para o comando MySQL — SQL: %1").arg(sqlExcerpt(sql)));
    }
    const QByteArray utf8 = sql.toUtf8();
    if (mysql_stmt_prepare(stmt.get(), utf8.constData(), static_cast<unsigned long>(utf8.size())) !=
        0) {
        fail(stmt.get(), QStringLiteral("Erro MySQL ao preparar o comando"), sql);
    }
    const unsigned long expected = mysql_stmt_param_count(stmt.get());
    if (expected != static_cast<unsigned long>(count)) {
        throw MySqlError(
            QStringLiteral(
                "O comando MySQL tem %1 parâmetros, mas %2 valores foram passados — SQL: %3")
                .arg(expected)
                .arg(count)
                .arg(sqlExcerpt(sql)));
    }
    if (count > 0 && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) {
        fail(stmt.get(), QStringLiteral("Erro MySQL ao ligar os parâmetros"), sql);
    }
    const my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_execute(stmt.get()) != 0) {
        fail(stmt.get(), QStringLiteral("Erro MySQL ao executar o comando"), sql);
    }

    const unsigned columnCount = mysql_stmt_field_count(stmt.get());
    if (columnCount > 0) {
        if (mysql_stmt_store_result(stmt.get()) != 0) {
            fail(stmt.get(), QStringLiteral("Erro MySQL ao ler o resultado"), sql);
        }
        if (result != nullptr) {
            const ResPtr meta(mysql_stmt_result_metadata(stmt.get()));
            if (!meta) {
                fail(stmt.get(), QStringLiteral("Erro MySQL ao ler as colunas"), sql);
            }
            const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
            QStringList names;
            std::vector<MYSQL_BIND> out(columnCount);
            std::vector<ColumnBuffer> cols(columnCount);
            for (unsigned c = 0; c < columnCount; ++c) {
                names.append(QString::fromUtf8(fields[c].name, fields[c].name_length));
                prepareColumn(fields[c], out[c], cols[c]);
            }
            *result = SqlResult(names);
            if (mysql_stmt_bind_result(stmt.get(), out.data()) != 0) {
                fail(stmt.get(), QStringLiteral("Erro MySQL ao ligar as colunas"), sql);
            }
            for (;;) {
                const int rc = mysql_stmt_fetch(stmt.get());
                if (rc == MYSQL_NO_DATA) {
                    break;
                }
                if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
                    fail(stmt.get(), QStringLiteral("Erro MySQL ao ler uma linha"), sql);
                }
                std::vector<QVariant> row;
                row.reserve(columnCount);
                for (unsigned c = 0; c < columnCount; ++c) {
                    ColumnBuffer& col = cols[c];
                    QByteArray bytes;
                    if (isVariableLength(col.kind) && col.isNull == 0) {
                        if (col.length <= out[c].buffer_length) {
                            bytes = QByteArray(col.data.data(), static_cast<qsizetype>(col.length));
                        } else {
                            // Longer than the bound buffer: read the whole value again.
                            bytes.resize(static_cast<qsizetype>(col.length));
                            MYSQL_BIND whole;
                            std::memset(&whole, 0, sizeof whole);
                            unsigned long wholeLength = 0;
                            whole.buffer_type = out[c].buffer_type;
                            whole.buffer = bytes.data();
                            whole.buffer_length = col.length;
                            whole.length = &wholeLength;
                            if (mysql_stmt_fetch_column(stmt.get(), &whole, c, 0) != 0) {
                                fail(stmt.get(), QStringLiteral("Erro MySQL ao ler uma coluna"),
                                     sql);
                            }
                        }
                    }
                    row.push_back(toVariant(col, bytes));
                }
                result->addRow(std::move(row));
            }
        }
        mysql_stmt_free_result(stmt.get());
    }

    const quint64 affected = mysql_stmt_affected_rows(stmt.get());
    lastInsertId = mysql_stmt_insert_id(stmt.get());

    // A CALL leaves further results (at least its status); read them so the connection is
    // ready for the next statement.
    while (mysql_stmt_more_results(stmt.get()) != 0) {
        const int rc = mysql_stmt_next_result(stmt.get());
        if (rc > 0) {
            fail(stmt.get(), QStringLiteral("Erro MySQL ao ler o resultado seguinte"), sql);
        }
        if (rc < 0) {
            break;
        }
        mysql_stmt_free_result(stmt.get());
    }
    return affected;
}

MySqlConnection::MySqlConnection() : impl_(std::make_unique<Impl>()) {}

MySqlConnection::~MySqlConnection() {
    close();
}

void MySqlConnection::open(const MySqlParams& params) {
    close();
    initLibraryOnce();

    const QString where =
        QStringLiteral("%1:%2")
            .arg(params.host.isEmpty() ? QStringLiteral("localhost") : params.host)
            .arg(params.port);
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) {
        throw MySqlError(QStringLiteral("Sem memória para conectar ao MySQL em %1").arg(where));
    }

    const unsigned connectTimeout =
        static_cast<unsigned>(std::max(1, params.connectTimeoutSeconds));
    const unsigned readWriteTimeout = std::max(connectTimeout, MinReadWriteTimeoutSeconds);
    // TCP always, so that "localhost" does not silently mean the server's Unix socket.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    // A reconnect would silently lose the session state and every prepared statement.
    const my_bool reconnect = 0;
    const my_bool reportTruncation = 1;
    // No MYSQL_OPT_COMPRESS: the protocol stays uncompressed.
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &reportTruncation);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    const QByteArray host = params.host.toUtf8();
    const QByteArray user = params.user.toUtf8();
    const QByteArray password = params.password.toUtf8();
    const QByteArray database = params.database.toUtf8();
    if (mysql_real_connect(m, host.isEmpty() ? nullptr : host.constData(), user.constData(),
                           password.constData(),
                           database.isEmpty() ? nullptr : database.constData(),
                           static_cast<unsigned>(params.port), nullptr, 0) == nullptr) {
        const QString reason = QString::fromUtf8(mysql_error(m));
        const unsigned err = mysql_errno(m);
        mysql_close(m);
        throw MySqlError(QStringLiteral("Não foi possível conectar ao MySQL em %1 (usuário %2): "
                                        "%3 (%4)")
                             .arg(where, params.user, reason)
                             .arg(err));
    }
    impl_->mysql = m;
    impl_->lastInsertId = 0;
}

void MySqlConnection::close() noexcept {
    if (impl_) {
        impl_->close();
    }
}

bool MySqlConnection::isOpen() const {
    return impl_->mysql != nullptr;
}

quint64 MySqlConnection::execute(const QString& sql, const QVariantList& params) {
    return impl_->run(sql, params, nullptr);
}

SqlResult MySqlConnection::query(const QString& sql, const QVariantList& params) {
    SqlResult result;
    impl_->run(sql, params, &result);
    return result;
}

quint64 MySqlConnection::lastInsertId() const {
    return impl_->lastInsertId;
}

} // namespace backupov::db
