#include "common/StopRequest.h"
#include "db/FirebirdClient.h"
#include "db/FirebirdSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace backupov::db {

using namespace Firebird;
using fbsupport::Handle;
using fbsupport::ParameterBlock;
using fbsupport::ThrowStatus;

namespace {

// How long one IService::query may wait for output, in seconds.
constexpr unsigned char QueryTimeoutSeconds = 1;
// The reply length travels as 16 bits: keep the buffer well below 64 KiB.
constexpr size_t QueryBufferSize = 32 * 1024;
// How long a restored database may take to open after the service ended.
constexpr qint64 EsperaBancoRestauradoMs = 10'000;
// How many times a restore that met the server letting go of its database is run.
constexpr int TentativasRestauracao = 3;
// How long the output of a service that reported its failure is still read.
constexpr qint64 LeituraAposFalhaMs = 10'000;

// A service that failed on a database file the server was letting go of at that moment.
class BancoSendoSolto : public FirebirdError {
public:
    using FirebirdError::FirebirdError;
};

} // namespace

struct FbServices::Impl {
    explicit Impl(IMaster* m) : master(m) {
        provider = Handle<IProvider>(master, master->getDispatcher());
    }

    IMaster* master;
    Handle<IProvider> provider;
    Handle<IService> service;
    // Each action runs on an attachment of its own: a service that failed may still be
    // winding down when its error arrives, and the next action started on the same
    // attachment would find the service manager busy. So attach() keeps what it was given
    // (in memory only) to attach anew for each action after the first.
    QString serviceName;
    QString user;
    QString password;
    bool fresh = false; // `service` has not run an action yet

    void connect(ThrowStatus& status) {
        ParameterBlock spb(master, IXpbBuilder::SPB_ATTACH);
        spb.string(isc_spb_user_name, user).string(isc_spb_password, password);
        const QByteArray name = serviceName.toUtf8();
        service =
            Handle<IService>(master, provider->attachServiceManager(status.get(), name.constData(),
                                                                    spb.length(), spb.data()));
        fresh = true;
    }

    void forget() noexcept {
        service.reset();
        serviceName.clear();
        user.clear();
        password.clear();
        fresh = false;
    }

    // Starts the action the block describes and reads its output until the service ends.
    void run(const QString& what, ParameterBlock& action, const LineHandler& onLine,
             bool interrompivel = true) {
        if (!service) {
            throw FirebirdError(
                QStringLiteral("%1: não conectado ao gerenciador de serviços do Firebird")
                    .arg(what));
        }
        QStringList errors;
        try {
            ThrowStatus status(master);
            if (!fresh) {
                service.reset();
                connect(status);
            }
            fresh = false;
            service->start(status.get(), action.length(), action.data());
            readOutput(status, onLine, errors, interrompivel);
        } catch (const FbException& e) {
            if (fbsupport::bancoSendoSoltoPeloServidor(e.getStatus()->getErrors())) {
                throw BancoSendoSolto(what + QStringLiteral(": ") +
                                      fbsupport::formatStatus(master, e.getStatus()));
            }
            fbsupport::throwError(master, what, e);
        }
        // A failure the service did not report through its status still shows in gbak's
        // output; it must never pass for success.
        if (!errors.isEmpty()) {
            const QString texto = what + QStringLiteral(": ") + errors.join(QLatin1Char('\n'));
            if (fbsupport::linhasDeBancoSendoSolto(errors)) {
                throw BancoSendoSolto(texto);
            }
            throw FirebirdError(texto);
        }
    }

    void readOutput(ThrowStatus& status, const LineHandler& onLine, QStringList& errors,
                    bool interrompivel) {
        const unsigned char send[] = {isc_info_svc_timeout, 4, 0, QueryTimeoutSeconds, 0, 0, 0};
        const unsigned char receive[] = {isc_info_svc_line};
        std::vector<unsigned char> buffer(QueryBufferSize);
        fbsupport::GbakErrors gbakErrors;
        // A failing service may report its failure before the last lines of its output
        // were read, and those lines name what failed: they are still read (for a while),
        // then the failure is raised.
        std::optional<FbException> falha;
        QElapsedTimer desdeAFalha;
        for (bool more = true; more;) {
            // The agent's stop: the service is left to the server (it ends there by
            // itself), its files to the caller.
            if (interrompivel) {
                verificaParada();
            }
            try {
                service->query(status.get(), sizeof send, send, sizeof receive, receive,
                               static_cast<unsigned>(buffer.size()), buffer.data());
            } catch (const FbException& e) {
                if (falha) {
                    break; // the output cannot be read any more
                }
                falha.emplace(e);
                desdeAFalha.start();
                continue;
            }
            if (falha && desdeAFalha.elapsed() > LeituraAposFalhaMs) {
                break;
            }
            const fbsupport::ServiceReply reply =
                fbsupport::parseServiceReply(buffer.data(), buffer.size());
            for (const QString& line : reply.lines) {
                gbakErrors.add(line);
                if (onLine) {
                    onLine(line);
                }
            }
            more = reply.more;
        }
        errors = gbakErrors.errors();
        if (falha) {
            throw *falha;
        }
    }
};

FbServices::FbServices(std::shared_ptr<FbClientLibrary> library) : library_(std::move(library)) {
    if (!library_) {
        library_ = FbClientLibrary::system();
    }
    impl_ = std::make_unique<Impl>(library_->master());
}

FbServices::~FbServices() {
    detach();
}

void FbServices::attach(const QString& server, const QString& user, const QString& password) {
    detach();
    impl_->serviceName =
        server.isEmpty() ? QStringLiteral("service_mgr") : server + QStringLiteral(":service_mgr");
    impl_->user = user;
    impl_->password = password;
    try {
        ThrowStatus status(impl_->master);
        impl_->connect(status);
    } catch (const FbException& e) {
        const QString name = impl_->serviceName;
        impl_->forget();
        fbsupport::throwError(
            impl_->master,
            QStringLiteral("Não foi possível conectar ao gerenciador de serviços '%1'").arg(name),
            e);
    }
}

void FbServices::detach() noexcept {
    impl_->forget();
}

bool FbServices::isAttached() const {
    return static_cast<bool>(impl_->service);
}

void FbServices::backup(const QString& database, const QString& backupFile,
                        const FbBackupOptions& options, const LineHandler& onLine) {
    const QString what =
        QStringLiteral("Falha no backup de '%1' para '%2'").arg(database, backupFile);
    try {
        int flags = 0;
        flags |= options.ignoreChecksums ? isc_spb_bkp_ignore_checksums : 0;
        flags |= options.ignoreLimbo ? isc_spb_bkp_ignore_limbo : 0;
        flags |= options.noGarbageCollection ? isc_spb_bkp_no_garbage_collect : 0;
        flags |= options.nonTransportable ? isc_spb_bkp_non_transportable : 0;
        ParameterBlock spb(impl_->master, IXpbBuilder::SPB_START);
        spb.tag(isc_action_svc_backup)
            .string(isc_spb_dbname, database)
            .string(isc_spb_bkp_file, backupFile)
            .integer(isc_spb_options, flags);
        if (options.verbose) {
            spb.tag(isc_spb_verbose);
        }
        impl_->run(what, spb, onLine);
    } catch (const FbException& e) {
        fbsupport::throwError(impl_->master, what, e);
    }
}

namespace {

// The line gbak writes when a restore has gone through the whole backup file.
constexpr const char* LinhaFinalGbak = "finishing, closing, and going home";

} // namespace

void FbServices::restore(const QString& backupFile, const QString& database,
                         const FbRestoreOptions& options, const LineHandler& onLine) {
    const QString what =
        QStringLiteral("Falha na restauração de '%1' para '%2'").arg(backupFile, database);
    int flags = 0;
    flags |= options.replace ? isc_spb_res_replace : 0;
    flags |= options.create ? isc_spb_res_create : 0;
    // A restore over a database that someone (often the caller) has just left can meet the
    // server in the moment it lets go of that file, and fail on it although nothing is
    // wrong; so can the restored database's first opening, right after the service. It is
    // run again once the server let go. A restore that was to make a new database first
    // removes what its failed attempt made.
    const bool existia = QFile::exists(database);
    for (int tentativa = 1;; ++tentativa) {
        try {
            ParameterBlock spb(impl_->master, IXpbBuilder::SPB_START);
            spb.tag(isc_action_svc_restore)
                .string(isc_spb_bkp_file, backupFile)
                .string(isc_spb_dbname, database)
                .integer(isc_spb_options, flags);
            // The server restores a backup file that was cut short as far as it goes and
            // reports success: only gbak's closing line, missing then, tells a whole
            // restore. So the restore always runs verbose, and its lines reach the caller
            // only when the caller asked for them.
            spb.tag(isc_spb_verbose);
            bool chegouAoFim = false;
            impl_->run(
                what, spb,
                [&](const QString& line) {
                    if (line.contains(QLatin1String(LinhaFinalGbak))) {
                        chegouAoFim = true;
                    }
                    if (options.verbose && onLine) {
                        onLine(line);
                    }
                },
                options.interrompivel);
            if (!chegouAoFim) {
                throw FirebirdError(what + QStringLiteral(": o arquivo de backup está incompleto "
                                                          "(a restauração parou antes do fim)"));
            }
            confirmaQueAbre(database, what);
            return;
        } catch (const FbException& e) {
            fbsupport::throwError(impl_->master, what, e);
        } catch (const BancoSendoSolto&) {
            if (tentativa >= TentativasRestauracao || (!options.replace && existia)) {
                throw;
            }
            if (!options.replace && QFile::exists(database) && !QFile::remove(database)) {
                throw;
            }
        }
        esperaServidorSoltarBanco(database, int(EsperaBancoRestauradoMs));
        QThread::msleep(200UL * unsigned(tentativa));
    }
}

bool esperaServidorSoltarBanco(const QString& path, int esperaMs) {
    const QByteArray nome = QFile::encodeName(path);
    const int fd = ::open(nome.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return true;
    }
    QElapsedTimer relogio;
    relogio.start();
    bool solto = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            solto = true;
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            solto = true; // no lock to wait for on this file system
            break;
        }
        if (relogio.elapsed() >= esperaMs) {
            break;
        }
        QThread::msleep(20);
    }
    ::close(fd);
    return solto;
}

void FbServices::confirmaQueAbre(const QString& database, const QString& what) {
    // The service's output ends while the server is still letting go of the database it
    // restored: an attachment made in that moment fails reading it ("File size is less
    // than expected"). And a restore whose indices could not be activated ends with its
    // closing line and the database left offline. A restore counts once the database opens.
    const QString servidor = impl_->serviceName.chopped(int(qstrlen("service_mgr")));
    FbConnectParams params;
    params.location = servidor + database;
    params.user = impl_->user;
    params.password = impl_->password;
    esperaServidorSoltarBanco(database, int(EsperaBancoRestauradoMs));
    QElapsedTimer relogio;
    relogio.start();
    for (;;) {
        try {
            FbConnection conexao(library_);
            conexao.setParams(params);
            conexao.open();
            conexao.close();
            // The caller may well attach next: the restore ends with the database let go.
            esperaServidorSoltarBanco(database, int(EsperaBancoRestauradoMs));
            return;
        } catch (const std::exception& e) {
            if (relogio.elapsed() >= EsperaBancoRestauradoMs) {
                const QString erro = QString::fromUtf8(e.what());
                const QString texto =
                    what + QStringLiteral(": o banco restaurado não abre: ") + erro;
                // A file still shorter than its header says, seconds after the restore: the
                // server let go of the restored file in a bad moment; the restore may be
                // run again over it.
                if (fbsupport::linhasDeBancoSendoSolto({erro})) {
                    throw BancoSendoSolto(texto);
                }
                throw FirebirdError(texto);
            }
        }
        QThread::msleep(100);
    }
}

} // namespace backupov::db
