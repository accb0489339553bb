// Replay driver for the fuzz targets in builds without libFuzzer (the default GCC build).
//
//   <name>_fuzz CORPUS_FOLDER [MUTATIONS]
//
// Runs LLVMFuzzerTestOneInput over every file of the seed folder (in name order), over
// the empty input, and then over MUTATIONS (default 4000) pseudo-random mutations of the
// seeds. The mutations come from a fixed seed, so every run tries the same inputs. A
// target reports a broken invariant by aborting; the driver then prints the input and
// writes it to "<name>-failure.bin" in the working folder (add it to the corpus only
// once the fault is understood).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t MaxInput = 4096;
// Safety limit; the default number of mutations takes far less.
constexpr auto TimeLimit = std::chrono::seconds(6);

// The input being run, for the abort handler.
const Bytes* g_current = nullptr;
const char* g_currentOrigin = "";
char g_failurePath[512] = "fuzz-failure.bin";

void writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            return;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

// Only async-signal-safe calls in here.
void onAbort(int sig) {
    if (g_current != nullptr) {
        writeText(2, "\nreplay: the input that failed (from ");
        writeText(2, g_currentOrigin);
        writeText(2, "), escaped:\n\"");
        static const char hex[] = "0123456789abcdef";
        for (const uint8_t b : *g_current) {
            if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
                writeAll(2, &b, 1);
            } else {
                const char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
                writeAll(2, esc, sizeof esc);
            }
        }
        writeText(2, "\"\nreplay: written to ");
        writeText(2, g_failurePath);
        writeText(2, "\n");
        const int fd = ::open(g_failurePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            writeAll(fd, g_current->data(), g_current->size());
            ::close(fd);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run(const Bytes& input, const char* origin) {
    g_current = &input;
    g_currentOrigin = origin;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

// SplitMix64: small, fixed, the same everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

private:
    uint64_t state_;
};

// Pieces that matter to the parsers: line breaks, INI, dados.ini and location
// punctuation, SQL quoting and comments, odd numbers and odd UTF-8.
const std::vector<std::string_view>& tokens() {
    static const std::vector<std::string_view> list = {"\n",
                                                       "\r\n",
                                                       "\r",
                                                       " ",
                                                       "\t",
                                                       "[",
                                                       "]",
                                                       "=",
                                                       ";",
                                                       "#",
                                                       "|",
                                                       "|3",
                                                       ":",
                                                       "/",
                                                       "\\",
                                                       "'",
                                                       "\"",
                                                       "''",
                                                       "--",
                                                       "/*",
                                                       "*/",
                                                       "^",
                                                       "SET TERM ",
                                                       "SET TERM ^ ;\n",
                                                       "SET TERM ; ^\n",
                                                       "set term !! ;",
                                                       "END^",
                                                       "BEGIN ",
                                                       "0",
                                                       "1",
                                                       "3050",
                                                       "65535",
                                                       "65536",
                                                       "-1",
                                                       "+",
                                                       "2147483648",
                                                       "C:",
                                                       "localhost/3050:",
                                                       "[Sec]\n",
                                                       "k=v\n",
                                                       "\xc3\xa9",
                                                       "\xff",
                                                       "\xe2\x80\xa8",
                                                       "\xc2\xa0",
                                                       std::string_view("\0", 1)};
    return list;
}

Bytes mutate(const std::vector<Bytes>& seeds, Random& rnd) {
    Bytes b = seeds[rnd.below(seeds.size())];
    const size_t steps = 1 + rnd.below(4);
    for (size_t s = 0; s < steps; ++s) {
        switch (rnd.below(8)) {
        case 0: // flip a bit
            if (!b.empty()) {
                b[rnd.below(b.size())] ^= static_cast<uint8_t>(1u << rnd.below(8));
            }
            break;
        case 1: // replace a byte
            if (!b.empty()) {
                b[rnd.below(b.size())] = static_cast<uint8_t>(rnd.next());
            }
            break;
        case 2:
        case 3: { // insert a token
            const std::string_view t = tokens()[rnd.below(tokens().size())];
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(rnd.below(b.size() + 1)), t.begin(),
                     t.end());
            break;
        }
        case 4: { // delete a range
            if (!b.empty()) {
                const size_t at = rnd.below(b.size());
                const size_t n = 1 + rnd.below(std::min<size_t>(16, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        }
        case 5: { // copy a range elsewhere
            if (!b.empty()) {
                const size_t at = rnd.below(b.size());
                const size_t n = 1 + rnd.below(std::min<size_t>(32, b.size() - at));
                const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rnd.below(b.size() + 1)),
                         piece.begin(), piece.end());
            }
            break;
        }
        case 6: { // splice in a piece of another seed
            const Bytes& other = seeds[rnd.below(seeds.size())];
            if (!other.empty()) {
                const size_t at = rnd.below(other.size());
                const size_t n = 1 + rnd.below(other.size() - at);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rnd.below(b.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        }
        default: // cut the tail
            b.resize(rnd.below(b.size() + 1));
            break;
        }
    }
    if (b.size() > MaxInput) {
        b.resize(MaxInput);
    }
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER [MUTATIONS]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const long mutations = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 4000;

    const std::string name = std::filesystem::path(argv[0]).filename().string();
    std::snprintf(g_failurePath, sizeof g_failurePath, "%s-failure.bin", name.c_str());
    std::signal(SIGABRT, onAbort);

    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    if (ec || files.empty()) {
        std::fprintf(stderr, "replay: no seed files in %s\n", folder.c_str());
        return 2;
    }
    std::sort(files.begin(), files.end());

    std::vector<Bytes> seeds;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(bytes, file.c_str());
        seeds.push_back(std::move(bytes));
    }
    run(Bytes{}, "the empty input");

    Random rnd(0x4261636b75704f56ULL); // "BackupOV"
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < mutations; ++done) {
        if (done % 64 == 0 && std::chrono::steady_clock::now() - start > TimeLimit) {
            std::fprintf(stderr, "replay: time limit reached after %ld mutations\n", done);
            break;
        }
        const Bytes input = mutate(seeds, rnd);
        run(input, "a mutation");
    }
    std::printf("replay: %zu seed files and %ld mutations passed\n", seeds.size(), done);
    return 0;
}
