#pragma once

#include <exception>

namespace backupov {

// The silent abort: abandons the caller's operation without a word to anybody. Thrown
// by TfrmGetFile::CaminhoRepositorio when the repository folder cannot be had. Handlers
// that report errors catch it first and swallow it.
class AbortoSilencioso : public std::exception {
public:
    const char* what() const noexcept override { return "Operação abortada"; }
};

} // namespace backupov
