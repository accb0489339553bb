// Loaded into a Firebird server of a test's own (LD_PRELOAD): fstat() of a descriptor open
// on a path whose name holds "-descritor-perdido" fails with EBADF while the count in the
// file beside it, "<path>.falhas", is above zero; each failure takes one off. That is what the
// server meets when it looks at a database in the moment it is letting go of it (Firebird 3 closes
// a database a moment after its last attachment ended), made to happen when a test wants it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex trava;

bool consomeUmaFalha(const char* path) {
    if (path == nullptr || std::strstr(path, "-descritor-perdido") == nullptr) {
        return false;
    }
    char contador[4096];
    const int tamanho = std::snprintf(contador, sizeof contador, "%s.falhas", path);
    if (tamanho < 0 || tamanho >= int(sizeof contador)) {
        return false;
    }
    const std::lock_guard<std::mutex> guarda(trava);
    const int fd = ::open(contador, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char texto[16] = {};
    const ssize_t lidos = ::pread(fd, texto, sizeof texto - 1, 0);
    const int restam = lidos > 0 ? std::atoi(texto) : 0;
    if (restam > 0) {
        const int n = std::snprintf(texto, sizeof texto, "%d\n", restam - 1);
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, texto, size_t(n), 0) != n) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return restam > 0;
}

// The path an open descriptor names, for the calls that take a descriptor.
bool caminhoDoDescritor(int fd, char* caminho, size_t tamanho) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, caminho, tamanho - 1);
    if (n <= 0) {
        return false;
    }
    caminho[n] = '\0';
    return true;
}

} // namespace

extern "C" int fstat64(int fd, struct stat64* buf) noexcept {
    using Real = int (*)(int, struct stat64*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstat64"));
    char caminho[4096];
    if (caminhoDoDescritor(fd, caminho, sizeof caminho) && consomeUmaFalha(caminho)) {
        errno = EBADF;
        return -1;
    }
    return real(fd, buf);
}
