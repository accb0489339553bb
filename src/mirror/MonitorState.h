#pragma once

// The directory monitor's tables (the listing of a pass and the saved state) and the file
// "logdir.bkp" that keeps the saved state across runs.
//
// File format. "logdir.bkp" is a journal of text lines in UTF-8. Each line is
//     <8 hexadecimal digits> TAB <record>
// where the digits are the CRC-32 of the record's bytes. Records:
//     BKOV-LOGDIR TAB 2                         the first line of every file
//     P TAB arquivo TAB md5 TAB validou TAB tamanho TAB modificado TAB alterado TAB inode
//                                               the row of `arquivo` is now this (a new
//                                               path is appended at the end, a known one
//                                               keeps its place); the last four are the
//                                               file's MarcaArquivo in decimal, all four
//                                               empty when none is recorded
//     X TAB arquivo                             the row of `arquivo` is gone
// Files of version 1 (header "BKOV-LOGDIR TAB 1") hold P records without the last four
// fields; they are read as rows without a MarcaArquivo (so each of their files is read and
// hashed once more) and written anew in version 2 at the first change.
// Inside fields, "\" is written "\\", a tab "\t", a line feed "\n" and a carriage return
// "\r", so any name a folder can hold fits on one line; a UTF-16 surrogate without its pair
// (which has no UTF-8 form) is written "\uXXXX" (4 upper-case hexadecimal digits), so any
// text a field holds comes back exactly. Files written before "\u" existed never hold it.
//
// Every change of the saved state is appended as one record with a single write() at
// once, so a process that dies at any point loses at most the record being written. A
// record that did not reach the file whole (a last line without its line feed, or whose
// digits do not match) is ignored when the file is read back; such a file is then written
// anew before anything is appended to it (a clean one takes new records at its end). The file is
// fsync'ed at the end of each pass and at most one second after a change, so a power cut loses at
// most that second.
//
// Compaction. When the journal holds more than twice as many records as the table has
// rows (plus 1024), at the end of a pass when it holds more than one and a half times as
// many (plus 1024), and at the first write after a damaged file was read or the place
// changed, the whole table is written to ".logdir.bkp.tmp" beside it (hidden, so the monitor never
// reports it), fsync'ed and renamed over "logdir.bkp", and the folder is fsync'ed: the file
// on disk is at every moment either the old journal or the new one. So the file stays
// proportional to the table and saving after each row costs a constant time.

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace backupov {

// What the system says of a file without reading it: its size, its last-write and
// last-change times (nanoseconds since 1970) and its inode. A row whose MarcaArquivo equals
// the file's as the search finds it keeps its MD5 without the file being read: rewriting a
// file changes its last-change time (whatever the size and last-write time are made to
// say afterwards, by touch -d or a copy that keeps times), replacing it by a rename changes
// its inode, and the system alone sets the last-change time, to its clock.
//
// A MarcaArquivo is only recorded with an MD5 read under it: the file's stat before the
// read and after it were the same, and the file's last change was older than a margin
// (TMonitorDir::MargemRecente, 3 s) before the read began. A change in the same tick of the
// file system's clock right after the read could otherwise leave every field as it was;
// the margin covers clocks of whole seconds (and the two seconds of FAT). Otherwise the MD5
// is recorded without one, and the file is read again at the next pass.
struct MarcaArquivo {
    qint64 tamanho = -1; // -1: none recorded (the file is read at the next pass)
    qint64 modificado = 0;
    qint64 alterado = 0;
    quint64 inode = 0;

    bool valida() const { return tamanho >= 0; }
    bool operator==(const MarcaArquivo&) const = default;
};

// One row: `arquivo` (full path as the search spells it), `md5` (32 upper-case hexadecimal
// digits, empty when the file could not be read), `validou` ("S": the last event
// succeeded; empty: not yet; "R": its disappearance was handled) and `marca`, the file's
// MarcaArquivo when `md5` was read (none when it could not be trusted).
struct LinhaEstado {
    QString arquivo;
    QString md5;
    QString validou;
    MarcaArquivo marca{};

    bool operator==(const LinhaEstado&) const = default;
};

// A path as the key of the rows' look-up: the same text, compared exactly, under a hash
// that costs a multiplication per sixteen bytes. Qt's own string hash was most of the time a
// pass over an unchanged tree spent in the look-up (once per file when the saved state is
// read and once when the search's listing is matched against it). Still seeded with the
// process's random QHash seed, so names made to collide cannot be worked out in advance.
struct ChaveCaminho {
    QString texto;

    bool operator==(const ChaveCaminho& o) const {
        return texto.size() == o.texto.size() &&
               std::memcmp(texto.constData(), o.texto.constData(),
                           static_cast<size_t>(texto.size()) * sizeof(QChar)) == 0;
    }
};
size_t qHash(const ChaveCaminho& chave, size_t seed) noexcept;

using IndiceCaminhos = QHash<ChaveCaminho, int>;

// Rows in order, with a look-up by path (exact comparison).
class TabelaArquivos {
public:
    int count() const { return static_cast<int>(linhas_.size()); }
    bool isEmpty() const { return linhas_.empty(); }
    const LinhaEstado& operator[](int i) const { return linhas_.at(static_cast<size_t>(i)); }
    const std::vector<LinhaEstado>& linhas() const { return linhas_; }

    // The index of the row of `arquivo`, -1 when there is none.
    int indexOf(const QString& arquivo) const { return indice_.value({arquivo}, -1); }
    // Appends the row, or replaces the row of the same path where it is; returns its index.
    int grava(const LinhaEstado& linha);
    // Removes the row of `arquivo`; false when there was none.
    bool remove(const QString& arquivo);
    // Removes every row for which `filtro` holds, keeping the order of the others; returns
    // the paths removed.
    QStringList removeSe(const std::function<bool(const LinhaEstado&)>& filtro);
    // The rows become `linhas` (paths all different); `indice`, when given, is already
    // their look-up (each path's position).
    void substitui(std::vector<LinhaEstado> linhas);
    void substitui(std::vector<LinhaEstado> linhas, IndiceCaminhos indice);
    // Room for `n` rows without growing.
    void reserva(int n);
    void clear();

private:
    void reindexa();

    std::vector<LinhaEstado> linhas_;
    IndiceCaminhos indice_;
};

// The saved-state file could not be written (disk full, no permission).
class ErroEstado : public std::runtime_error {
public:
    explicit ErroEstado(const QString& mensagem) : std::runtime_error(mensagem.toStdString()) {}
};

// The journal file of one place.
class ArquivoEstado {
public:
    static constexpr const char* NomeArquivo = "logdir.bkp";
    static constexpr const char* NomeTemporario = ".logdir.bkp.tmp";

    ArquivoEstado() = default;
    ~ArquivoEstado();
    ArquivoEstado(const ArquivoEstado&) = delete;
    ArquivoEstado& operator=(const ArquivoEstado&) = delete;

    // The file's full path. Changing it closes the current file; the next write writes the
    // whole table at the new place first.
    const QString& caminho() const { return caminho_; }
    void setCaminho(const QString& caminho);

    // What reading found.
    struct Leitura {
        bool existia = false;    // the file was there
        int registros = 0;       // records applied
        int descartados = 0;     // damaged lines skipped (a torn last line among them)
        bool cabecalhoOk = true; // the file starts with this format's first line
        int versao = 0;          // the format version its first line names (1 or 2)
    };
    // Reads the file into `tabela`, replacing its rows, when the file exists; a missing
    // file leaves `tabela` as it is. Damaged lines are skipped, and the next write then
    // rewrites the file whole.
    Leitura carrega(TabelaArquivos& tabela);
    // Reads a file into a table without touching any ArquivoEstado (tests, tools, and a
    // reading on another thread: preparaLeitura before it, adotaLeitura after it).
    static Leitura le(const QString& caminho, TabelaArquivos& tabela);
    // carrega in two steps around a reading (le) done elsewhere: the file is flushed and
    // closed before it, and what it found decides how writing goes on after it.
    void preparaLeitura();
    void adotaLeitura(const Leitura& r);

    // Records the row `i` of `tabela` (a P record), or the removal of `arquivo` (an X
    // record). Each is on disk (in the system's cache) when the call returns. ErroEstado
    // when the file cannot be written; the file then holds what it held before.
    void gravaLinha(const TabelaArquivos& tabela, int i);
    void gravaRemocao(const TabelaArquivos& tabela, const QString& arquivo);
    // The removal of several rows already gone from `tabela` (the whole table is written
    // anew when they are many).
    void gravaRemocoes(const TabelaArquivos& tabela, const QStringList& arquivos);
    // Makes sure the file holds the whole table (writing it when nothing was written yet
    // at this place) and flushes it to disk when a change is older than a second.
    void salva(const TabelaArquivos& tabela);
    // As salva, flushing to disk in any case (the end of a pass).
    void sincroniza(const TabelaArquivos& tabela);
    // Writes the whole table anew (temporary file, fsync, rename).
    void compacta(const TabelaArquivos& tabela);

    // Records in the current file (the first line included); for tests and tools.
    qint64 registros() const { return registros_; }

private:
    void fecha();
    void acrescenta(const QByteArray& registro, const TabelaArquivos& tabela);
    void flush();

    QString caminho_;
    int fd_ = -1;
    qint64 registros_ = 0;
    qint64 fim_ = 0; // the file's size: where the next record begins (only we write it)
    bool precisaCompactar_ = true;
    bool sujo_ = false;
    QElapsedTimer desdeSync_;
};

} // namespace backupov
