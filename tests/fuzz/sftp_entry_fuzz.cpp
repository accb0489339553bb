// Fuzz target: backupov::TSFTPItems::ParseEntryBuffers (a folder listing's entry as an
// SFTP server sends it: name, long entry, attributes) and SortDefault.
//
// Input layout: 2 bytes code page selector, 1 byte attribute flags, 8 bytes file size,
// 4 bytes permissions, 4 + 4 bytes uid/gid, 4 + 4 bytes times, then the name and the long
// entry separated by the first NUL byte.
//
// Invariants:
// - "." and ".." add nothing; any other name adds exactly one item, whose FileName is the
//   name decoded (UTF-8 or Latin-1, by the selector);
// - the size and permissions are taken only when their attribute flag is set;
// - sorting keeps every item.

#include "FuzzCheck.h"
#include "transfer/SftpClient.h"

#include <cstring>

using namespace backupov;
using namespace backupov::fuzz;

namespace {

template <class T> T le(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t cabecalho = 2 + 1 + 8 + 4 + 4 + 4 + 4 + 4;
    if (size < cabecalho) {
        return 0;
    }
    const quint16 codePage = (le<quint16>(data) & 1) != 0 ? 28591 : 65001; // Latin-1 or UTF-8
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    atributos.flags = data[2] & 0x0f;
    atributos.filesize = le<quint64>(data + 3);
    atributos.permissions = le<quint32>(data + 11);
    atributos.uid = le<quint32>(data + 15);
    atributos.gid = le<quint32>(data + 19);
    atributos.atime = le<quint32>(data + 23);
    atributos.mtime = le<quint32>(data + 27);

    const QByteArray resto(reinterpret_cast<const char*>(data + cabecalho),
                           static_cast<qsizetype>(size - cabecalho));
    const qsizetype nul = resto.indexOf('\0');
    const QByteArray nome = nul < 0 ? resto : resto.left(nul);
    const QByteArray longa = nul < 0 ? QByteArray() : resto.mid(nul + 1);

    TSFTPItems itens;
    itens.ParseEntryBuffers(nome, longa, atributos, codePage);
    if (nome == "." || nome == "..") {
        require(itens.Count() == 0, "\".\" and \"..\" add nothing");
        return 0;
    }
    require(itens.Count() == 1, "one entry gives one item");
    require(itens[0].FileName == TSSH2Client::DecodeText(nome, codePage), "the name is decoded",
            itens[0].FileName);
    if ((atributos.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
        require(itens[0].FileSize == atributos.filesize, "the size comes from the attributes");
    }
    if ((atributos.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
        require(itens[0].Permissions == atributos.permissions,
                "the permissions come from the attributes");
    }
    itens.ParseEntryBuffers(longa.isEmpty() ? QByteArray("x") : longa, nome, atributos, codePage);
    const int antes = itens.Count();
    itens.SortDefault();
    require(itens.Count() == antes, "sorting keeps every item");
    return 0;
}
