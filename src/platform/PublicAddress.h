#pragma once

// The machine's public address, as a page on the maker's side reports it.

#include <QString>

namespace backupov {

// The public-address request's failure text.
inline const QString FalhaIpExterno = QStringLiteral("Falha! verifique se há proxy");

// One plain HTTP GET of `endereco` (the full URL, [Web] EnderecoIp): the whole body of a
// 2xx reply, or FalhaIpExterno on any failure. A non-empty proxy host is used as the
// HTTP proxy (on `proxyPorta` when that is not 0, else libcurl's default port); with an
// empty host no proxy is used, not even one from the environment. Connection time-out
// 2000 ms; read time-out 2000 ms (the request is abandoned when no byte arrives for
// 2 s). Runs pumped (runPumping).
QString IpExterno(const QString& endereco, const QString& proxyHost = {}, int proxyPorta = 0);

} // namespace backupov
