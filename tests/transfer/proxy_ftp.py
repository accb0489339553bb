"""FTP proxy for the FTP client's integration tests: a real cut or a server without
passive mode, in front of the harness FTP server, without disturbing that server.

It forwards each control connection to the target server and rewrites the server's
passive-mode replies (227 and 229) so that the data connections also run through it.

  --cut-after N   after N bytes of data (summed over the session's data connections,
                  both directions) the data connection is cut: the client's end is
                  reset, the server's end is closed in order (the server sees a normal
                  end of the upload). With --cut control the control connection is
                  cut at the same moment (client end reset, server end closed).
  --no-passive    EPSV and PASV are answered "502" by the proxy itself, so only
                  active mode can transfer (the server then connects to the client
                  directly, past the proxy).

Run with Debian's /usr/bin/python3 -I. The listening port goes to --port-file once
the proxy accepts connections. Ends on SIGTERM or SIGKILL; it keeps no state on disk.
"""

import argparse
import asyncio
import os
import re
import sys

PASV_227 = re.compile(rb"^227 .*?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")
EPSV_229 = re.compile(rb"^229 .*\(\|\|\|(\d+)\|\)")


class Sessao:
    def __init__(self, args):
        self.args = args
        self.lado_cliente = []  # writers towards the client (reset on a cut)
        self.lado_servidor = []  # writers towards the server (closed on a cut)
        self.controle = []  # the two control-connection writers
        self.bytes_dados = 0
        self.cortada = False

    def corta(self):
        if self.cortada:
            return
        self.cortada = True
        cortar_controle = self.args.cut == "control"
        for w in self.lado_cliente:
            if w in self.controle and not cortar_controle:
                continue
            w.transport.abort()
        for w in self.lado_servidor:
            if w in self.controle and not cortar_controle:
                continue
            w.close()


async def repassa_dados(origem, destino, sessao):
    limite = sessao.args.cut_after
    try:
        while not sessao.cortada:
            bloco = await origem.read(65536)
            if not bloco:
                break
            if limite > 0 and sessao.bytes_dados + len(bloco) >= limite:
                resto = limite - sessao.bytes_dados
                destino.write(bloco[:resto])
                sessao.bytes_dados = limite
                await destino.drain()
                sessao.corta()
                return
            sessao.bytes_dados += len(bloco)
            destino.write(bloco)
            await destino.drain()
    except (ConnectionError, OSError):
        pass
    if not sessao.cortada:
        destino.close()


async def abre_dados(sessao, host, porta_real):
    """A listener for one data connection, forwarded to the server's port."""
    async def atende(leitor_cliente, escritor_cliente):
        servidor.close()
        try:
            leitor_servidor, escritor_servidor = await asyncio.open_connection(host, porta_real)
        except OSError:
            escritor_cliente.transport.abort()
            return
        sessao.lado_cliente.append(escritor_cliente)
        sessao.lado_servidor.append(escritor_servidor)
        await asyncio.gather(
            repassa_dados(leitor_cliente, escritor_servidor, sessao),
            repassa_dados(leitor_servidor, escritor_cliente, sessao),
        )

    servidor = await asyncio.start_server(atende, "127.0.0.1", 0)
    return servidor.sockets[0].getsockname()[1]


async def servidor_para_cliente(leitor, escritor, sessao):
    host = sessao.args.target_host
    try:
        while True:
            linha = await leitor.readline()
            if not linha:
                break
            m = EPSV_229.match(linha)
            if m:
                porta = await abre_dados(sessao, host, int(m.group(1)))
                linha = b"229 Entering extended passive mode (|||%d|).\r\n" % porta
            else:
                m = PASV_227.match(linha)
                if m:
                    real = int(m.group(5)) * 256 + int(m.group(6))
                    porta = await abre_dados(sessao, host, real)
                    linha = b"227 Entering passive mode (127,0,0,1,%d,%d).\r\n" % (
                        porta // 256, porta % 256)
            escritor.write(linha)
            await escritor.drain()
    except (ConnectionError, OSError):
        pass
    if not sessao.cortada:
        escritor.close()


async def cliente_para_servidor(leitor, escritor_servidor, escritor_cliente, sessao):
    try:
        while True:
            linha = await leitor.readline()
            if not linha:
                break
            comando = linha.strip().split(b" ", 1)[0].upper()
            if sessao.args.no_passive and comando in (b"EPSV", b"PASV"):
                escritor_cliente.write(b"502 Passive mode disabled by the test proxy.\r\n")
                await escritor_cliente.drain()
                continue
            escritor_servidor.write(linha)
            await escritor_servidor.drain()
    except (ConnectionError, OSError):
        pass
    if not sessao.cortada:
        escritor_servidor.close()


async def atende_controle(leitor_cliente, escritor_cliente, args):
    sessao = Sessao(args)
    try:
        leitor_servidor, escritor_servidor = await asyncio.open_connection(
            args.target_host, args.target_port)
    except OSError:
        escritor_cliente.transport.abort()
        return
    sessao.lado_cliente.append(escritor_cliente)
    sessao.lado_servidor.append(escritor_servidor)
    sessao.controle = [escritor_cliente, escritor_servidor]
    await asyncio.gather(
        servidor_para_cliente(leitor_servidor, escritor_cliente, sessao),
        cliente_para_servidor(leitor_cliente, escritor_servidor, escritor_cliente, sessao),
    )


async def principal(args):
    servidor = await asyncio.start_server(
        lambda r, w: atende_controle(r, w, args), "127.0.0.1", 0)
    porta = servidor.sockets[0].getsockname()[1]
    temporario = args.port_file + ".tmp"
    with open(temporario, "w") as f:
        f.write("%d\n" % porta)
    os.replace(temporario, args.port_file)
    async with servidor:
        await servidor.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--cut-after", type=int, default=0)
    p.add_argument("--cut", choices=("data", "control"), default="data")
    p.add_argument("--no-passive", action="store_true")
    args = p.parse_args()
    try:
        asyncio.run(principal(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
