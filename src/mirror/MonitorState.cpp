#include "mirror/MonitorState.h"

#include "common/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace backupov {

// ---- TabelaArquivos -------------------------------------------------------------------

namespace {

// The high and low halves of the 128-bit product, folded.
inline quint64 mistura(quint64 a, quint64 b) {
    __extension__ using Produto = unsigned __int128;
    const Produto p = static_cast<Produto>(a) * b;
    return static_cast<quint64>(p) ^ static_cast<quint64>(p >> 64);
}

} // namespace

size_t qHash(const ChaveCaminho& chave, size_t seed) noexcept {
    constexpr quint64 K0 = 0xa0761d6478bd642fULL;
    constexpr quint64 K1 = 0xe7037ed1a0b428dbULL;
    constexpr quint64 K2 = 0x8ebc6af09c88c6e3ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(chave.texto.constData());
    size_t n = static_cast<size_t>(chave.texto.size()) * sizeof(QChar);
    quint64 h = mistura(seed ^ K0, n ^ K1);
    for (; n >= 16; n -= 16, p += 16) {
        quint64 a = 0;
        quint64 b = 0;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        h = mistura(a ^ K1 ^ h, b ^ K2);
    }
    quint64 a = 0;
    quint64 b = 0;
    if (n > 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, n - 8);
    } else {
        std::memcpy(&a, p, n);
    }
    return static_cast<size_t>(mistura(a ^ K1 ^ h, b ^ K2 ^ K0));
}

int TabelaArquivos::grava(const LinhaEstado& linha) {
    const auto it = indice_.constFind({linha.arquivo});
    if (it != indice_.constEnd()) {
        linhas_[static_cast<size_t>(*it)] = linha;
        return *it;
    }
    const int i = count();
    linhas_.push_back(linha);
    indice_.insert({linha.arquivo}, i);
    return i;
}

bool TabelaArquivos::remove(const QString& arquivo) {
    const int i = indexOf(arquivo);
    if (i < 0) {
        return false;
    }
    linhas_.erase(linhas_.begin() + i);
    reindexa();
    return true;
}

QStringList TabelaArquivos::removeSe(const std::function<bool(const LinhaEstado&)>& filtro) {
    QStringList removidos;
    if (std::none_of(linhas_.cbegin(), linhas_.cend(), filtro)) {
        return removidos; // the look-up stays as it is
    }
    std::vector<LinhaEstado> ficam;
    ficam.reserve(linhas_.size());
    for (LinhaEstado& l : linhas_) {
        if (filtro(l)) {
            removidos << l.arquivo;
        } else {
            ficam.push_back(std::move(l));
        }
    }
    linhas_ = std::move(ficam);
    reindexa();
    return removidos;
}

void TabelaArquivos::substitui(std::vector<LinhaEstado> linhas) {
    linhas_ = std::move(linhas);
    reindexa();
}

void TabelaArquivos::substitui(std::vector<LinhaEstado> linhas, IndiceCaminhos indice) {
    linhas_ = std::move(linhas);
    indice_ = std::move(indice);
}

void TabelaArquivos::reserva(int n) {
    linhas_.reserve(static_cast<size_t>(n));
    indice_.reserve(n);
}

void TabelaArquivos::clear() {
    linhas_.clear();
    indice_.clear();
}

void TabelaArquivos::reindexa() {
    indice_.clear();
    indice_.reserve(count());
    for (int i = 0; i < count(); ++i) {
        indice_.insert({linhas_[static_cast<size_t>(i)].arquivo}, i);
    }
}

// ---- Records --------------------------------------------------------------------------

namespace {

const QByteArray Cabecalho = QByteArrayLiteral("BKOV-LOGDIR\t2");
// The first line of files written before rows carried a MarcaArquivo.
const QByteArray CabecalhoVersao1 = QByteArrayLiteral("BKOV-LOGDIR\t1");

void escapaBytes(const QByteArray& bruto, QByteArray& saida) {
    if (std::none_of(bruto.cbegin(), bruto.cend(),
                     [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; })) {
        saida += bruto; // the common case: nothing to escape
        return;
    }
    for (const char c : bruto) {
        switch (c) {
        case '\\':
            saida += "\\\\";
            break;
        case '\t':
            saida += "\\t";
            break;
        case '\n':
            saida += "\\n";
            break;
        case '\r':
            saida += "\\r";
            break;
        default:
            saida += c;
        }
    }
}

QByteArray escapa(const QString& texto) {
    QByteArray saida;
    saida.reserve(texto.size() + 8);
    // A surrogate without its pair has no UTF-8 form: it goes as "\uXXXX" between the
    // runs of ordinary text around it.
    qsizetype inicio = 0;
    for (qsizetype i = 0; i < texto.size(); ++i) {
        const QChar c = texto[i];
        if (!c.isSurrogate()) {
            continue;
        }
        if (c.isHighSurrogate() && i + 1 < texto.size() && texto[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        escapaBytes(QStringView(texto).sliced(inicio, i - inicio).toUtf8(), saida);
        saida += "\\u" + QByteArray::number(c.unicode(), 16).toUpper().rightJustified(4, '0');
        inicio = i + 1;
    }
    escapaBytes(QStringView(texto).sliced(inicio).toUtf8(), saida);
    return saida;
}

int valorHex(char d) {
    if (d >= '0' && d <= '9') {
        return d - '0';
    }
    if (d >= 'A' && d <= 'F') {
        return d - 'A' + 10;
    }
    if (d >= 'a' && d <= 'f') {
        return d - 'a' + 10;
    }
    return -1;
}

bool desescapa(QByteArrayView campo, QString& texto) {
    if (!campo.contains('\\')) {
        texto = QString::fromUtf8(campo);
        return true;
    }
    texto.clear();
    QByteArray bruto;
    bruto.reserve(campo.size());
    for (qsizetype i = 0; i < campo.size(); ++i) {
        const char c = campo[i];
        if (c != '\\') {
            bruto += c;
            continue;
        }
        if (++i >= campo.size()) {
            return false;
        }
        switch (campo[i]) {
        case '\\':
            bruto += '\\';
            break;
        case 't':
            bruto += '\t';
            break;
        case 'n':
            bruto += '\n';
            break;
        case 'r':
            bruto += '\r';
            break;
        case 'u': {
            if (i + 4 >= campo.size()) {
                return false;
            }
            ushort unidade = 0;
            for (const char d : campo.sliced(i + 1, 4)) {
                const int v = valorHex(d);
                if (v < 0) {
                    return false;
                }
                unidade = static_cast<ushort>(unidade * 16 + v);
            }
            texto += QString::fromUtf8(bruto);
            bruto.clear();
            texto += QChar(unidade);
            i += 4;
            break;
        }
        default:
            return false;
        }
    }
    texto += QString::fromUtf8(bruto);
    return true;
}

// The fields of a record, split at its tabs: at most 8 (a P record of version 2); a record
// with more fields than that counts 9, which no record has.
struct Campos {
    std::array<QByteArrayView, 9> campo;
    int n = 0;
};

void divide(QByteArrayView registro, Campos& c) {
    c.n = 0;
    const char* p = registro.data();
    const char* const fim = p + registro.size();
    for (;;) {
        const auto* tab =
            static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(fim - p)));
        if (tab == nullptr || c.n == 8) {
            c.campo[static_cast<size_t>(c.n++)] = QByteArrayView(p, fim - p);
            return;
        }
        c.campo[static_cast<size_t>(c.n++)] = QByteArrayView(p, tab - p);
        p = tab + 1;
    }
}

// Whether the 8 lower-case hexadecimal digits `digitos` are the CRC-32 of `registro` (as
// soma writes them: any other spelling does not match).
bool somaConfere(QByteArrayView digitos, QByteArrayView registro) {
    quint32 lida = 0;
    for (const char d : digitos) {
        int v = -1;
        if (d >= '0' && d <= '9') {
            v = d - '0';
        } else if (d >= 'a' && d <= 'f') {
            v = d - 'a' + 10;
        }
        if (v < 0) {
            return false;
        }
        lida = (lida << 4) | static_cast<quint32>(v);
    }
    return lida ==
           static_cast<quint32>(::crc32_z(0L, reinterpret_cast<const Bytef*>(registro.data()),
                                          static_cast<size_t>(registro.size())));
}

// `validou` is nearly always "S" or empty: those share one text instead of one per row.
bool desescapaValidou(QByteArrayView campo, QString& texto) {
    static const QString Sim = QStringLiteral("S");
    if (campo.isEmpty()) {
        texto = QString();
        return true;
    }
    if (campo == "S") {
        texto = Sim;
        return true;
    }
    return desescapa(campo, texto);
}

// CRC-32 (zlib's) of a record, as 8 lower-case hexadecimal digits.
QByteArray soma(QByteArrayView registro) {
    quint32 crc = static_cast<quint32>(::crc32_z(
        0L, reinterpret_cast<const Bytef*>(registro.data()), static_cast<size_t>(registro.size())));
    static const char digitos[] = "0123456789abcdef";
    QByteArray r(8, Qt::Uninitialized);
    for (int i = 7; i >= 0; --i) {
        r[i] = digitos[crc & 0xFU];
        crc >>= 4;
    }
    return r;
}

QByteArray linha(const QByteArray& registro) {
    QByteArray l;
    l.reserve(registro.size() + 10);
    l += soma(registro);
    l += '\t';
    l += registro;
    l += '\n';
    return l;
}

template <typename T> void anexaNumero(QByteArray& saida, T valor) {
    char digitos[24];
    const auto fim = std::to_chars(digitos, digitos + sizeof digitos, valor).ptr;
    saida.append(digitos, fim - digitos);
}

QByteArray registroP(const LinhaEstado& l) {
    QByteArray r;
    r.reserve(l.arquivo.size() * 3 + 128); // UTF-8 takes at most 3 bytes per UTF-16 unit
    r += "P\t";
    r += escapa(l.arquivo);
    r += '\t';
    r += escapa(l.md5);
    r += '\t';
    r += escapa(l.validou);
    if (l.marca.valida()) {
        r += '\t';
        anexaNumero(r, l.marca.tamanho);
        r += '\t';
        anexaNumero(r, l.marca.modificado);
        r += '\t';
        anexaNumero(r, l.marca.alterado);
        r += '\t';
        anexaNumero(r, l.marca.inode);
    } else {
        r += "\t\t\t\t";
    }
    return r;
}

// A decimal field of a MarcaArquivo: digits only (a minus sign first for the times, which
// may lie before 1970), the whole field.
template <typename T> bool numero(QByteArrayView campo, T& valor) {
    if (campo.isEmpty()) {
        return false;
    }
    const char* fim = campo.data() + campo.size();
    const auto [p, erro] = std::from_chars(campo.data(), fim, valor);
    return erro == std::errc() && p == fim;
}

// The four last fields of a P record of version 2: all empty (none recorded) or all numbers.
bool leMarca(const std::array<QByteArrayView, 9>& campos, MarcaArquivo& marca) {
    if (campos[4].isEmpty() && campos[5].isEmpty() && campos[6].isEmpty() && campos[7].isEmpty()) {
        marca = MarcaArquivo{};
        return true;
    }
    return numero(campos[4], marca.tamanho) && marca.tamanho >= 0 &&
           numero(campos[5], marca.modificado) && numero(campos[6], marca.alterado) &&
           numero(campos[7], marca.inode);
}

QByteArray registroX(const QString& arquivo) {
    return "X\t" + escapa(arquivo);
}

QString textoErro(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

void sincronizaPasta(const QString& arquivo) {
    const QByteArray pasta = QFile::encodeName(QFileInfo(arquivo).absolutePath());
    const int fd = ::open(pasta.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// ---- ArquivoEstado --------------------------------------------------------------------

ArquivoEstado::~ArquivoEstado() {
    if (fd_ >= 0 && sujo_) {
        ::fdatasync(fd_);
    }
    fecha();
}

void ArquivoEstado::fecha() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ArquivoEstado::setCaminho(const QString& caminho) {
    if (caminho == caminho_) {
        return;
    }
    flush();
    fecha();
    caminho_ = caminho;
    precisaCompactar_ = true;
}

ArquivoEstado::Leitura ArquivoEstado::le(const QString& caminho, TabelaArquivos& tabela) {
    Leitura r;
    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return r;
    }
    r.existia = true;

    // Replayed with removals marked, so that reading stays linear in the file's size.
    std::vector<LinhaEstado> linhas;
    std::vector<bool> vivas;
    IndiceCaminhos indice;
    // A compacted journal (the usual one: a pass that leaves over one and a half records a
    // row writes it anew) holds a line of about 130 bytes per row: room for all of its rows.
    const qsizetype previstas = f.size() / 128;
    linhas.reserve(static_cast<size_t>(previstas));
    indice.reserve(previstas);
    bool primeira = true;
    Campos partes;
    const auto processa = [&](QByteArrayView l) {
        if (l.size() < 10 || l[8] != '\t' || !somaConfere(l.first(8), l.sliced(9))) {
            ++r.descartados;
            if (primeira) {
                r.cabecalhoOk = false; // not a file of this format
                primeira = false;
            }
            return;
        }
        const QByteArrayView registro = l.sliced(9);
        if (primeira) {
            primeira = false;
            if (registro == Cabecalho || registro == CabecalhoVersao1) {
                r.versao = registro == Cabecalho ? 2 : 1;
                return;
            }
            r.cabecalhoOk = false;
        }
        divide(registro, partes);
        const auto& campos = partes.campo;
        bool ok = false;
        // A P record of version 1 has no MarcaArquivo: its file is read at the next pass.
        const int camposP = r.versao == 1 ? 4 : 8;
        if (partes.n == camposP && campos[0] == "P") {
            LinhaEstado e;
            ok = desescapa(campos[1], e.arquivo) && desescapa(campos[2], e.md5) &&
                 desescapaValidou(campos[3], e.validou) &&
                 (camposP == 4 || leMarca(campos, e.marca));
            if (ok) {
                // One look-up finds the path's row or makes its place.
                const qsizetype antes = indice.size();
                int& posicao = indice[{e.arquivo}];
                if (indice.size() == antes) {
                    linhas[static_cast<size_t>(posicao)] = std::move(e);
                } else {
                    posicao = static_cast<int>(linhas.size());
                    linhas.push_back(std::move(e));
                    vivas.push_back(true);
                }
            }
        } else if (partes.n == 2 && campos[0] == "X") {
            QString arquivo;
            ok = desescapa(campos[1], arquivo);
            if (ok) {
                const auto it = indice.find({arquivo});
                if (it != indice.end()) {
                    vivas[static_cast<size_t>(*it)] = false;
                    indice.erase(it);
                }
            }
        }
        if (ok) {
            ++r.registros;
        } else {
            ++r.descartados;
        }
    };
    // Read a block at a time (the file may hold twice the table), each whole line replayed
    // as soon as it is in; a line cut by the block's end waits for the next one.
    constexpr qint64 Bloco = 1 << 20;
    QByteArray bloco;
    bool vazio = true;
    for (;;) {
        const qsizetype resto = bloco.size();
        bloco.resize(resto + Bloco);
        const qint64 n = f.read(bloco.data() + resto, Bloco);
        bloco.resize(resto + std::max<qint64>(n, 0));
        vazio = vazio && n <= 0;
        qsizetype inicio = 0;
        for (;;) {
            const qsizetype fim = bloco.indexOf('\n', inicio);
            if (fim < 0) {
                break;
            }
            processa(QByteArrayView(bloco.constData() + inicio, fim - inicio));
            inicio = fim + 1;
        }
        bloco.remove(0, inicio);
        if (n <= 0) {
            break;
        }
    }
    f.close();
    if (!bloco.isEmpty()) {
        // A last line without its line feed did not reach the file whole.
        ++r.descartados;
    }
    if (static_cast<size_t>(indice.size()) == linhas.size()) {
        // Nothing was removed: the look-up built while reading is the table's.
        tabela.substitui(std::move(linhas), std::move(indice));
    } else {
        std::vector<LinhaEstado> ficam;
        ficam.reserve(indice.size());
        for (size_t i = 0; i < linhas.size(); ++i) {
            if (vivas[i]) {
                ficam.push_back(std::move(linhas[i]));
            }
        }
        tabela.substitui(std::move(ficam));
    }
    if (primeira) {
        r.cabecalhoOk = vazio;
    }
    return r;
}

ArquivoEstado::Leitura ArquivoEstado::carrega(TabelaArquivos& tabela) {
    preparaLeitura();
    const Leitura r = le(caminho_, tabela);
    adotaLeitura(r);
    return r;
}

void ArquivoEstado::preparaLeitura() {
    flush();
    fecha();
    precisaCompactar_ = true;
}

void ArquivoEstado::adotaLeitura(const Leitura& r) {
    fecha();
    // A clean file takes new records at its end; a damaged or foreign one, or one of the
    // first version, is written anew before anything follows it.
    precisaCompactar_ = !r.existia || r.descartados > 0 || !r.cabecalhoOk || r.versao != 2;
    if (!precisaCompactar_) {
        fd_ = ::open(QFile::encodeName(caminho_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) != 0) {
            fecha();
        }
        precisaCompactar_ = fd_ < 0;
        fim_ = st.st_size;
        registros_ = 1 + r.registros;
        sujo_ = false;
    }
}

void ArquivoEstado::compacta(const TabelaArquivos& tabela) {
    fecha();
    const QString temporario =
        QFileInfo(caminho_).absolutePath() + QLatin1Char('/') + QString::fromLatin1(NomeTemporario);
    const QByteArray nomeTemp = QFile::encodeName(temporario);
    // Made anew, the agent's alone whatever the umask: a temporary file an interrupted write
    // left behind does not pass its mode on to the journal.
    ::unlink(nomeTemp.constData());
    const int fd = openWithMode(temporario, O_WRONLY | O_CREAT | O_EXCL, ModoArquivoPrivado);
    if (fd < 0) {
        throw ErroEstado(
            QStringLiteral("Não foi possível gravar %1: %2").arg(temporario, textoErro(errno)));
    }
    QByteArray bloco = linha(Cabecalho);
    qint64 escritos = 0;
    bool ok = true;
    for (const LinhaEstado& l : tabela.linhas()) {
        bloco += linha(registroP(l));
        if (bloco.size() >= 1 << 20) {
            ok = ok && escreveTudo(fd, bloco.constData(), bloco.size());
            escritos += bloco.size();
            bloco.clear();
        }
    }
    escritos += bloco.size();
    ok = ok && escreveTudo(fd, bloco.constData(), bloco.size()) && ::fsync(fd) == 0;
    const int erro = errno;
    ::close(fd);
    if (!ok || ::rename(nomeTemp.constData(), QFile::encodeName(caminho_).constData()) != 0) {
        const int erroFinal = ok ? errno : erro;
        ::unlink(nomeTemp.constData());
        throw ErroEstado(
            QStringLiteral("Não foi possível gravar %1: %2").arg(caminho_, textoErro(erroFinal)));
    }
    sincronizaPasta(caminho_);
    fd_ = ::open(QFile::encodeName(caminho_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
        throw ErroEstado(
            QStringLiteral("Não foi possível gravar %1: %2").arg(caminho_, textoErro(errno)));
    }
    fim_ = escritos;
    registros_ = 1 + tabela.count();
    precisaCompactar_ = false;
    sujo_ = false;
    desdeSync_.start();
}

void ArquivoEstado::acrescenta(const QByteArray& registro, const TabelaArquivos& tabela) {
    if (precisaCompactar_ || fd_ < 0 ||
        registros_ > 2 * static_cast<qint64>(tabela.count()) + 1024) {
        // The table already holds the change: writing it whole records it too.
        compacta(tabela);
        return;
    }
    const QByteArray l = linha(registro);
    if (!escreveTudo(fd_, l.constData(), l.size())) {
        const int erro = errno;
        // Take a partial record back, so that later records never follow a torn line.
        if (::ftruncate(fd_, static_cast<off_t>(fim_)) != 0) {
            precisaCompactar_ = true;
        }
        throw ErroEstado(
            QStringLiteral("Não foi possível gravar %1: %2").arg(caminho_, textoErro(erro)));
    }
    fim_ += l.size();
    ++registros_;
    if (!sujo_) {
        sujo_ = true;
        desdeSync_.start();
    }
}

void ArquivoEstado::gravaLinha(const TabelaArquivos& tabela, int i) {
    acrescenta(registroP(tabela[i]), tabela);
}

void ArquivoEstado::gravaRemocao(const TabelaArquivos& tabela, const QString& arquivo) {
    acrescenta(registroX(arquivo), tabela);
}

void ArquivoEstado::gravaRemocoes(const TabelaArquivos& tabela, const QStringList& arquivos) {
    if (arquivos.size() > 64) {
        compacta(tabela);
        return;
    }
    for (const QString& a : arquivos) {
        acrescenta(registroX(a), tabela);
    }
}

void ArquivoEstado::flush() {
    if (fd_ >= 0 && sujo_) {
        ::fdatasync(fd_);
        sujo_ = false;
    }
}

void ArquivoEstado::salva(const TabelaArquivos& tabela) {
    if (precisaCompactar_ || fd_ < 0) {
        compacta(tabela);
        return;
    }
    if (sujo_ && desdeSync_.elapsed() >= 1000) {
        flush();
    }
}

void ArquivoEstado::sincroniza(const TabelaArquivos& tabela) {
    // A pass that found many new files wrote two records for each (before its event and
    // after): the journal is written anew at its end, so that the next start reads one
    // record per row.
    const qint64 linhas = tabela.count();
    if (precisaCompactar_ || fd_ < 0 || registros_ > linhas + linhas / 2 + 1024) {
        compacta(tabela);
        return;
    }
    flush();
}

} // namespace backupov
