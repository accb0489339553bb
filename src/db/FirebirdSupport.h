#pragma once

// Internal helpers of the Firebird access layer (FirebirdConnection.cpp,
// FirebirdServices.cpp): status objects, interface lifetimes, error text.

#include "db/FirebirdClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <firebird/Interface.h>
#include <utility>

namespace backupov::db::fbsupport {

// One IStatus of the library and the wrapper that turns its errors into
// Firebird::FbException.
class ThrowStatus {
public:
    explicit ThrowStatus(Firebird::IMaster* master)
        : status_(master->getStatus()), wrapper_(status_) {}
    ~ThrowStatus() { status_->dispose(); }
    ThrowStatus(const ThrowStatus&) = delete;
    ThrowStatus& operator=(const ThrowStatus&) = delete;

    Firebird::ThrowStatusWrapper* get() { return &wrapper_; }

private:
    Firebird::IStatus* status_;
    Firebird::ThrowStatusWrapper wrapper_;
};

// Same for calls whose failure is only looked at (cleanup that must not throw).
class CheckStatus {
public:
    explicit CheckStatus(Firebird::IMaster* master)
        : status_(master->getStatus()), wrapper_(status_) {}
    ~CheckStatus() { status_->dispose(); }
    CheckStatus(const CheckStatus&) = delete;
    CheckStatus& operator=(const CheckStatus&) = delete;

    Firebird::CheckStatusWrapper* get() { return &wrapper_; }
    bool failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }

private:
    Firebird::IStatus* status_;
    Firebird::CheckStatusWrapper wrapper_;
};

// Ends an interface's life the way its kind asks for, never throwing: a transaction
// is rolled back, an attachment or a service detached, a statement freed, a cursor
// or a blob closed. Those calls release the interface when they succeed; when they
// fail (or for every other kind) the reference is released.
template <class T> void finish(Firebird::IMaster*, T* p) noexcept {
    p->release();
}
void finish(Firebird::IMaster* master, Firebird::ITransaction* p) noexcept;
void finish(Firebird::IMaster* master, Firebird::IAttachment* p) noexcept;
void finish(Firebird::IMaster* master, Firebird::IService* p) noexcept;
void finish(Firebird::IMaster* master, Firebird::IStatement* p) noexcept;
void finish(Firebird::IMaster* master, Firebird::IResultSet* p) noexcept;
void finish(Firebird::IMaster* master, Firebird::IBlob* p) noexcept;

// Owns one reference to a Firebird interface; finish() on destruction.
template <class T> class Handle {
public:
    Handle() = default;
    Handle(Firebird::IMaster* master, T* p) : master_(master), p_(p) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept
        : master_(other.master_), p_(std::exchange(other.p_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            master_ = other.master_;
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // The interface's own closing call (commit, detach, free, close) succeeded and
    // released it: forget it.
    void closed() { p_ = nullptr; }
    void reset() noexcept {
        if (p_) {
            finish(master_, std::exchange(p_, nullptr));
        }
    }

private:
    Firebird::IMaster* master_ = nullptr;
    T* p_ = nullptr;
};

// The status of an exception as the client library formats it, one message a line.
QString formatStatus(Firebird::IMaster* master, Firebird::IStatus* status);

// FirebirdError "<context>: <formatted status>".
[[noreturn]] void throwError(Firebird::IMaster* master, const QString& context,
                             const Firebird::FbException& e);

// Whether the error vector is the server meeting a database file in the moment after it
// let go of it (Firebird 3 SuperServer closes a database a moment after its last
// attachment ended): an operating-system call on a descriptor already closed (EBADF) or a
// read that found the file shorter than its header says ("File size is less than
// expected"). Nothing is wrong with the file then; the same work a moment later succeeds.
bool bancoSendoSoltoPeloServidor(const intptr_t* errors);
// The same told from text: gbak's error lines (written by the server, in its language:
// English, as a server without a locale of its own writes them) or a formatted error.
bool linhasDeBancoSendoSolto(const QStringList& lines);

// Text from the server: UTF-8 when it is valid UTF-8, else Latin-1 (every byte is a
// character), so no byte is lost to a replacement character.
QString decodeText(const char* data, qsizetype size);
inline QString decodeText(const QByteArray& bytes) {
    return decodeText(bytes.constData(), bytes.size());
}

// What one IService::query reply asking for isc_info_svc_line holds.
struct ServiceReply {
    QStringList lines; // output lines, without the trailing blanks and newline
    bool more = false; // the service may have more output: ask again
};
// Throws FirebirdError when the reply is not one of those.
ServiceReply parseServiceReply(const unsigned char* data, size_t size);

// The failure gbak reports in its output: each "gbak: ERROR:" line (without that prefix)
// and the lines that follow it.
class GbakErrors {
public:
    void add(const QString& line);
    const QStringList& errors() const { return errors_; }

private:
    QStringList errors_;
};

// Builds a parameter block (DPB, SPB, TPB) with IXpbBuilder and disposes the builder.
class ParameterBlock {
public:
    ParameterBlock(Firebird::IMaster* master, unsigned kind);
    ~ParameterBlock();
    ParameterBlock(const ParameterBlock&) = delete;
    ParameterBlock& operator=(const ParameterBlock&) = delete;

    ParameterBlock& tag(unsigned char tag);
    ParameterBlock& integer(unsigned char tag, int value);
    // The text as UTF-8.
    ParameterBlock& string(unsigned char tag, const QString& value);

    unsigned length();
    const unsigned char* data();

private:
    ThrowStatus status_;
    Firebird::IXpbBuilder* builder_ = nullptr;
};

} // namespace backupov::db::fbsupport
