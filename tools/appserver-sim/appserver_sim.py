#!/usr/bin/python3
"""Application-server simulator: plays the maker's application server for tests and the demo.

Run it with Debian's interpreter, standard library only:

    /usr/bin/python3 tools/appserver-sim/appserver_sim.py --config FILE [options]

Options
    --config FILE      JSON configuration (keys below). Required.
    --port N           TCP port on 127.0.0.1; 0 (the default) picks a free one.
    --port-file FILE   once listening, write the chosen port (decimal, newline) to FILE.
    --record FILE      append one JSON line per received call (see "Recorded calls").
    --pid-file FILE    write the process id to FILE; removed again on a clean stop.
    --quiet            no request log on standard error.

The chosen port is also printed on standard output as "listening on 127.0.0.1:PORT".
SIGTERM and SIGINT stop the server cleanly (exit status 0); requests held by the "hang"
switch are then dropped without an answer.

Calls
    GET http://127.0.0.1:PORT/datasnap/rest/TOvClienteServer/<Method>[/<arg>/<arg>...]

    Arguments are "/"-separated and taken as sent (no percent-decoding: the client
    percent-encodes nothing, and the encoded alphabet needs none). Text arguments travel encoded: base64 of the ASCII
    bytes with every "/" of the base64 written as "!ov!". Plain arguments are the system
    code, "a" + client identifier (Login), "S"/"N" (SetStatusAtualizacaoAutomatica) and
    the block number (GetFile). A method with one argument may also be called with none,
    which counts as the empty text.

    Every call carries HTTP basic authentication:
      user      the client identifier; for "ultimoAcesso" the clock user of the config.
      password  the 47-character request password: the 32 upper-case hex digits of
                MD5("0" + user trimmed + stamp "YYYYMMDDHHNNSSZZZ" + salt) with six
                upper-case hex pieces of the stamp inserted (1-based, each position
                counted in the text the previous insertions left): month at 7, year of
                the century and minute at 11, day at 18, second at 21, hour at 28,
                millisecond (3 digits) at 35.
    The server reads the stamp back out of the password (year = the current century +
    the year of the century), recomputes the digest and compares exactly. Anything wrong
    (no or malformed header, wrong user, unknown client, pieces that are not upper-case
    hex, an impossible date, a different digest) is answered with HTTP 401.
    For the methods whose stamp comes from the synchronised clock (every method except
    ultimoAcesso, LoginConectadoBD, Ping, EchoString, Logout and GetFile with a block
    number other than 1) the stamp must also not be earlier than the client's recorded
    last access, to the second; a stale stamp gets 401 too ("check_stamps": false turns
    this off). Each authenticated call of a client moves its last access forward to the
    call's stamp (never backward); "ultimoAcesso" answers it as 14 digits DDMMYYYYHHNNSS,
    or the empty text when the client has no recorded access.

Replies
    One line, no blanks: {"result":[<value>]}. Content type application/json, UTF-8.
      string         {"result":["text"]}      boolean  {"result":[true]}
      hex string     the text's character codes (0-255) as upper-case hex pairs
      number         {"result":[123]}
    Method by method:
      ultimoAcesso(E(client))            string "DDMMYYYYHHNNSS" or ""
      Login(36/a<client>/E(computer))    hex of database ";" flags ";" token; flags are
                                         update_now then auto_update, "S" or "N" each; a
                                         new random token per login replaces the client's
                                         older ones. The "a"+identifier argument must name
                                         the authenticated user (else 401).
      LoginConectadoBD(E(tok)/E(ver)/E(dbver))  true when the token is this client's
      LoginUsuario(E(tok)/E(user))       true when the token is this client's and the user
                                         is accepted ("users"; empty list: anyone)
      Ping(E(tok))                       true / false (false: token unknown or forgotten)
      Logout(E(tok))                     true when the token was known; it is forgotten
      VersaoBanco(36)                    hex of "versao_banco" ("" gives "")
      SistemaAtualizandoBanco(36/E(m))   m "?": hex of the machine updating, "" if none;
                                         m ".": clears the mark, answers "S";
                                         a name: records it and answers "S" when no other
                                         machine is updating, else hex of that machine.
                                         A name must be 1 to 15 printable ASCII characters
                                         (a computer name); anything else is HTTP 500
      ClienteAtualizouBanco(36/E(ver))   true (the version is kept in the state)
      SetStatusAtualizacaoAutomatica(36/S|N)  true, and changes auto_update; other letter false
      CaminhoRepositorio                 hex of "repository"
      getCodigoEntidade                  the number "entity_code" (a text is sent as a
                                         JSON string, for tests of bad answers)
      PropertsFile(E(path))              string "YYYYMMDDHHNNSS" + separator + block count
                                         (local time of the file's modification, to the
                                         second; blocks = ceil(size / block_size), 0 for
                                         an empty file); "" when the file does not exist
      Md5Arquivo(E(path))                string: 32 upper-case hex digits; "" when missing
      GetFile(n/E(path))                 hex of bytes of block n (from 1); "" past the end
                                         or when the file is missing
      EchoString(E(text))                string: the text ("echo" overrides it)
    A wrong system code gives the neutral answer ("" or false). An unknown method gets
    HTTP 404, a wrong argument count or an undecodable argument HTTP 500, both with
    the body {"error":"..."}.

    Server paths use "\\" separators ("/" is taken as one too); leading separators are
    ignored, so "\\S36\\x" and "S36\\x" name the same file, files_root/S36/x. Names are
    matched exactly first, then ignoring case, as on the Windows server. ".." is refused.
    A server folder listed in "folders" (for instance "SCRIPTS\\S36" for the update
    scripts, "PADRAO\\ATUALIZADOR" for the safety backup's tools) is served from its local
    folder instead (the longest listed prefix wins, compared ignoring case). So the test
    version is on (VersaoEmTeste) exactly when the script folder holds Em_teste.sql.

    GET /backup/ip.php (no authentication) answers the text "public_ip" as text/html.

Configuration (JSON object)
    salt             (required) the salt of the request password
    clock_user       (required) the fixed user of "ultimoAcesso"
    system_code      "36"          the system code the server knows
    known_clients    []            client identifiers accepted; empty accepts any
    users            []            user names LoginUsuario accepts; empty accepts any
    database         ""            database location handed out by Login
    update_now       false         Login flag 1 ("S"/"N")
    auto_update      true          Login flag 2; changed by SetStatusAtualizacaoAutomatica
    versao_banco     "1.0"         answer of VersaoBanco; "" for the empty answer
    updating_machine ""            machine recorded as updating the database
    repository       ""            answer of CaminhoRepositorio
    entity_code      0             answer of getCodigoEntidade
    files_root       null          local folder holding the served files (null: none)
    folders          {}            server folder ("SCRIPTS\\S36") -> local folder
    block_size       65536         bytes per GetFile block
    properties_separator ";"       the character between time stamp and block count
    echo             null          null: EchoString echoes; a text: always answer that
    public_ip        "127.0.0.1"   body of /backup/ip.php
    check_stamps     true          refuse stale stamps on synchronised-clock methods
    last_access      {}            client -> "DDMMYYYYHHNNSS": seeds the last accesses
    raw_replies      {}            method -> body text sent instead of the normal reply
                                   (after authentication, status 200)
    hang             {}            method -> switch: read the request, never answer
    delay            {}            method -> switch with "seconds": answer (or hang, or
                                   fail by another switch) that many seconds late (a slow
                                   server or a slow block); a plain number is the seconds
                                   of every call
    delay_body       {}            method -> switch with "seconds": send the reply's headers
                                   at once and its body that many seconds later (a reply
                                   that starts early and ends late)
    close_after      {}            method -> switch with "mode": the server ends the
                                   connection once the reply is sent (a server that does
                                   not keep connections open, or closes them between calls):
                                     "announced"  the reply says "Connection: close"
                                     "silent"     the reply says nothing of it
    fail             {}            method -> switch with "mode":
                                     "http500"  HTTP 500, body {"error":"..."}
                                     "html"     HTTP 200, an HTML error page
                                     "html500"  HTTP 500, an HTML error page
                                     "empty"    HTTP 200, empty body
                                     "close"    close the connection without a reply
    A switch is true, a mode text (fail), or an object {"mode": ..., "skip": N,
    "times": M}: the first N calls of the method pass normally, then M calls (all when
    "times" is absent) are affected. A hang or fail object may add "args": TEXT, and then
    only the calls one of whose decoded arguments holds TEXT are counted and affected (the
    fetch of one file by its path, say). "ip.php" names the public-address page. Hang and
    fail act before authentication, and such calls are recorded with "auth": null.

Control endpoints (no authentication; loopback clients only)
    GET    /_control/config          the live configuration
    POST   /_control/config          JSON object: its top-level keys replace the live
                                     ones (updating_machine, auto_update and last_access
                                     also reset that part of the state); switch counters
                                     restart
    POST   /_control/reset           back to the configuration file; state and calls cleared
    GET    /_control/state           tokens, last accesses, updating machine, reported
                                     versions, logged-in users
    POST   /_control/forget-tokens   forget every token, or those of {"client": id}
    POST   /_control/release-hung    drop the connections held by "hang"
    GET    /_control/calls           the recorded calls, a JSON array
    DELETE /_control/calls           clear the recorded calls (not the record file)

Recorded calls
    One JSON object per call (also GET /backup/ip.php and refused ones): "time" (local,
    ISO 8601 with milliseconds), "path" (raw request path), "method", "args" (decoded
    texts; plain arguments as sent; null for one that cannot be decoded), "peer_port" (the
    client's TCP port: calls over one kept-open connection share it), "user" (the
    basic-auth user or null), "auth" (true/false, null when not checked), "auth_error",
    "stamp" (the time stamp read from the password, ISO 8601, or null), "status" (HTTP
    status, 0 for hang/close), "reply" (the body sent, cut to 4000 characters, with
    "reply_size" its full length).
"""

import argparse
import base64
import binascii
import copy
import datetime
import hashlib
import ipaddress
import json
import math
import os
import re
import secrets
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REST_PREFIX = "/datasnap/rest/TOvClienteServer/"
PUBLIC_IP_PATH = "/backup/ip.php"
IP_SWITCH_NAME = "ip.php"
RECORD_REPLY_LIMIT = 4000

DEFAULTS = {
    "system_code": "36",
    "known_clients": [],
    "users": [],
    "database": "",
    "update_now": False,
    "auto_update": True,
    "versao_banco": "1.0",
    "updating_machine": "",
    "repository": "",
    "entity_code": 0,
    "files_root": None,
    "folders": {},
    "block_size": 65536,
    "properties_separator": ";",
    "echo": None,
    "public_ip": "127.0.0.1",
    "check_stamps": True,
    "last_access": {},
    "raw_replies": {},
    "hang": {},
    "fail": {},
    "delay": {},
    "delay_body": {},
    "close_after": {},
}
REQUIRED = ("salt", "clock_user")
FAIL_MODES = ("http500", "html", "html500", "empty", "close")
CLOSE_AFTER_MODES = ("announced", "silent")
# A computer name as the agent sends it: at most 15 printable ASCII characters.
COMPUTER_NAME = re.compile(r"^[\x21-\x7e][\x20-\x7e]{0,14}$")

# Argument kinds: "e" encoded text, "p" plain text.
# Stamp: "sync" (checked against the last access), "local" (not checked),
# "clock" (the clock user's call), "block" (sync for block 1, local otherwise).
METHODS = {
    "ultimoAcesso": ("e", "clock"),
    "Login": ("ppe", "sync"),
    "LoginConectadoBD": ("eee", "local"),
    "LoginUsuario": ("ee", "sync"),
    "Ping": ("e", "local"),
    "Logout": ("e", "local"),
    "VersaoBanco": ("p", "sync"),
    "SistemaAtualizandoBanco": ("pe", "sync"),
    "ClienteAtualizouBanco": ("pe", "sync"),
    "SetStatusAtualizacaoAutomatica": ("pp", "sync"),
    "CaminhoRepositorio": ("", "sync"),
    "getCodigoEntidade": ("", "sync"),
    "PropertsFile": ("e", "sync"),
    "Md5Arquivo": ("e", "sync"),
    "GetFile": ("pe", "block"),
    "EchoString": ("e", "local"),
}

HEX_UPPER = re.compile(r"^[0-9A-F]+$")


class ConfigError(Exception):
    pass


class CallError(Exception):
    """A call the server refuses with an error status (404 or 500)."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


# ---------------------------------------------------------------------------
# Wire helpers
# ---------------------------------------------------------------------------


def decode_argument(text):
    """E(x) decoding: "!ov!" back to "/", base64, bytes read as ASCII ("?" above 127)."""
    b64 = text.replace("!ov!", "/")
    try:
        raw = base64.b64decode(b64.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError) as exc:
        raise CallError(500, "argument is not valid base64: %r (%s)" % (text, exc))
    return "".join(chr(b) if b < 128 else "?" for b in raw)


def hex_text(text):
    """Each character code (0-255, others as "?") as two upper-case hex digits."""
    return text.encode("latin-1", errors="replace").hex().upper()


def reply_body(value):
    """The one-line envelope {"result":[value]} without blanks."""
    return json.dumps({"result": [value]}, separators=(",", ":"), ensure_ascii=False)


def error_body(message):
    return json.dumps({"error": message}, separators=(",", ":"), ensure_ascii=False)


def format_access(moment):
    return moment.strftime("%d%m%Y%H%M%S")


def parse_access(text):
    return datetime.datetime.strptime(text, "%d%m%Y%H%M%S")


def read_password(user, password, salt, century):
    """Reads the stamp out of a request password and checks its digest.

    Returns (stamp, None) or (stamp or None, reason)."""
    if len(password) != 47:
        return None, "password is %d characters, not 47" % len(password)
    pieces = {}
    text = password
    # Undo the insertions in reverse order (positions are 1-based in the text the
    # previous insertions left).
    for name, pos, width in (("ms", 35, 3), ("hour", 28, 2), ("second", 21, 2),
                             ("day", 18, 2), ("yearminute", 11, 4), ("month", 7, 2)):
        start = pos - 1
        pieces[name] = text[start:start + width]
        text = text[:start] + text[start + width:]
    digest = text
    for name, piece in pieces.items():
        if not HEX_UPPER.match(piece):
            return None, "stamp piece %s %r is not upper-case hex" % (name, piece)
    year = century + int(pieces["yearminute"][0:2], 16)
    minute = int(pieces["yearminute"][2:4], 16)
    try:
        stamp = datetime.datetime(year, int(pieces["month"], 16), int(pieces["day"], 16),
                                  int(pieces["hour"], 16), minute, int(pieces["second"], 16),
                                  int(pieces["ms"], 16) * 1000)
    except ValueError as exc:
        return None, "impossible stamp: %s" % exc
    stamp_text = "%04d%02d%02d%02d%02d%02d%03d" % (
        stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second,
        stamp.microsecond // 1000)
    expected = hashlib.md5(("0" + user.strip() + stamp_text + salt).encode("ascii", "replace")).hexdigest().upper()
    if digest != expected:
        return stamp, "digest does not match"
    return stamp, None


# ---------------------------------------------------------------------------
# Served files
# ---------------------------------------------------------------------------


def resolve_server_path(root, server_path):
    """Local file for a server path below root, or None."""
    if not root:
        return None
    parts = [p for p in re.split(r"[\\/]", server_path) if p != ""]
    if not parts or any(p in (".", "..") for p in parts):
        return None
    current = os.path.realpath(root)
    for part in parts:
        candidate = os.path.join(current, part)
        if not os.path.lexists(candidate):
            try:
                entries = os.listdir(current)
            except OSError:
                return None
            matches = [e for e in entries if e.lower() == part.lower()]
            if not matches:
                return None
            candidate = os.path.join(current, sorted(matches)[0])
        current = candidate
    if not os.path.isfile(current):
        return None
    return current


# ---------------------------------------------------------------------------
# Server state
# ---------------------------------------------------------------------------


class Simulator:
    def __init__(self, base_config, record_path, quiet):
        self.lock = threading.RLock()
        self.base_config = base_config
        self.record_path = record_path
        self.quiet = quiet
        self.hang_generation = 0  # raised by release-hung; held requests then let go
        self.stopping = threading.Event()
        self.reset()

    # -- configuration and state -------------------------------------------------

    def reset(self):
        with self.lock:
            self.config = copy.deepcopy(self.base_config)
            self.calls = []
            self.tokens = {}  # token -> {"client", "computer"}
            self.last_access = {}
            self.updating_machine = ""
            self.connections = {}  # token -> {"program_version", "database_version"}
            self.logged_users = {}  # token -> user
            self.reported_db_version = None
            self.switch_counts = {}
            self._seed_state(self.config)

    def _seed_state(self, part):
        if "updating_machine" in part:
            self.updating_machine = str(part["updating_machine"] or "")
        if "last_access" in part:
            self.last_access = {}
            for client, text in (part["last_access"] or {}).items():
                self.last_access[client] = parse_access(text)

    def update_config(self, part):
        check_config(dict(self.config, **part))
        with self.lock:
            self.config.update(copy.deepcopy(part))
            self._seed_state(part)
            if any(kind in part for kind in ("hang", "fail", "delay", "delay_body", "close_after")):
                self.switch_counts = {}

    def state(self):
        with self.lock:
            return {
                "tokens": copy.deepcopy(self.tokens),
                "last_access": {c: format_access(t) for c, t in self.last_access.items()},
                "updating_machine": self.updating_machine,
                "auto_update": bool(self.config["auto_update"]),
                "connections": copy.deepcopy(self.connections),
                "logged_users": copy.deepcopy(self.logged_users),
                "reported_db_version": self.reported_db_version,
            }

    def forget_tokens(self, client=None):
        with self.lock:
            for token in [t for t, info in self.tokens.items()
                          if client is None or info["client"] == client]:
                del self.tokens[token]
                self.connections.pop(token, None)
                self.logged_users.pop(token, None)

    # -- switches ----------------------------------------------------------------

    def switch(self, kind, name, args=None):
        """The mode of the hang/fail switch (the seconds of the delay switch) for this call,
        or None. `args`: the call's decoded arguments, for a switch that names some."""
        with self.lock:
            setting = (self.config.get(kind) or {}).get(name)
            if setting is None or setting is False:
                return None
            if isinstance(setting, dict):
                wanted = setting.get("args")
                if wanted is not None and not any(
                        isinstance(a, str) and str(wanted) in a for a in (args or [])):
                    return None
                if kind in ("delay", "delay_body"):
                    mode = setting.get("seconds", 0)
                elif kind == "close_after":
                    mode = setting.get("mode", "announced")
                else:
                    mode = setting.get("mode", True if kind == "hang" else "http500")
                skip = int(setting.get("skip", 0))
                times = setting.get("times")
            else:
                mode, skip, times = setting, 0, None
            key = (kind, name)
            seen = self.switch_counts.get(key, 0)
            self.switch_counts[key] = seen + 1
            if seen < skip:
                return None
            if times is not None and seen >= skip + int(times):
                return None
            return mode

    # -- recording ---------------------------------------------------------------

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock:
            self.calls.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as out:
                    out.write(line + "\n")

    # -- authentication ----------------------------------------------------------

    def authenticate(self, method, stamp_kind, args, user, password):
        """(client or None, stamp, reason). client None means refused."""
        cfg = self.config
        if user is None:
            return None, None, "no basic authentication"
        name = user.strip()
        if not name:
            return None, None, "empty user"
        if stamp_kind == "clock":
            if name != cfg["clock_user"]:
                return None, None, "ultimoAcesso must come from the clock user"
        else:
            if name == cfg["clock_user"]:
                return None, None, "the clock user may only ask ultimoAcesso"
            if cfg["known_clients"] and name not in cfg["known_clients"]:
                return None, None, "unknown client %r" % name
        century = datetime.datetime.now().year // 100 * 100
        stamp, reason = read_password(user, password, cfg["salt"], century)
        if reason:
            return None, stamp, reason
        if stamp_kind == "block":
            stamp_kind = "sync" if args and args[0] == "1" else "local"
        if stamp_kind == "sync" and cfg["check_stamps"]:
            last = self.last_access.get(name)
            if last is not None and stamp < last.replace(microsecond=0):
                return None, stamp, "stale stamp: %s is earlier than the last access %s" % (
                    stamp.isoformat(timespec="milliseconds"), format_access(last))
        if method == "Login" and len(args) >= 2 and args[1] != "a" + name:
            return None, stamp, "Login identifier %r does not name the user %r" % (args[1], name)
        return name, stamp, None

    # -- methods -----------------------------------------------------------------

    def files_root(self):
        return self.config.get("files_root")

    def resolve(self, server_path):
        """Local file for a server path: a listed folder first, else files_root."""
        parts = [p for p in re.split(r"[\\/]", server_path) if p != ""]
        best = None
        for prefix, local_root in (self.config.get("folders") or {}).items():
            pre = [p.lower() for p in re.split(r"[\\/]", prefix) if p != ""]
            if pre and len(parts) > len(pre) and [p.lower() for p in parts[:len(pre)]] == pre:
                if best is None or len(pre) > best[0]:
                    best = (len(pre), local_root)
        if best is not None:
            return resolve_server_path(best[1], "\\".join(parts[best[0]:]))
        return resolve_server_path(self.files_root(), server_path)

    def call(self, method, client, args):
        """The JSON value of the reply for an authenticated call."""
        cfg = self.config
        system_ok = bool(args) and args[0] == str(cfg["system_code"])

        if method == "ultimoAcesso":
            last = self.last_access.get(args[0])
            return format_access(last) if last is not None else ""

        if method == "Login":
            if not system_ok:
                return ""
            self.forget_tokens(client)
            token = secrets.token_hex(16).upper()
            self.tokens[token] = {"client": client, "computer": args[2]}
            flags = ("S" if cfg["update_now"] else "N") + ("S" if cfg["auto_update"] else "N")
            return hex_text("%s;%s;%s" % (cfg["database"], flags, token))

        if method in ("LoginConectadoBD", "LoginUsuario", "Ping", "Logout"):
            info = self.tokens.get(args[0])
            known = info is not None and info["client"] == client
            if method == "LoginConectadoBD" and known:
                self.connections[args[0]] = {"program_version": args[1], "database_version": args[2]}
            if method == "LoginUsuario":
                known = known and (not cfg["users"] or args[1] in cfg["users"])
                if known:
                    self.logged_users[args[0]] = args[1]
            if method == "Logout" and known:
                self.forget_tokens_one(args[0])
            return known

        if method == "VersaoBanco":
            return hex_text(str(cfg["versao_banco"] or "")) if system_ok else ""

        if method == "SistemaAtualizandoBanco":
            if not system_ok:
                return ""
            machine = args[1]
            if machine == "?":
                return hex_text(self.updating_machine)
            if machine == ".":
                self.updating_machine = ""
                return "S"
            if not COMPUTER_NAME.match(machine):
                raise CallError(500, "machine %r is not \"?\", \".\" or a computer name" % machine)
            if self.updating_machine in ("", machine):
                self.updating_machine = machine
                return "S"
            return hex_text(self.updating_machine)

        if method == "ClienteAtualizouBanco":
            if not system_ok:
                return False
            self.reported_db_version = args[1]
            return True

        if method == "SetStatusAtualizacaoAutomatica":
            if not system_ok or args[1] not in ("S", "N"):
                return False
            cfg["auto_update"] = args[1] == "S"
            return True

        if method == "CaminhoRepositorio":
            return hex_text(str(cfg["repository"] or ""))

        if method == "getCodigoEntidade":
            return cfg["entity_code"]

        if method in ("PropertsFile", "Md5Arquivo", "GetFile"):
            server_path = args[-1]
            local = self.resolve(server_path)
            if local is None:
                return ""
            if method == "PropertsFile":
                info = os.stat(local)
                stamp = datetime.datetime.fromtimestamp(int(info.st_mtime))
                blocks = math.ceil(info.st_size / int(cfg["block_size"]))
                return stamp.strftime("%Y%m%d%H%M%S") + cfg["properties_separator"] + str(blocks)
            if method == "Md5Arquivo":
                digest = hashlib.md5()
                with open(local, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        digest.update(chunk)
                return digest.hexdigest().upper()
            try:
                block = int(args[0])
            except ValueError:
                raise CallError(500, "block number %r is not a number" % args[0])
            if block < 1:
                return ""
            size = int(cfg["block_size"])
            with open(local, "rb") as f:
                f.seek((block - 1) * size)
                return f.read(size).hex().upper()

        if method == "EchoString":
            return args[0] if cfg["echo"] is None else str(cfg["echo"])

        raise CallError(404, "no method %s" % method)

    def forget_tokens_one(self, token):
        self.tokens.pop(token, None)
        self.connections.pop(token, None)
        self.logged_users.pop(token, None)


def check_config(cfg):
    try:
        _check_config(cfg)
    except (TypeError, ValueError, AttributeError) as exc:
        raise ConfigError("bad configuration value: %s" % exc)


def _check_config(cfg):
    for key in REQUIRED:
        if not isinstance(cfg.get(key), str) or not cfg.get(key):
            raise ConfigError("config key %r is missing or not a non-empty text" % key)
    if not isinstance(cfg["known_clients"], list) or not isinstance(cfg["users"], list):
        raise ConfigError("known_clients and users must be lists")
    if int(cfg["block_size"]) < 1:
        raise ConfigError("block_size must be at least 1")
    if len(str(cfg["properties_separator"])) != 1:
        raise ConfigError("properties_separator must be one character")
    for client, text in (cfg["last_access"] or {}).items():
        try:
            parse_access(text)
        except (TypeError, ValueError):
            raise ConfigError("last_access of %r must be DDMMYYYYHHNNSS, got %r" % (client, text))
    for kind in ("hang", "fail", "delay", "delay_body", "close_after"):
        if not isinstance(cfg[kind], dict):
            raise ConfigError("%s must be an object" % kind)
    for name, setting in list(cfg["delay"].items()) + list(cfg["delay_body"].items()):
        seconds = setting.get("seconds", 0) if isinstance(setting, dict) else setting
        if setting not in (None, False) and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                             or seconds < 0):
            raise ConfigError("delay of %r must be a number of seconds, at least 0" % name)
    for name, setting in cfg["fail"].items():
        mode = setting.get("mode", "http500") if isinstance(setting, dict) else setting
        if mode not in FAIL_MODES and setting not in (None, False):
            raise ConfigError("fail mode of %r must be one of %s" % (name, ", ".join(FAIL_MODES)))
    for name, setting in cfg["close_after"].items():
        mode = setting.get("mode", "announced") if isinstance(setting, dict) else setting
        if mode is True:
            mode = "announced"
        if mode not in CLOSE_AFTER_MODES and setting not in (None, False):
            raise ConfigError("close_after mode of %r must be one of %s" % (name, ", ".join(CLOSE_AFTER_MODES)))
    folders = cfg.get("folders") or {}
    if not isinstance(folders, dict) or not all(
            isinstance(k, str) and k and isinstance(v, str) and v for k, v in folders.items()):
        raise ConfigError("folders must map server folders to local folders (texts)")
    if not isinstance(cfg["raw_replies"], dict):
        raise ConfigError("raw_replies must be an object")


def load_config(path):
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
    except (OSError, ValueError) as exc:
        raise ConfigError("cannot read %s: %s" % (path, exc))
    if not isinstance(loaded, dict):
        raise ConfigError("%s must hold a JSON object" % path)
    unknown = set(loaded) - set(DEFAULTS) - set(REQUIRED)
    if unknown:
        raise ConfigError("unknown config keys: %s" % ", ".join(sorted(unknown)))
    cfg = copy.deepcopy(DEFAULTS)
    cfg.update(loaded)
    check_config(cfg)
    return cfg


# ---------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------

HTML_ERROR_PAGE = ("<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head>"
                   "<body><h1>Internal Server Error</h1><p>The server encountered an internal "
                   "error.</p></body></html>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "appserver-sim"

    @property
    def sim(self):
        return self.server.sim

    def log_message(self, fmt, *args):
        if not self.sim.quiet:
            sys.stderr.write("appserver-sim: %s\n" % (fmt % args))

    # -- plumbing ----------------------------------------------------------------

    def send_body(self, status, body, content_type="application/json; charset=utf-8", extra=None):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        closing = getattr(self, "close_after", None)
        self.close_after = None
        if closing:
            if closing in (True, "announced"):
                self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        late = getattr(self, "body_delay", 0)
        self.body_delay = 0
        if late:
            self.wfile.flush()
            self.sim.stopping.wait(float(late))
        self.wfile.write(data)

    def basic_credentials(self):
        header = self.headers.get("Authorization")
        if header is None:
            return None, None
        scheme, _, value = header.strip().partition(" ")
        if scheme.lower() != "basic":
            return None, None
        try:
            decoded = base64.b64decode(value.strip(), validate=True).decode("latin-1")
        except (binascii.Error, ValueError):
            return None, None
        user, sep, password = decoded.partition(":")
        if not sep:
            return None, None
        return user, password

    def new_entry(self, method, args):
        return {
            "time": datetime.datetime.now().isoformat(timespec="milliseconds"),
            "path": self.path,
            "peer_port": self.client_address[1],
            "method": method,
            "args": args,
            "user": None,
            "auth": None,
            "auth_error": None,
            "stamp": None,
            "status": None,
            "reply": None,
        }

    def finish_entry(self, entry, status, reply):
        entry["status"] = status
        entry["reply"] = reply[:RECORD_REPLY_LIMIT] if reply is not None else None
        entry["reply_size"] = len(reply) if reply is not None else 0
        self.sim.record(entry)

    def apply_switches(self, name, entry):
        """True when a hang or fail switch answered (or withheld) the reply."""
        args = entry.get("args")
        if self.sim.switch("hang", name, args):
            self.finish_entry(entry, 0, "(hang)")
            self.hold_forever()
            return True
        mode = self.sim.switch("fail", name, args)
        if mode is None:
            return False
        if mode is True:
            mode = "http500"
        if mode == "close":
            self.finish_entry(entry, 0, "(closed)")
            self.close_without_reply()
            return True
        if mode == "http500":
            body, status, kind = error_body("simulated server failure"), 500, None
        elif mode == "html":
            body, status, kind = HTML_ERROR_PAGE, 200, "text/html; charset=utf-8"
        elif mode == "html500":
            body, status, kind = HTML_ERROR_PAGE, 500, "text/html; charset=utf-8"
        else:  # empty
            body, status, kind = "", 200, None
        self.finish_entry(entry, status, body)
        if kind:
            self.send_body(status, body, kind)
        else:
            self.send_body(status, body)
        return True

    def apply_delay(self, name):
        seconds = self.sim.switch("delay", name)
        if seconds:
            self.sim.stopping.wait(float(seconds))

    def hold_forever(self):
        generation = self.sim.hang_generation
        while self.sim.hang_generation == generation:
            if self.sim.stopping.wait(0.1):
                break
        self.close_without_reply()

    def close_without_reply(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- dispatch ----------------------------------------------------------------

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self.control("GET", path)
        if path == PUBLIC_IP_PATH:
            entry = self.new_entry(IP_SWITCH_NAME, [])
            if self.apply_switches(IP_SWITCH_NAME, entry):
                return
            body = str(self.sim.config["public_ip"])
            self.finish_entry(entry, 200, body)
            return self.send_body(200, body, "text/html; charset=utf-8")
        if path.startswith(REST_PREFIX):
            return self.rest_call(path[len(REST_PREFIX):])
        body = error_body("not found: %s" % path)
        self.send_body(404, body)

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self.control("POST", path)
        self.send_body(405, error_body("only GET is served"))

    def do_DELETE(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self.control("DELETE", path)
        self.send_body(405, error_body("only GET is served"))

    def rest_call(self, rest):
        segments = rest.split("/")
        method = segments[0]
        raw_args = segments[1:]
        # A method path ending in "\" is followed by its argument without a "/".
        if "\\" in method:
            method, _, first = method.partition("\\")
            raw_args = [first] + raw_args
        setting = METHODS.get(method)
        entry = self.new_entry(method, list(raw_args))
        self.apply_delay(method)
        self.body_delay = self.sim.switch("delay_body", method) or 0
        self.close_after = self.sim.switch("close_after", method)
        try:
            if setting is None:
                raise CallError(404, "no method %s" % method)
            kinds, stamp_kind = setting
            if len(kinds) == 1 and raw_args == []:
                raw_args = [""]
            if len(raw_args) != len(kinds):
                raise CallError(500, "%s takes %d arguments, got %d" % (method, len(kinds), len(raw_args)))
            args = []
            for kind, raw in zip(kinds, raw_args):
                if kind == "e":
                    try:
                        args.append(decode_argument(raw))
                    except CallError:
                        args.append(None)
                        entry["args"] = args + raw_args[len(args):]
                        raise
                else:
                    args.append(raw)
            entry["args"] = args
        except CallError as err:
            if self.apply_switches(method, entry):
                return
            body = error_body(err.message)
            self.finish_entry(entry, err.status, body)
            return self.send_body(err.status, body)

        if self.apply_switches(method, entry):
            return

        user, password = self.basic_credentials()
        entry["user"] = user
        with self.sim.lock:
            client, stamp, reason = self.sim.authenticate(method, stamp_kind, args, user, password or "")
            entry["stamp"] = stamp.isoformat(timespec="milliseconds") if stamp else None
            entry["auth"] = client is not None
            entry["auth_error"] = reason
            if client is None:
                status, body, reply_error = 401, error_body("unauthorized: %s" % reason), None
            else:
                if stamp_kind != "clock":
                    last = self.sim.last_access.get(client)
                    if last is None or stamp > last:
                        self.sim.last_access[client] = stamp
                raw = (self.sim.config.get("raw_replies") or {}).get(method)
                try:
                    if raw is not None:
                        status, body = 200, str(raw)
                    else:
                        status, body = 200, reply_body(self.sim.call(method, client, args))
                except CallError as err:
                    status, body = err.status, error_body(err.message)
        self.finish_entry(entry, status, body)
        extra = {"WWW-Authenticate": 'Basic realm="TOvClienteServer"'} if status == 401 else None
        self.send_body(status, body, extra=extra)

    # -- control -----------------------------------------------------------------

    def control(self, verb, path):
        try:
            loopback = ipaddress.ip_address(self.client_address[0]).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            return self.send_body(403, error_body("control endpoints answer loopback clients only"))
        body = {}
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            try:
                body = json.loads(self.rfile.read(length).decode("utf-8"))
            except ValueError as exc:
                return self.send_body(400, error_body("body is not JSON: %s" % exc))
        sim = self.sim
        try:
            if path == "/_control/config" and verb == "GET":
                with sim.lock:
                    return self.send_json(sim.config)
            if path == "/_control/config" and verb == "POST":
                if not isinstance(body, dict):
                    return self.send_body(400, error_body("a JSON object is expected"))
                unknown = set(body) - set(DEFAULTS) - set(REQUIRED)
                if unknown:
                    return self.send_body(400, error_body("unknown config keys: %s" % ", ".join(sorted(unknown))))
                sim.update_config(body)
                with sim.lock:
                    return self.send_json(sim.config)
            if path == "/_control/reset" and verb == "POST":
                sim.reset()
                return self.send_json({"ok": True})
            if path == "/_control/state" and verb == "GET":
                return self.send_json(sim.state())
            if path == "/_control/forget-tokens" and verb == "POST":
                sim.forget_tokens(body.get("client") if isinstance(body, dict) else None)
                return self.send_json({"ok": True})
            if path == "/_control/release-hung" and verb == "POST":
                with sim.lock:
                    sim.hang_generation += 1
                return self.send_json({"ok": True})
            if path == "/_control/calls" and verb == "GET":
                with sim.lock:
                    return self.send_json(sim.calls)
            if path == "/_control/calls" and verb == "DELETE":
                with sim.lock:
                    sim.calls = []
                return self.send_json({"ok": True})
        except ConfigError as exc:
            return self.send_body(400, error_body(str(exc)))
        return self.send_body(404, error_body("no control %s %s" % (verb, path)))

    def send_json(self, value):
        self.send_body(200, json.dumps(value, ensure_ascii=False))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_atomically(path, text):
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Application-server simulator (test double).")
    parser.add_argument("--config", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--record")
    parser.add_argument("--pid-file")
    parser.add_argument("--quiet", action="store_true")
    opts = parser.parse_args(argv)

    try:
        config = load_config(opts.config)
    except ConfigError as exc:
        sys.stderr.write("appserver-sim: %s\n" % exc)
        return 2

    sim = Simulator(config, opts.record, opts.quiet)
    try:
        server = Server(("127.0.0.1", opts.port), Handler)
    except OSError as exc:
        sys.stderr.write("appserver-sim: cannot listen on 127.0.0.1:%d: %s\n" % (opts.port, exc))
        return 2
    server.sim = sim
    port = server.server_address[1]

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if opts.pid_file:
        write_atomically(opts.pid_file, "%d\n" % os.getpid())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    if opts.port_file:
        write_atomically(opts.port_file, "%d\n" % port)
    print("listening on 127.0.0.1:%d" % port, flush=True)

    while not stop.wait(0.5):
        pass

    sim.stopping.set()
    server.shutdown()
    server.server_close()
    if opts.pid_file:
        try:
            with open(opts.pid_file, encoding="utf-8") as f:
                if f.read().strip() == str(os.getpid()):
                    os.remove(opts.pid_file)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
