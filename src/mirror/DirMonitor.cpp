#include "mirror/DirMonitor.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "mirror/ChangeNotifier.h"
#include "mirror/FolderEntries.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace backupov {

namespace {

// A path for the log, its bytes that are not UTF-8 as "\xHH".
QString caminhoParaLog(QByteArrayView bytes) {
    QString texto;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const qsizetype n = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
        if (n > 0 && i + n <= bytes.size()) {
            const QByteArrayView sequencia = bytes.sliced(i, n);
            const QString letra = QString::fromUtf8(sequencia);
            if (letra.toUtf8() == sequencia) {
                texto += letra;
                i += n;
                continue;
            }
        }
        texto += QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, u'0');
        ++i;
    }
    return texto;
}

} // namespace

// ---- The threads' way to the main thread --------------------------------------------------

bool CanalPassagem::chama(std::function<void(TMonitorDir&)> f) {
    if (abandonado.load()) {
        return false;
    }
    struct Espera {
        std::mutex m;
        std::condition_variable cv;
        bool feita = false;
    };
    auto espera = std::make_shared<Espera>();
    TMonitorDir* alvo = monitor;
    const bool postada = QMetaObject::invokeMethod(
        alvo,
        [espera, alvo, f = std::move(f)] {
            f(*alvo);
            {
                const std::lock_guard<std::mutex> trava(espera->m);
                espera->feita = true;
            }
            espera->cv.notify_all();
        },
        Qt::QueuedConnection);
    if (!postada) {
        return false;
    }
    std::unique_lock<std::mutex> trava(espera->m);
    while (!espera->feita) {
        if (abandonado.load()) {
            return false;
        }
        espera->cv.wait_for(trava, std::chrono::milliseconds(50));
    }
    return true;
}

void CanalPassagem::posta(std::function<void(TMonitorDir&)> f) {
    if (abandonado.load()) {
        return;
    }
    TMonitorDir* alvo = monitor;
    QMetaObject::invokeMethod(
        alvo, [alvo, f = std::move(f)] { f(*alvo); }, Qt::QueuedConnection);
}

// ---- TMonitorDir ----------------------------------------------------------------------

TMonitorDir::TMonitorDir(QObject* owner)
    : QObject(owner), canal_(std::make_shared<CanalPassagem>()) {
    canal_->monitor = this;
    timerNotificacao_.setSingleShot(true);
    connect(&timerNotificacao_, &QTimer::timeout, this, &TMonitorDir::verificaPorNotificacao);
    arquivo_.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    }
}

TMonitorDir::~TMonitorDir() {
    Fenabled = false;
    FChangeDir.reset();
    canal_->abandonado.store(true);
    for (QThread* t : FThreads) {
        t->requestInterruption();
    }
    for (QThread* t : FThreads) {
        t->disconnect(this);
        t->wait();
        delete t;
    }
    FThreads.clear();
    if (espera_ != nullptr) {
        espera_->quit();
    }
    if (carga_.valid()) {
        carga_.wait();
    }
}

QString TMonitorDir::arquivoEstado() const {
    const QString pasta = FDirLog.isEmpty() ? QDir::currentPath() : FDirLog;
    return comBarraFinal(pasta) + QString::fromLatin1(ArquivoEstado::NomeArquivo);
}

namespace {

// What tells one version of the state file from another.
QString assinatura(const QString& arquivo) {
    struct stat st {};
    if (::stat(QFile::encodeName(arquivo).constData(), &st) != 0) {
        return QString();
    }
    return QStringLiteral("%1|%2|%3|%4.%5")
        .arg(arquivo)
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

} // namespace

void TMonitorDir::carregaEstado() {
    arquivo_.setCaminho(arquivoEstado());
    const QString caminho = arquivo_.caminho();
    ++geracao_;
    if (carga_.valid()) {
        if (cargaCaminho_ == caminho) {
            return; // this very file is being read
        }
        estado(); // the reading of another place ends first (its rows are replaced below)
    }
    const QString versao = assinatura(caminho);
    if (!versao.isEmpty() && versao == versaoCarregada_) {
        // The saved state is this very file as it was read (nothing was written since):
        // reading it again would give the same rows.
        return;
    }
    // Read on a pool thread: the folder's watches and the pass's listing go on meanwhile,
    // and estado() takes the rows up when they are first needed.
    arquivo_.preparaLeitura();
    auto promessa = std::make_shared<std::promise<Carga>>();
    carga_ = promessa->get_future();
    cargaCaminho_ = caminho;
    const auto le = [promessa, caminho] {
        try {
            Carga c;
            c.leitura = ArquivoEstado::le(caminho, c.tabela);
            c.versao = assinatura(caminho);
            promessa->set_value(std::move(c));
        } catch (...) {
            promessa->set_exception(std::current_exception());
        }
    };
    if (!pumpThreadPool().tryStart(le)) {
        le();
    }
}

TabelaArquivos& TMonitorDir::estado() {
    if (!carga_.valid()) {
        return Fdataset_old;
    }
    Carga c = carga_.get();
    Fdataset_old = std::move(c.tabela);
    versaoCarregada_ = c.versao;
    if (cargaCaminho_ == arquivo_.caminho()) {
        arquivo_.adotaLeitura(c.leitura);
    } // else the place changed meanwhile: the rows are written whole at the new one
    if (c.leitura.descartados > 0 || !c.leitura.cabecalhoOk) {
        GravaLog(
            TituloLogMonitor,
            QStringLiteral("%1: %2 linha(s) danificada(s) ignorada(s)%3")
                .arg(cargaCaminho_)
                .arg(c.leitura.descartados)
                .arg(c.leitura.cabecalhoOk ? QString() : QStringLiteral(", formato desconhecido")));
    }
    return Fdataset_old;
}

const TabelaArquivos& TMonitorDir::estadoSalvo() const {
    return const_cast<TMonitorDir*>(this)->estado();
}

void TMonitorDir::setDiretorio(const QString& diretorio) {
    if (!diretorio.trimmed().isEmpty() && !QFileInfo(diretorio).isDir()) {
        throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(diretorio));
    }
    FDiretorio = diretorio;
}

void TMonitorDir::setDirLog(const QString& dirLog) {
    if (!dirLog.trimmed().isEmpty()) {
        if (!QFileInfo(dirLog).isDir()) {
            throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(dirLog));
        }
        if (dirLog == FDiretorio) {
            throw ErroMonitor(
                QStringLiteral("o diretorio de log e monitoramento, não podem ser os mesmos."));
        }
    }
    FDirLog = dirLog;
    arquivo_.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    }
}

bool TMonitorDir::limiteThreads() const {
    const int ajudante = buscaAjudada_ && busca_ != nullptr ? 1 : 0;
    return static_cast<int>(FThreads.size()) + ajudante >= std::max(FNumThreads, 2);
}

void TMonitorDir::setNumThreads(int numThreads) {
    FNumThreads = numThreads;
    if (FNumThreads < FThreads.size() && FThreads.size() > 1) {
        FThreads.last()->requestInterruption();
    } else if (passoAtivo_ && !limiteThreads() && !listBox_processo.empty()) {
        iniciaWorker(QThread::LowestPriority);
    }
}

void TMonitorDir::setEnabled(bool enabled) {
    if (!enabled) {
        Fenabled = false;
        terminaThreads();
        FChangeDir.reset();
        timerNotificacao_.stop();
        pendente_ = false;
        if (espera_ != nullptr) {
            espera_->quit();
        }
        Q_EMIT enabledChanged(false);
        return;
    }
    Fenabled = true;
    Fdataset_new.clear();
    posicaoListada_.clear();
    ++geracao_;
    arquivo_.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    } else {
        estado().clear();
        versaoCarregada_.clear();
    }
    Q_EMIT enabledChanged(true);
    if (FDiretorio.isEmpty() || !QFileInfo(FDiretorio).isDir()) {
        FChangeDir.reset();
        throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(FDiretorio));
    }
    FChangeDir = std::make_unique<NotificadorPasta>(
        FDiretorio, [this] { notificado(); },
        [this](const QString& caminho) {
            return QDir::cleanPath(caminho) == QDir::cleanPath(arquivoEstado());
        });
    // The watches are set while the first pass lists (each folder before its listing); the
    // folders it did not list (names that are not UTF-8) are watched before this returns.
    const auto esperaVigia = qScopeGuard([this] {
        if (FChangeDir) {
            FChangeDir->esperaInicial();
        }
    });
    IniciaVerificacao();
}

void TMonitorDir::Add(const QString& Filename, const QString& CheckSum) {
    Add(Filename, CheckSum, {});
}

void TMonitorDir::Add(const QString& Filename, const QString& CheckSum, const MarcaArquivo& marca) {
    adiciona(Filename, CheckSum.trimmed().isEmpty() ? QString() : CheckSum, marca,
             estado().indexOf(Filename));
}

void TMonitorDir::adiciona(const QString& arquivo, const QString& md5, const MarcaArquivo& marca,
                           int salva) {
    if (salva >= 0 && static_cast<size_t>(salva) < posicaoListada_.size()) {
        int& posicao = posicaoListada_[static_cast<size_t>(salva)];
        if (posicao >= 0) {
            // Listed already (the same file twice): the later result stands.
            Fdataset_new[static_cast<size_t>(posicao)] = {arquivo, md5, marca, salva};
            return;
        }
        posicao = static_cast<int>(Fdataset_new.size());
    }
    Fdataset_new.push_back({arquivo, md5, marca, salva});
}

void TMonitorDir::iniciaWorker(QThread::Priority prioridade) {
    auto* worker = new TWorkerThread(canal_, margemRecente_, DuranteLeitura);
    connect(worker, &QThread::finished, this, [this, worker] { threadTerminou(worker); });
    FThreads.append(worker);
    worker->start(prioridade);
}

void TMonitorDir::processaMensagens() {
    // At most once a millisecond: a row or a file that takes no time need not pay for a
    // turn of the event loop, and nothing waits longer than that for its turn.
    if (!ultimasMensagens_.isValid() || ultimasMensagens_.nsecsElapsed() >= 1000000) {
        QCoreApplication::processEvents();
        ultimasMensagens_.start();
    }
}

void TMonitorDir::HandleFileQueued(QObject* Sender) {
    Q_UNUSED(Sender);
    if (FNumThreads < FThreads.size() && FThreads.size() > 1) {
        FThreads.last()->requestInterruption();
    }
    processaMensagens();
    if (!passoAtivo_ || limiteThreads() || listBox_processo.empty()) {
        return;
    }
    iniciaWorker(QThread::HighPriority);
    processaMensagens();
}

void TMonitorDir::recebeArquivos(QObject* busca, const QList<ArquivoListado>& arquivos) {
    if (!passoAtivo_) {
        return;
    }
    const TabelaArquivos& salvo = estado();
    for (const ArquivoListado& a : arquivos) {
        if (a.marca.valida()) {
            const int i = salvo.indexOf(a.arquivo);
            if (i >= 0) {
                const LinhaEstado& salva = salvo[i];
                if (!salva.md5.isEmpty() && salva.marca == a.marca) {
                    // Unchanged since its MD5 was read: the listing shares the saved row's
                    // texts.
                    adiciona(salva.arquivo, salva.md5, salva.marca, i);
                    continue;
                }
            }
        }
        listBox_processo.push_back(a.arquivo);
        ++arquivosLidos_;
        if (AoEnfileirar) {
            AoEnfileirar(a.arquivo);
        }
        HandleFileQueued(busca);
    }
}

void TMonitorDir::buscaTerminou(const QStringList& ilegiveis,
                                const QList<QByteArray>& intraduziveis) {
    if (!passoAtivo_) {
        return;
    }
    buscaCompleta_ = true;
    pastasIlegiveis_ = ilegiveis;
    for (const QString& p : ilegiveis) {
        GravaLog(TituloLogMonitor, QStringLiteral("Não foi possível listar a pasta %1").arg(p));
    }
    // Once per name while it stays in the tree (one that comes back is logged again).
    QSet<QByteArray> presentes;
    for (const QByteArray& c : intraduziveis) {
        presentes.insert(c);
        if (!nomesAvisados_.contains(c)) {
            GravaLog(TituloLogMonitor, QStringLiteral("Nome que não é UTF-8 válido, fica fora do "
                                                      "espelho: %1")
                                           .arg(caminhoParaLog(c)));
        }
    }
    nomesAvisados_ = std::move(presentes);
}

QStringList TMonitorDir::trocaResultados(TWorkerThread* worker, const QList<ArquivoLido>& feitos,
                                         const QStringList& sumidos,
                                         const QStringList& devolvidos) {
    Q_UNUSED(sumidos); // gone since the listing: they stay out of it
    if (!passoAtivo_) {
        return {};
    }
    for (const ArquivoLido& f : feitos) {
        Add(f.arquivo, f.md5, f.marca);
    }
    for (auto it = devolvidos.crbegin(); it != devolvidos.crend(); ++it) {
        listBox_processo.push_front(*it);
    }
    if (worker->isInterruptionRequested() || listBox_processo.empty()) {
        return {};
    }
    // A share of what is queued, so that the workers end together.
    const qsizetype workers = std::max<qsizetype>(1, FThreads.size() - 1);
    const qsizetype quantos = std::clamp<qsizetype>(
        static_cast<qsizetype>(listBox_processo.size()) / (2 * workers), 1, 32);
    QStringList lote;
    lote.reserve(quantos);
    while (lote.size() < quantos && !listBox_processo.empty()) {
        lote << std::move(listBox_processo.front());
        listBox_processo.pop_front();
    }
    return lote;
}

void TMonitorDir::threadTerminou(QThread* thread) {
    FThreads.removeOne(thread);
    if (thread == busca_) {
        busca_ = nullptr;
    }
    thread->deleteLater();
    if (passoAtivo_ && !listBox_processo.empty() && !limiteThreads()) {
        // Files given back by a worker that was asked to stop, with none left to take them.
        iniciaWorker(QThread::HighPriority);
    }
    if (!FThreads.isEmpty()) {
        return;
    }
    if (espera_ != nullptr) {
        espera_->quit();
    } else if (!Fworking && pendente_ && Fenabled) {
        pendente_ = false;
        QTimer::singleShot(0, this, &TMonitorDir::verificaPorNotificacao);
    }
}

void TMonitorDir::terminaThreads() {
    for (auto it = FThreads.crbegin(); it != FThreads.crend(); ++it) {
        (*it)->requestInterruption();
    }
}

void TMonitorDir::notificado() {
    if (!Fenabled) {
        return;
    }
    if (Fworking || !FThreads.isEmpty()) {
        pendente_ = true;
        return;
    }
    if (!timerNotificacao_.isActive()) {
        timerNotificacao_.start(atraso_);
    }
}

void TMonitorDir::verificaPorNotificacao() {
    try {
        IniciaVerificacao();
    } catch (const std::exception& e) {
        GravaLog(TituloLogMonitor, QString::fromUtf8(e.what()));
    }
}

void TMonitorDir::IniciaVerificacao() {
    if (!Fenabled) {
        return;
    }
    if (Fworking || !FThreads.isEmpty()) {
        // Never a second comparison over the same tables: one more pass follows this one.
        pendente_ = true;
        return;
    }
    Fworking = true;
    pendente_ = false;
    timerNotificacao_.stop();
    const quint64 geracao = geracao_;
    Fdataset_new.clear();
    listBox_processo.clear();
    buscaCompleta_ = false;
    pastasIlegiveis_.clear();
    arquivosLidos_ = 0;
    passoAtivo_ = true;

    auto* busca = new TRecursiveSearchThread(canal_);
    busca->setStartDir(FDiretorio);
    busca->setIgnorado(arquivoEstado());
    // The search's second walker counts as one of the pass's threads while it walks.
    buscaAjudada_ = std::max(FNumThreads, 2) >= 3;
    busca->setAjudantes(buscaAjudada_ ? 1 : 0);
    busca_ = busca;
    if (FChangeDir) {
        busca->setVigia(FChangeDir->inicial());
    }
    connect(busca, &QThread::finished, this, [this, busca] { threadTerminou(busca); });
    FThreads.append(busca);
    busca->start(QThread::HighPriority);
    // The saved state may still be being read: the search lists meanwhile (what it finds
    // waits in the event queue until the loop below runs).
    const int salvas = estado().count();
    Fdataset_new.reserve(static_cast<size_t>(salvas));
    posicaoListada_.assign(static_cast<size_t>(salvas), -1);

    QEventLoop espera;
    espera_ = &espera;
    espera.exec();
    espera_ = nullptr;
    passoAtivo_ = false;

    QString erro;
    try {
        if (Fenabled && geracao == geracao_ && buscaCompleta_ && FThreads.isEmpty() &&
            listBox_processo.empty()) {
            compara();
        } else {
            terminaThreads();
        }
    } catch (const std::exception& e) {
        erro = QString::fromUtf8(e.what());
    }
    listBox_processo.clear();
    Fworking = false;
    Q_EMIT verificacaoConcluida();
    if (pendente_ && Fenabled) {
        if (FThreads.isEmpty()) {
            pendente_ = false;
            QTimer::singleShot(0, this, &TMonitorDir::verificaPorNotificacao);
        } // else: the last thread to end starts it
    }
    if (!erro.isNull()) {
        throw std::runtime_error(erro.toStdString());
    }
}

void TMonitorDir::compara() {
    const quint64 geracao = geracao_;
    const auto valida = [&] { return geracao == geracao_; };
    const auto ativo = [&] { return Fenabled && valida(); };
    const auto dispara = [this](const Tchangearquivo& evento, const QString& arquivo, bool& valid) {
        if (evento) {
            evento(this, arquivo, valid);
        }
    };
    const auto abaixoDeIlegivel = [this](const QString& arquivo) {
        return std::any_of(pastasIlegiveis_.cbegin(), pastasIlegiveis_.cend(),
                           [&](const QString& p) { return arquivo.startsWith(p); });
    };

    // 1.
    arquivo_.salva(estado());
    const std::vector<LinhaListada> copia = std::move(Fdataset_new);
    const std::vector<int> posicao = std::move(posicaoListada_);
    Fdataset_new.clear();
    posicaoListada_.clear();

    // 2. The saved rows, in their order.
    for (int i = 0; i < Fdataset_old.count() && ativo(); ++i) {
        const LinhaEstado salva = Fdataset_old[i];
        const int j =
            static_cast<size_t>(i) < posicao.size() ? posicao[static_cast<size_t>(i)] : -1;
        if (j >= 0) {
            const QString& md5 = copia[static_cast<size_t>(j)].md5;
            const MarcaArquivo& marca = copia[static_cast<size_t>(j)].marca;
            // An unreadable file (no MD5) never counts as changed by its content.
            if ((!md5.isEmpty() && md5 != salva.md5) || salva.validou != QLatin1String("S")) {
                bool valid = true;
                dispara(OnEditArquivo, salva.arquivo, valid);
                if (valida()) {
                    dispara(OnChange, salva.arquivo, valid);
                }
                if (!valida()) {
                    break; // the tables were replaced meanwhile (enabled again)
                }
                if (valid) {
                    const int k =
                        Fdataset_old.grava({salva.arquivo, md5, QStringLiteral("S"), marca});
                    arquivo_.gravaLinha(Fdataset_old, k);
                }
            } else if (!md5.isEmpty() && marca != salva.marca) {
                // The same content under another MarcaArquivo (touched, copied over with the
                // same bytes, read for the first time since the journal had none): recorded,
                // so that the next pass need not read it.
                const int k = Fdataset_old.grava({salva.arquivo, salva.md5, salva.validou, marca});
                arquivo_.gravaLinha(Fdataset_old, k);
            }
        } else if (!abaixoDeIlegivel(salva.arquivo)) {
            bool valid = true;
            dispara(OnDeleteArquivo, salva.arquivo, valid);
            if (valida()) {
                dispara(OnChange, salva.arquivo, valid);
            }
            if (!valida()) {
                break;
            }
            if (valid) {
                const int k = Fdataset_old.grava({salva.arquivo, salva.md5, QStringLiteral("R")});
                arquivo_.gravaLinha(Fdataset_old, k);
            }
        }
        arquivo_.salva(Fdataset_old);
        processaMensagens();
    }
    if (!valida()) {
        return;
    }

    // 3. Rows whose disappearance was handled go, also after the monitor was disabled.
    const QStringList removidos =
        Fdataset_old.removeSe([](const LinhaEstado& l) { return l.validou == QLatin1String("R"); });
    arquivo_.gravaRemocoes(Fdataset_old, removidos);
    arquivo_.salva(Fdataset_old);

    // 4. New files, in the listing's order.
    for (size_t i = 0; i < copia.size() && ativo(); ++i) {
        const LinhaListada& nova = copia[i];
        // Listed with a saved row and no row removed: still saved (else looked up).
        if (removidos.isEmpty() ? nova.salva >= 0 : Fdataset_old.indexOf(nova.arquivo) >= 0) {
            continue;
        }
        int k = Fdataset_old.grava({nova.arquivo, nova.md5, QString(), nova.marca});
        arquivo_.gravaLinha(Fdataset_old, k);
        bool valid = true;
        dispara(OnInsertArquivo, nova.arquivo, valid);
        if (valida()) {
            dispara(OnChange, nova.arquivo, valid);
        }
        if (!valida()) {
            return;
        }
        if (valid) {
            k = Fdataset_old.grava({nova.arquivo, nova.md5, QStringLiteral("S"), nova.marca});
            arquivo_.gravaLinha(Fdataset_old, k);
        }
        arquivo_.salva(Fdataset_old);
        processaMensagens();
    }

    // 5.
    arquivo_.sincroniza(Fdataset_old);
}

} // namespace backupov

// The monitor's meta-object code is compiled here rather than with every other class's: a
// program that uses only the monitor (the benchmark driver) then links only what the monitor
// needs, not the whole agent and its client libraries.
#include "moc_DirMonitor.cpp"
