"""Tests of the application-server simulator (appserver_sim.py).

Run with Debian's interpreter from this folder:
    /usr/bin/python3 -m unittest -v test_simulator.py

The simulator runs as its own process on a free loopback port. The client side here is
written independently of the simulator: the request password, the argument encoding, the
URL and the cutting of reply values follow the client's own rules.
"""

import base64
import datetime
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "appserver_sim.py")
EXAMPLE_CONFIG = os.path.join(HERE, "example-config.json")
PYTHON = "/usr/bin/python3"

with open(EXAMPLE_CONFIG, encoding="utf-8") as _f:
    _EXAMPLE = json.load(_f)
SALT = _EXAMPLE["salt"]
CLOCK_USER = _EXAMPLE["clock_user"]

# A client identifier as the agent builds it: each character of "<disk serial>-<volume
# serial>" as two upper-case hex digits.
CLIENT = "".join("%02X" % ord(c) for c in "WD-WCC4N1234567-1A2B3C4D")
OTHER_CLIENT = "".join("%02X" % ord(c) for c in "SN0001-00000000")
DATABASE = "127.0.0.1/3052:/srv/db/CONFIG.FDB"
REPOSITORY = "C:\\Orvane\\ServidorApl\\ARQUIVOS"
FILE_STAMP = datetime.datetime(2024, 5, 6, 7, 8, 9)
BLOCK = 10

SMALL = b"MZ\x00\x90abc"  # one block
MULTI = bytes(range(0x78, 0x78 + 25))  # three blocks, bytes above 127 included
EXACT = b"0123456789ABCDEFGHIJ"  # exactly two blocks


# -- the client's rules -----------------------------------------------------------


def encode_arg(text):
    """E(x): ASCII bytes ("?" for anything else), base64, "/" written as "!ov!"."""
    raw = bytes(ord(c) if ord(c) < 128 else ord("?") for c in text)
    return base64.b64encode(raw).decode("ascii").replace("/", "!ov!")


def stamp_text(t):
    return "%04d%02d%02d%02d%02d%02d%03d" % (t.year, t.month, t.day, t.hour, t.minute,
                                            t.second, t.microsecond // 1000)


def insert_at(text, position, piece):
    return text[:position - 1] + piece + text[position - 1:]


def hash_senha(user, t, salt=SALT):
    digest = hashlib.md5(("0" + user.strip() + stamp_text(t) + salt).encode("ascii")).hexdigest().upper()
    text = insert_at(digest, 7, "%02X" % t.month)
    text = insert_at(text, 11, "%02X" % int(str(t.year)[2:4]) + "%02X" % t.minute)
    text = insert_at(text, 18, "%02X" % t.day)
    text = insert_at(text, 21, "%02X" % t.second)
    text = insert_at(text, 28, "%02X" % t.hour)
    text = insert_at(text, 35, "%03X" % (t.microsecond // 1000))
    return text


def url_path(method, args=""):
    path = "/datasnap/rest/TOvClienteServer/" + method.strip()
    if not method.strip().endswith("\\") and args.strip() != "":
        path += "/"
    return path + args


def cut_string(body):
    return body[12:len(body) - 3].strip() if len(body) > 15 else ""


def cut_value(body):
    return body[11:len(body) - 2].strip() if len(body) > 13 else ""


def hex_to_str(text):
    return "".join(chr(int(text[i:i + 2], 16)) for i in range(0, len(text), 2))


def now():
    return datetime.datetime.now()


# -- the process and its connection ---------------------------------------------


class Simulator:
    def __init__(self, folder, config, extra_args=()):
        self.folder = folder
        self.config_path = os.path.join(folder, "config.json")
        self.port_file = os.path.join(folder, "port")
        self.pid_file = os.path.join(folder, "pid")
        self.record_file = os.path.join(folder, "calls.jsonl")
        with open(self.config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen(
            [PYTHON, SIMULATOR, "--config", self.config_path, "--port", "0",
             "--port-file", self.port_file, "--pid-file", self.pid_file,
             "--record", self.record_file, "--quiet", *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 15
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None:
                raise RuntimeError("simulator ended: %s" % self.proc.stderr.read())
            if time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError("simulator did not write its port file")
            time.sleep(0.05)
        with open(self.port_file, encoding="utf-8") as f:
            self.port = int(f.read().strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()

    def request(self, verb, path, headers=None, body=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(verb, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read().decode("utf-8"), dict(resp.getheaders())
        finally:
            conn.close()

    def control(self, verb, name, value=None):
        body = json.dumps(value) if value is not None else None
        headers = {"Content-Type": "application/json"} if body is not None else {}
        status, text, _ = self.request(verb, "/_control/" + name, headers, body)
        if status != 200:
            raise AssertionError("control %s %s: %d %s" % (verb, name, status, text))
        return json.loads(text)

    def get(self, method, args="", user=CLIENT, stamp=None, password=None, auth=True, timeout=10):
        headers = {}
        if auth:
            if password is None:
                password = hash_senha(user, stamp or now())
            token = base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode("ascii")
            headers["Authorization"] = "Basic " + token
        return self.request("GET", url_path(method, args), headers, timeout=timeout)

    def get_now(self, client=CLIENT):
        """The synchronised clock, as the client takes it."""
        status, body, _ = self.get("ultimoAcesso", encode_arg(client), user=CLOCK_USER)
        local = now()
        value = cut_string(body) if status == 200 else ""
        server = None
        if value:
            parts = [value[0:2], value[2:4], value[4:8], value[8:10], value[10:12], value[12:14]]
            d, mo, y, h, mi, s = (int(p) if p.isdigit() else 0 for p in parts)
            try:
                server = datetime.datetime(y, mo, d, h, mi, s)
            except ValueError:
                server = None
        if server is None or not stamp_text(local) < stamp_text(server):
            return local
        return server + datetime.timedelta(seconds=1)

    def sync(self, method, args="", client=CLIENT):
        return self.get(method, args, user=client, stamp=self.get_now(client))

    def login(self, client=CLIENT, computer="SERVIDOR01"):
        status, body, _ = self.sync("Login", "36/a%s/%s" % (client, encode_arg(computer)), client)
        assert status == 200, (status, body)
        return hex_to_str(cut_string(body)).split(";")


def base_config(files_root):
    config = dict(_EXAMPLE)
    config.update({
        "database": DATABASE,
        "repository": REPOSITORY,
        "entity_code": 4321,
        "versao_banco": "1.0",
        "files_root": files_root,
        "block_size": BLOCK,
        "public_ip": "198.51.100.23",
        "known_clients": [],
        "update_now": False,
        "auto_update": True,
    })
    return config


def write_file(root, relative, content, moment=FILE_STAMP):
    path = os.path.join(root, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    ts = moment.timestamp()
    os.utime(path, (ts, ts))
    return path


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="appserver-sim-test.")
        cls.files = os.path.join(cls.folder, "files")
        write_file(cls.files, "S36/Backup-OV.exe", SMALL)
        write_file(cls.files, "PADRAO/Atualizador/AtualizadorExe.exe", MULTI)
        write_file(cls.files, "Scripts/S36/Exact.sql", EXACT)
        write_file(cls.files, "Scripts/S36/Em_teste.sql", b"")
        write_file(cls.folder, "outside.txt", b"not served")
        cls.sim = Simulator(cls.folder, base_config(cls.files))

    @classmethod
    def tearDownClass(cls):
        code = cls.sim.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        if code != 0:
            raise AssertionError("simulator ended with status %r" % code)

    def setUp(self):
        self.sim.control("POST", "reset")

    def last_call(self):
        return self.sim.control("GET", "calls")[-1]

    def assertRefused(self, response, reason_part):
        status, body, headers = response
        self.assertEqual(401, status, body)
        self.assertIn("WWW-Authenticate", headers)
        call = self.last_call()
        self.assertIs(False, call["auth"])
        self.assertEqual(401, call["status"])
        self.assertIn(reason_part, call["auth_error"])

    # -- the request password ----------------------------------------------------

    def test_password_helper_follows_the_documented_layout(self):
        # The oracle of these tests: 2020-03-18 09:05:07.042 puts its pieces here.
        t = datetime.datetime(2020, 3, 18, 9, 5, 7, 42000)
        password = hash_senha(CLIENT, t)
        self.assertEqual(47, len(password))
        self.assertEqual("03", password[6:8])
        self.assertEqual("1405", password[10:14])
        self.assertEqual("12", password[17:19])
        self.assertEqual("07", password[20:22])
        self.assertEqual("09", password[27:29])
        self.assertEqual("02A", password[34:37])
        digest = (password[0:6] + password[8:10] + password[14:17] + password[19:20]
                  + password[22:27] + password[29:34] + password[37:47])
        expected = hashlib.md5(("0" + CLIENT + "20200318090507042" + SALT).encode("ascii")).hexdigest().upper()
        self.assertEqual(expected, digest)

    def test_a_correct_password_is_accepted_and_its_stamp_read_back(self):
        t = now().replace(microsecond=987000)
        status, body, _ = self.sim.get("EchoString", encode_arg("Started"), stamp=t)
        self.assertEqual(200, status, body)
        call = self.last_call()
        self.assertIs(True, call["auth"])
        self.assertEqual(CLIENT, call["user"])
        self.assertEqual(t.isoformat(timespec="milliseconds"), call["stamp"])

    def test_the_user_name_is_trimmed_for_the_digest(self):
        t = now()
        password = hash_senha(CLIENT, t)  # the digest of the trimmed name
        status, body, _ = self.sim.get("EchoString", encode_arg("x"), user=" " + CLIENT + " ", password=password)
        self.assertEqual(200, status, body)

    def test_refused_passwords(self):
        t = now().replace(microsecond=42000)
        good = hash_senha(CLIENT, t)
        other_second = t.replace(second=(t.second + 1) % 60)
        # The stamp pieces of one time with the digest of another.
        moved = good[:20] + "%02X" % other_second.second + good[22:]
        cases = [
            ("digest changed", good[:40] + ("0" if good[40] != "0" else "1") + good[41:], "digest"),
            ("stamp piece changed", moved, "digest"),
            ("lower-case stamp piece", good[:34] + good[34:37].lower() + good[37:], "hex"),
            ("lower-case digest letters only", good[:37] + good[37:].lower(), "digest"),
            ("one character short", good[:-1], "47"),
            ("month 13", good[:6] + "0D" + good[8:], "impossible"),
            ("hour not hex", good[:27] + "G1" + good[29:], "hex"),
            ("password of another user", hash_senha(OTHER_CLIENT, t), "digest"),
            ("another salt", hash_senha(CLIENT, t, salt=SALT + "x"), "digest"),
            ("empty", "", "47"),
        ]
        if good[37:].lower() == good[37:]:
            cases = [c for c in cases if c[0] != "lower-case digest letters only"]
        for name, password, reason in cases:
            with self.subTest(name):
                self.assertRefused(self.sim.get("EchoString", encode_arg("x"), password=password), reason)

    def test_missing_or_malformed_authorization_is_refused(self):
        self.assertRefused(self.sim.get("EchoString", encode_arg("x"), auth=False), "no basic")
        password = hash_senha(CLIENT, now())
        for name, header in [
            ("bearer scheme", "Bearer " + password),
            ("not base64", "Basic %%%"),
            ("no colon", "Basic " + base64.b64encode(CLIENT.encode()).decode()),
        ]:
            with self.subTest(name):
                response = self.sim.request("GET", url_path("EchoString", encode_arg("x")),
                                            {"Authorization": header})
                self.assertRefused(response, "no basic")

    def test_users_per_method(self):
        t = now()
        self.assertRefused(self.sim.get("VersaoBanco", "36", user=CLOCK_USER, stamp=t), "clock user")
        self.assertRefused(self.sim.get("ultimoAcesso", encode_arg(CLIENT), user=CLIENT, stamp=t), "clock user")
        status, _, _ = self.sim.get("ultimoAcesso", encode_arg(CLIENT), user=CLOCK_USER, stamp=t)
        self.assertEqual(200, status)

    def test_known_clients_limit_who_may_call(self):
        self.sim.control("POST", "config", {"known_clients": [CLIENT]})
        status, _, _ = self.sim.get("EchoString", encode_arg("x"), user=CLIENT)
        self.assertEqual(200, status)
        self.assertRefused(self.sim.get("EchoString", encode_arg("x"), user=OTHER_CLIENT), "unknown client")

    def test_login_must_name_the_authenticated_client(self):
        response = self.sim.get("Login", "36/a%s/%s" % (OTHER_CLIENT, encode_arg("PC")), user=CLIENT)
        self.assertRefused(response, "does not name")

    # -- last access and stale stamps ---------------------------------------------

    def test_last_access_is_answered_in_fourteen_digits(self):
        status, body, _ = self.sim.get("ultimoAcesso", encode_arg(CLIENT), user=CLOCK_USER)
        self.assertEqual('{"result":[""]}', body)
        t = datetime.datetime(now().year, 2, 3, 4, 5, 6, 789000)
        self.assertEqual(200, self.sim.get("EchoString", encode_arg("x"), stamp=t)[0])
        status, body, _ = self.sim.get("ultimoAcesso", encode_arg(CLIENT), user=CLOCK_USER)
        self.assertEqual('{"result":["0302%04d040506"]}' % t.year, body)
        # An earlier stamp on a local-clock call does not move it back.
        self.assertEqual(200, self.sim.get("EchoString", encode_arg("x"), stamp=t - datetime.timedelta(hours=1))[0])
        self.assertEqual('{"result":["0302%04d040506"]}' % t.year,
                         self.sim.get("ultimoAcesso", encode_arg(CLIENT), user=CLOCK_USER)[1])
        # The clock user's own calls are nobody's access.
        self.assertNotIn(CLOCK_USER, self.sim.control("GET", "state")["last_access"])

    def test_a_stamp_behind_the_last_access_is_refused_on_synchronised_calls(self):
        ahead = (now() + datetime.timedelta(hours=1)).replace(microsecond=0)
        self.sim.control("POST", "config", {"last_access": {CLIENT: ahead.strftime("%d%m%Y%H%M%S")}})
        # A client that ignores the server's clock is refused ...
        self.assertRefused(self.sim.get("VersaoBanco", "36"), "stale")
        self.assertRefused(self.sim.get("GetFile", "1/" + encode_arg("S36\\Backup-OV.exe")), "stale")
        # ... one that takes the server's time plus one second is served,
        t = self.sim.get_now()
        self.assertEqual(ahead + datetime.timedelta(seconds=1), t)
        status, body, _ = self.sim.get("VersaoBanco", "36", stamp=t)
        self.assertEqual(200, status, body)
        # and local-clock calls are not held to it.
        for method, args in [("Ping", encode_arg("X")), ("EchoString", encode_arg("x")),
                             ("GetFile", "2/" + encode_arg("S36\\Backup-OV.exe")),
                             ("LoginConectadoBD", "/".join(encode_arg(a) for a in ("X", "1.0.0.1", "1.0")))]:
            with self.subTest(method):
                self.assertEqual(200, self.sim.get(method, args)[0])

    def test_a_stamp_in_the_same_second_as_the_last_access_is_accepted(self):
        # The server's answer has seconds only, so a client whose clock equals it to the
        # second sends its own (possibly smaller) milliseconds.
        base = now().replace(microsecond=0) + datetime.timedelta(minutes=5)
        self.assertEqual(200, self.sim.get("EchoString", encode_arg("x"), stamp=base.replace(microsecond=900000))[0])
        self.assertEqual(200, self.sim.get("VersaoBanco", "36", stamp=base.replace(microsecond=100000))[0])
        self.assertRefused(self.sim.get("VersaoBanco", "36", stamp=base - datetime.timedelta(milliseconds=1)), "stale")

    def test_stamp_checks_can_be_switched_off(self):
        ahead = now() + datetime.timedelta(hours=1)
        self.sim.control("POST", "config", {"check_stamps": False,
                                             "last_access": {CLIENT: ahead.strftime("%d%m%Y%H%M%S")}})
        self.assertEqual(200, self.sim.get("VersaoBanco", "36")[0])

    # -- arguments ------------------------------------------------------------------

    def test_argument_decoding(self):
        cases = [
            ("base64 with a slash", "???", "Pz8!ov!"),
            ("base64 with a plus", ">>>", "Pj4+"),
            ("fill characters", "a", "YQ=="),
            ("non-ASCII sent as ?", "Gest\u00e3o", None),
            ("blanks kept", "  a b  ", None),
        ]
        for name, text, wire in cases:
            with self.subTest(name):
                encoded = encode_arg(text)
                if wire is not None:
                    self.assertEqual(wire, encoded)
                status, body, _ = self.sim.get("EchoString", encoded)
                self.assertEqual(200, status, body)
                expected = "".join(c if ord(c) < 128 else "?" for c in text)
                self.assertEqual(json.dumps({"result": [expected]}, separators=(",", ":")), body)
                call = self.last_call()
                self.assertEqual([expected], call["args"])
                self.assertTrue(call["path"].endswith("/EchoString/" + encoded))

    def test_an_empty_single_argument_may_be_left_out(self):
        status, body, _ = self.sim.get("EchoString", "")
        self.assertEqual((200, '{"result":[""]}'), (status, body))
        self.assertEqual([""], self.last_call()["args"])

    def test_empty_arguments_between_slashes(self):
        [_, _, token] = self.sim.login()
        args = "/".join([encode_arg(token), encode_arg(""), encode_arg("2.5")])
        self.assertIn("//", args)
        status, body, _ = self.sim.get("LoginConectadoBD", args)
        self.assertEqual('{"result":[true]}', body)
        self.assertEqual([token, "", "2.5"], self.last_call()["args"])
        self.assertEqual({"program_version": "", "database_version": "2.5"},
                         self.sim.control("GET", "state")["connections"][token])

    def test_bad_calls(self):
        cases = [
            ("argument not base64", "EchoString", "@@@@", 500),
            ("too many arguments", "VersaoBanco", "36/1", 500),
            ("too few arguments", "GetFile", "1", 500),
            ("block number not a number", "GetFile", "x/" + encode_arg("S36\\Backup-OV.exe"), 500),
            ("unknown method", "NaoExiste", "", 404),
            ("method name case", "versaobanco", "36", 404),
        ]
        for name, method, args, status in cases:
            with self.subTest(name):
                got, body, _ = self.sim.get(method, args)
                self.assertEqual(status, got, body)
                self.assertIn("error", json.loads(body))

    # -- replies ----------------------------------------------------------------------

    def test_login_and_token_lifecycle(self):
        status, body, headers = self.sim.sync("Login", "36/a%s/%s" % (CLIENT, encode_arg("SERVIDOR01")))
        self.assertTrue(body.startswith('{"result":["') and body.endswith('"]}'), body)
        self.assertIn("application/json", headers["Content-Type"])
        value = cut_string(body)
        self.assertRegex(value, r"^[0-9A-F]+$")
        database, flags, token = hex_to_str(value).split(";")
        self.assertEqual((DATABASE, "NS"), (database, flags))
        self.assertRegex(token, r"^\S{8,}$")
        self.assertEqual({"client": CLIENT, "computer": "SERVIDOR01"},
                         self.sim.control("GET", "state")["tokens"][token])

        def ping(tok, client=CLIENT):
            return self.sim.get("Ping", encode_arg(tok), user=client)[1]

        self.assertEqual('{"result":[true]}', ping(token))
        self.assertEqual("TRUE", cut_value(ping(token)).upper())
        self.assertEqual('{"result":[false]}', ping(token, OTHER_CLIENT), "a token is its client's")
        self.assertEqual('{"result":[false]}', ping("unknown"))

        user_args = encode_arg(token) + "/" + encode_arg("OrvaneBackup")
        self.assertEqual('{"result":[true]}', self.sim.sync("LoginUsuario", user_args)[1])
        self.assertEqual({token: "OrvaneBackup"}, self.sim.control("GET", "state")["logged_users"])
        reg_args = "/".join(encode_arg(a) for a in (token, "1.0.0.1", "1.0"))
        self.assertEqual('{"result":[true]}', self.sim.get("LoginConectadoBD", reg_args)[1])

        # A new login replaces the client's token.
        [_, _, second] = self.sim.login()
        self.assertNotEqual(token, second)
        self.assertEqual('{"result":[false]}', ping(token))
        self.assertEqual('{"result":[true]}', ping(second))

        # The control makes the server forget it.
        self.sim.control("POST", "forget-tokens", {})
        self.assertEqual('{"result":[false]}', ping(second))
        self.assertEqual('{"result":[false]}', self.sim.sync("LoginUsuario", encode_arg(second) + "/" + encode_arg("OrvaneBackup"))[1])
        self.assertEqual('{"result":[false]}', self.sim.get("LoginConectadoBD", "/".join(encode_arg(a) for a in (second, "1", "1.0")))[1])

    def test_forgetting_one_client_keeps_the_others(self):
        [_, _, mine] = self.sim.login(CLIENT)
        [_, _, theirs] = self.sim.login(OTHER_CLIENT)
        self.sim.control("POST", "forget-tokens", {"client": OTHER_CLIENT})
        self.assertEqual('{"result":[true]}', self.sim.get("Ping", encode_arg(mine))[1])
        self.assertEqual('{"result":[false]}', self.sim.get("Ping", encode_arg(theirs), user=OTHER_CLIENT)[1])

    def test_login_users_can_be_limited(self):
        self.sim.control("POST", "config", {"users": ["OrvaneBackup"]})
        [_, _, token] = self.sim.login()
        self.assertEqual('{"result":[false]}', self.sim.sync("LoginUsuario", encode_arg(token) + "/" + encode_arg("Outro"))[1])
        self.assertEqual('{"result":[true]}', self.sim.sync("LoginUsuario", encode_arg(token) + "/" + encode_arg("OrvaneBackup"))[1])

    def test_login_flags_follow_the_configuration_and_the_switch(self):
        self.sim.control("POST", "config", {"update_now": True, "auto_update": False})
        self.assertEqual("SN", self.sim.login()[1])
        self.assertEqual('{"result":[true]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/S")[1])
        self.assertEqual("SS", self.sim.login()[1])
        self.assertEqual('{"result":[true]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/N")[1])
        self.assertEqual("SN", self.sim.login()[1])
        self.assertEqual('{"result":[false]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/X")[1])
        self.assertEqual('{"result":[false]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "35/S")[1])

    def test_login_for_an_unknown_system_or_without_database(self):
        status, body, _ = self.sim.sync("Login", "35/a%s/%s" % (CLIENT, encode_arg("PC")))
        self.assertEqual((200, '{"result":[""]}'), (status, body))
        self.sim.control("POST", "config", {"database": ""})
        self.assertEqual("", self.sim.login()[0])

    def test_database_version(self):
        for configured, body in [("1.0", '{"result":["312E30"]}'), ("4.12", '{"result":["342E3132"]}'),
                                 ("", '{"result":[""]}')]:
            with self.subTest(configured):
                self.sim.control("POST", "config", {"versao_banco": configured})
                self.assertEqual(body, self.sim.sync("VersaoBanco", "36")[1])
        self.assertEqual('{"result":[""]}', self.sim.sync("VersaoBanco", "35")[1])

    def test_machine_updating_the_database(self):
        def ask(machine):
            return self.sim.sync("SistemaAtualizandoBanco", "36/" + encode_arg(machine))[1]

        self.assertEqual('{"result":[""]}', ask("?"))
        self.assertEqual('{"result":["S"]}', ask("SERVIDOR01"))
        self.assertEqual('{"result":["S"]}', ask("SERVIDOR01"), "the same machine again")
        self.assertEqual("SERVIDOR01", hex_to_str(cut_string(ask("?"))))
        self.assertEqual("SERVIDOR01", hex_to_str(cut_string(ask("ESTACAO02"))))
        ask(".")
        self.assertEqual('{"result":[""]}', ask("?"))
        self.sim.control("POST", "config", {"updating_machine": "OUTRA"})
        self.assertEqual(hex_text_of("OUTRA"), cut_string(ask("?")))

    def test_machine_argument_must_be_a_computer_name(self):
        for machine in ["", " LEADING", "NOME-COM-MAIS-DE-15", "TAB\tNAME"]:
            with self.subTest(machine):
                status, body, _ = self.sim.sync("SistemaAtualizandoBanco", "36/" + encode_arg(machine))
                self.assertEqual(500, status, body)
        self.assertEqual("", self.sim.control("GET", "state")["updating_machine"])

    def test_update_status_switch(self):
        self.assertEqual('{"result":[true]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/N")[1])
        self.assertFalse(self.sim.control("GET", "state")["auto_update"])
        self.assertEqual("NN", self.sim.login()[1])
        self.assertEqual('{"result":[false]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/X")[1])
        self.assertEqual('{"result":[false]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "35/S")[1])
        self.assertFalse(self.sim.control("GET", "state")["auto_update"])
        self.assertEqual('{"result":[true]}', self.sim.sync("SetStatusAtualizacaoAutomatica", "36/S")[1])
        self.assertEqual("NS", self.sim.login()[1])

    def test_listed_folders_serve_scripts_and_tools(self):
        scripts = os.path.join(self.folder, "scripts-36")
        tools = os.path.join(self.folder, "tools")
        write_file(scripts, "ListaScript.txt", b"|0|CONFIGURACOES|X|||a.sql|\r\n")
        write_file(scripts, "sub/b.sql", EXACT)
        write_file(tools, "gbak", MULTI)
        self.sim.control("POST", "config", {"folders": {"SCRIPTS\\S36": scripts,
                                                        "padrao\\atualizador": tools}})
        cases = [
            ("list, as fb_File sends it", "\\SCRIPTS\\S36\\ListaScript.txt",
             b"|0|CONFIGURACOES|X|||a.sql|\r\n"),
            ("a script in a subfolder", "\\SCRIPTS\\S36\\sub\\b.sql", EXACT),
            ("the tool, any case", "\\PADRAO\\ATUALIZADOR\\GBAK", MULTI),
        ]
        for name, server_path, content in cases:
            with self.subTest(name):
                md5 = cut_string(self.sim.sync("Md5Arquivo", encode_arg(server_path))[1])
                self.assertEqual(hashlib.md5(content).hexdigest().upper(), md5)
                blocks = int(cut_string(self.sim.sync("PropertsFile", encode_arg(server_path))[1])[15:])
                self.assertEqual(content, self.download(server_path, blocks))
        # A listed folder hides files_root below it: Em_teste.sql of files_root is not
        # seen, so the test version is off until the script folder holds it.
        em_teste = encode_arg("Scripts\\S36\\Em_teste.sql")
        self.assertEqual('{"result":[""]}', self.sim.sync("PropertsFile", em_teste)[1])
        write_file(scripts, "Em_teste.sql", b"")
        self.assertNotEqual('{"result":[""]}', self.sim.sync("PropertsFile", em_teste)[1])
        # Nothing outside the listed folder.
        for server_path in ["\\SCRIPTS\\S36\\..\\tools\\gbak", "\\SCRIPTS\\S36"]:
            with self.subTest(server_path):
                self.assertEqual('{"result":[""]}', self.sim.sync("Md5Arquivo", encode_arg(server_path))[1])

    def test_database_updated(self):
        body = self.sim.sync("ClienteAtualizouBanco", "36/" + encode_arg("2.7"))[1]
        self.assertEqual('{"result":[true]}', body)
        self.assertEqual("2.7", self.sim.control("GET", "state")["reported_db_version"])

    def test_repository_entity_and_echo(self):
        body = self.sim.sync("CaminhoRepositorio")[1]
        self.assertEqual(REPOSITORY, hex_to_str(cut_string(body)))
        self.assertEqual('{"result":[4321]}', self.sim.sync("getCodigoEntidade")[1])
        self.assertEqual("4321", cut_value(self.sim.sync("getCodigoEntidade")[1]))
        self.assertEqual('{"result":["Started"]}', self.sim.get("EchoString", encode_arg("Started"))[1])
        self.sim.control("POST", "config", {"echo": "Parado"})
        self.assertEqual('{"result":["Parado"]}', self.sim.get("EchoString", encode_arg("Started"))[1])

    def test_raw_replies_replace_the_answer(self):
        self.sim.control("POST", "config", {"raw_replies": {"Ping": '{"result":["garbage"]}'}})
        status, body, _ = self.sim.get("Ping", encode_arg("X"))
        self.assertEqual((200, '{"result":["garbage"]}'), (status, body))
        # Authentication still comes first.
        good = hash_senha(CLIENT, now())
        wrong = good[:46] + ("0" if good[46] != "0" else "1")
        self.assertRefused(self.sim.get("Ping", encode_arg("X"), password=wrong), "digest")

    def test_public_address_page(self):
        status, body, headers = self.sim.request("GET", "/backup/ip.php")
        self.assertEqual((200, "198.51.100.23"), (status, body))
        self.assertIn("text/html", headers["Content-Type"])
        self.assertEqual("ip.php", self.last_call()["method"])

    # -- files -----------------------------------------------------------------------

    def download(self, server_path, blocks_expected):
        data = b""
        block = 1
        while True:
            t = self.sim.get_now() if block == 1 else now()
            status, body, _ = self.sim.get("GetFile", "%d/%s" % (block, encode_arg(server_path)), stamp=t)
            self.assertEqual(200, status, body)
            value = cut_string(body)
            self.assertRegex(value, r"^([0-9A-F]{2})*$")
            if not value:
                break
            self.assertLessEqual(len(value), 2 * BLOCK)
            data += bytes.fromhex(value)
            block += 1
        self.assertEqual(blocks_expected + 1, block, "the first empty block follows the last one")
        return data

    def test_served_files(self):
        cases = [
            ("small, system path for the time stamp", "\\S36\\Backup-OV.exe", SMALL, 1),
            ("small, system path for the download", "S36\\Backup-OV.exe", SMALL, 1),
            ("multi-block", "\\PADRAO\\Atualizador\\AtualizadorExe.exe", MULTI, 3),
            ("exact multiple of the block", "\\Scripts\\S36\\Exact.sql", EXACT, 2),
            ("empty", "Scripts\\S36\\Em_teste.sql", b"", 0),
            ("case ignored as on the server's disk", "\\scripts\\s36\\EM_TESTE.SQL", b"", 0),
        ]
        for name, server_path, content, blocks in cases:
            with self.subTest(name):
                props = self.sim.sync("PropertsFile", encode_arg(server_path))[1]
                self.assertEqual('{"result":["%s;%d"]}' % (FILE_STAMP.strftime("%Y%m%d%H%M%S"), blocks), props)
                value = cut_string(props)
                self.assertEqual(blocks, int(value[15:]))
                md5 = self.sim.sync("Md5Arquivo", encode_arg(server_path))[1]
                self.assertEqual('{"result":["%s"]}' % hashlib.md5(content).hexdigest().upper(), md5)
                self.assertEqual(content, self.download(server_path, blocks))

    def test_blocks_past_the_end_and_block_zero_are_empty(self):
        path = encode_arg("S36\\Backup-OV.exe")
        self.assertEqual('{"result":[""]}', self.sim.get("GetFile", "2/" + path)[1])
        self.assertEqual('{"result":[""]}', self.sim.get("GetFile", "99/" + path)[1])
        self.assertEqual('{"result":[""]}', self.sim.sync("GetFile", "0/" + path)[1])

    def test_missing_files_give_empty_answers(self):
        for server_path in ["\\S36\\NaoExiste.exe", "\\S36", "", "\\..\\outside.txt", "S36\\..\\..\\outside.txt"]:
            with self.subTest(server_path):
                for method, args in [("PropertsFile", encode_arg(server_path)),
                                     ("Md5Arquivo", encode_arg(server_path)),
                                     ("GetFile", "1/" + encode_arg(server_path))]:
                    self.assertEqual('{"result":[""]}', self.sim.sync(method, args)[1], method)

    def test_block_size_and_separator_are_configuration(self):
        self.sim.control("POST", "config", {"block_size": 4, "properties_separator": "|"})
        props = self.sim.sync("PropertsFile", encode_arg("\\S36\\Backup-OV.exe"))[1]
        self.assertEqual('{"result":["%s|2"]}' % FILE_STAMP.strftime("%Y%m%d%H%M%S"), props)
        self.assertEqual('{"result":["%s"]}' % SMALL[4:8].hex().upper(),
                         self.sim.get("GetFile", "2/" + encode_arg("S36\\Backup-OV.exe"))[1])

    # -- switches --------------------------------------------------------------------

    def test_delay_holds_the_reply_of_the_chosen_calls(self):
        self.sim.control("POST", "config", {"delay": {"EchoString": {"seconds": 0.6, "skip": 1, "times": 1}}})
        took = []
        for _ in range(3):
            t0 = time.monotonic()
            status, body, _ = self.sim.get("EchoString", encode_arg("x"))
            took.append(time.monotonic() - t0)
            self.assertEqual((200, '{"result":["x"]}'), (status, body))
        self.assertLess(took[0], 0.5)
        self.assertGreaterEqual(took[1], 0.6)
        self.assertLess(took[2], 0.5)
        with self.assertRaises(AssertionError):
            self.sim.control("POST", "config", {"delay": {"EchoString": "slow"}})

    def test_delay_body_sends_the_headers_first(self):
        self.sim.control("POST", "config", {"delay_body": {"EchoString": 0.6}})
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=10)
        try:
            token = base64.b64encode(("%s:%s" % (CLIENT, hash_senha(CLIENT, now()))).encode("latin-1"))
            t0 = time.monotonic()
            conn.request("GET", url_path("EchoString", encode_arg("x")),
                         headers={"Authorization": "Basic " + token.decode("ascii")})
            resp = conn.getresponse()
            headers_at = time.monotonic() - t0
            body = resp.read().decode("utf-8")
            body_at = time.monotonic() - t0
        finally:
            conn.close()
        self.assertEqual('{"result":["x"]}', body)
        self.assertLess(headers_at, 0.5)
        self.assertGreaterEqual(body_at, 0.6)

    def test_close_after_ends_the_connection_once_the_reply_is_sent(self):
        for mode, header in (("announced", "close"), ("silent", None)):
            with self.subTest(mode=mode):
                self.sim.control("POST", "config", {"close_after": {"EchoString": {"mode": mode, "skip": 1}}})
                conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=10)
                try:
                    replies = []
                    for _ in range(2):
                        token = base64.b64encode(("%s:%s" % (CLIENT, hash_senha(CLIENT, now()))).encode("latin-1"))
                        conn.request("GET", url_path("EchoString", encode_arg("x")),
                                     headers={"Authorization": "Basic " + token.decode("ascii")})
                        resp = conn.getresponse()
                        replies.append((resp.getheader("Connection"), resp.read().decode("utf-8")))
                    # The first call passes (skip 1): the connection stays open for the second.
                    self.assertEqual((None, '{"result":["x"]}'), replies[0])
                    self.assertEqual((header, '{"result":["x"]}'), replies[1])
                    if conn.sock is not None:
                        # Silent: the server has closed its end all the same.
                        conn.sock.settimeout(5)
                        self.assertEqual(b"", conn.sock.recv(1))
                finally:
                    conn.close()
                calls = [c for c in self.sim.control("GET", "calls") if c["method"] == "EchoString"]
                self.assertEqual(1, len({c["peer_port"] for c in calls[-2:]}))
        with self.assertRaises(AssertionError):
            self.sim.control("POST", "config", {"close_after": {"EchoString": "later"}})

    def test_calls_over_one_connection_share_their_peer_port(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=10)
        try:
            for _ in range(2):
                token = base64.b64encode(("%s:%s" % (CLIENT, hash_senha(CLIENT, now()))).encode("latin-1"))
                conn.request("GET", url_path("EchoString", encode_arg("x")),
                             headers={"Authorization": "Basic " + token.decode("ascii")})
                conn.getresponse().read()
            port = conn.sock.getsockname()[1]
        finally:
            conn.close()
        calls = [c for c in self.sim.control("GET", "calls") if c["method"] == "EchoString"]
        self.assertEqual([port, port], [c["peer_port"] for c in calls])

    def test_hang_holds_the_call_and_release_drops_it(self):
        self.sim.control("POST", "config", {"hang": {"Ping": True}})
        with self.assertRaises(TimeoutError):
            self.sim.get("Ping", encode_arg("X"), timeout=1)

        outcome = {}

        def held():
            try:
                outcome["reply"] = self.sim.get("Ping", encode_arg("X"), timeout=20)
            except Exception as exc:  # the expected end: the connection closes unanswered
                outcome["error"] = exc

        thread = threading.Thread(target=held)
        thread.start()
        time.sleep(0.5)
        self.assertTrue(thread.is_alive())
        # Other methods answer meanwhile.
        self.assertEqual(200, self.sim.get("EchoString", encode_arg("x"))[0])
        self.sim.control("POST", "release-hung")
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertNotIn("reply", outcome)
        self.assertIsInstance(outcome["error"], (http.client.RemoteDisconnected, ConnectionError))
        pings = [c for c in self.sim.control("GET", "calls") if c["method"] == "Ping"]
        self.assertEqual([0, 0], [c["status"] for c in pings])
        # Still switched on: the next call hangs again.
        with self.assertRaises(TimeoutError):
            self.sim.get("Ping", encode_arg("X"), timeout=1)
        self.sim.control("POST", "config", {"hang": {}})
        self.sim.control("POST", "release-hung")
        self.assertEqual('{"result":[false]}', self.sim.get("Ping", encode_arg("X"))[1])

    def test_hang_after_some_calls(self):
        path = encode_arg("\\PADRAO\\Atualizador\\AtualizadorExe.exe")
        self.sim.control("POST", "config", {"hang": {"GetFile": {"skip": 1, "times": 1}}})
        self.assertEqual(200, self.sim.sync("GetFile", "1/" + path)[0])
        with self.assertRaises(TimeoutError):
            self.sim.get("GetFile", "2/" + path, timeout=1)
        self.assertEqual(200, self.sim.get("GetFile", "2/" + path)[0])
        self.sim.control("POST", "release-hung")

    def test_hang_only_the_calls_naming_a_file(self):
        lista = encode_arg("SCRIPTS\\S36\\ListaScript.txt")
        script = encode_arg("SCRIPTS\\S36\\v2.sql")
        self.sim.control("POST", "config", {"hang": {"PropertsFile": {"args": "v2.sql"}}})
        self.assertEqual(200, self.sim.sync("PropertsFile", lista)[0])
        with self.assertRaises(TimeoutError):
            self.sim.get("PropertsFile", script, timeout=1)
        self.assertEqual(200, self.sim.sync("PropertsFile", lista)[0])
        self.sim.control("POST", "config", {"hang": {}})
        self.sim.control("POST", "release-hung")
        self.assertEqual(200, self.sim.sync("PropertsFile", script)[0])

    def test_public_address_page_can_hang(self):
        self.sim.control("POST", "config", {"hang": {"ip.php": True}})
        with self.assertRaises(TimeoutError):
            self.sim.request("GET", "/backup/ip.php", timeout=1)
        self.sim.control("POST", "release-hung")

    def test_fail_modes(self):
        cases = [
            ("http500", 500, "application/json", '{"error":'),
            ("html", 200, "text/html", "<!DOCTYPE html>"),
            ("html500", 500, "text/html", "<!DOCTYPE html>"),
            ("empty", 200, "application/json", ""),
        ]
        for mode, status, kind, start in cases:
            with self.subTest(mode):
                self.sim.control("POST", "config", {"fail": {"CaminhoRepositorio": mode}})
                got, body, headers = self.sim.sync("CaminhoRepositorio")
                self.assertEqual(status, got)
                self.assertIn(kind, headers["Content-Type"])
                self.assertTrue(body.startswith(start), body)
                if not start:
                    self.assertEqual("", body)
                self.assertEqual(status, self.last_call()["status"])
        self.sim.control("POST", "config", {"fail": {"CaminhoRepositorio": "close"}})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.sim.sync("CaminhoRepositorio")

    def test_fail_a_number_of_times_then_answer(self):
        self.sim.control("POST", "config", {"fail": {"CaminhoRepositorio": {"mode": "http500", "times": 2}}})
        statuses = [self.sim.sync("CaminhoRepositorio")[0] for _ in range(3)]
        self.assertEqual([500, 500, 200], statuses)
        self.sim.control("POST", "config", {"fail": {"EchoString": {"mode": "html", "skip": 1}}})
        bodies = [self.sim.get("EchoString", encode_arg("x"))[1] for _ in range(3)]
        self.assertEqual('{"result":["x"]}', bodies[0])
        self.assertTrue(all(b.startswith("<!DOCTYPE html>") for b in bodies[1:]))

    def test_bad_control_input_is_refused(self):
        for name, body in [("unknown key", {"sal": "x"}), ("unknown fail mode", {"fail": {"Ping": "boom"}}),
                           ("bad last access", {"last_access": {CLIENT: "2024-01-01"}}),
                           ("empty salt", {"salt": ""})]:
            with self.subTest(name):
                status, text, _ = self.sim.request("POST", "/_control/config", {"Content-Type": "application/json"},
                                                   json.dumps(body))
                self.assertEqual(400, status, text)
        self.assertEqual(SALT, self.sim.control("GET", "config")["salt"])

    # -- recorded calls ----------------------------------------------------------------

    def test_calls_are_recorded(self):
        t = now().replace(microsecond=123000)
        self.sim.get("EchoString", encode_arg("Started"), stamp=t)
        self.sim.get("EchoString", encode_arg("x"), password="wrong")
        calls = self.sim.control("GET", "calls")
        self.assertEqual(2, len(calls))
        ok, refused = calls
        self.assertEqual({
            "path": "/datasnap/rest/TOvClienteServer/EchoString/" + encode_arg("Started"),
            "method": "EchoString", "args": ["Started"], "user": CLIENT, "auth": True,
            "auth_error": None, "stamp": t.isoformat(timespec="milliseconds"), "status": 200,
            "reply": '{"result":["Started"]}', "reply_size": 22,
        }, {k: v for k, v in ok.items() if k not in ("time", "peer_port")})
        datetime.datetime.fromisoformat(ok["time"])
        self.assertIsInstance(ok["peer_port"], int)
        self.assertIs(False, refused["auth"])
        self.assertEqual(401, refused["status"])
        # The record file holds the same calls as JSON lines, appended.
        with open(self.sim.record_file, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(calls, lines[-2:])
        self.sim.control("DELETE", "calls")
        self.assertEqual([], self.sim.control("GET", "calls"))

    def test_long_replies_are_cut_in_the_record(self):
        self.sim.control("POST", "config", {"block_size": 5000})
        write_file(self.files, "big.bin", os.urandom(5000))
        try:
            body = self.sim.sync("GetFile", "1/" + encode_arg("big.bin"))[1]
        finally:
            os.remove(os.path.join(self.files, "big.bin"))
        call = self.last_call()
        self.assertEqual(len(body), call["reply_size"])
        self.assertEqual(body[:4000], call["reply"])


def hex_text_of(text):
    return "".join("%02X" % ord(c) for c in text)


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="appserver-sim-proc.")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_sigterm_stops_cleanly_even_with_a_held_call(self):
        config = base_config(None)
        config["hang"] = {"Ping": True}
        sim = Simulator(self.folder, config)
        try:
            with open(sim.pid_file, encoding="utf-8") as f:
                self.assertEqual(sim.proc.pid, int(f.read()))
            self.assertEqual("listening on 127.0.0.1:%d" % sim.port, sim.proc.stdout.readline().strip())
            thread = threading.Thread(target=lambda: self._ignore(sim.get, "Ping", encode_arg("X"), timeout=30))
            thread.start()
            time.sleep(0.5)
            started = time.monotonic()
            self.assertEqual(0, sim.stop())
            self.assertLess(time.monotonic() - started, 5)
            thread.join(10)
            self.assertFalse(thread.is_alive())
            self.assertFalse(os.path.exists(sim.pid_file))
        finally:
            if sim.proc.poll() is None:
                sim.proc.kill()

    @staticmethod
    def _ignore(fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except (OSError, http.client.HTTPException):
            pass

    def test_sigint_stops_cleanly(self):
        sim = Simulator(self.folder, base_config(None))
        sim.proc.send_signal(signal.SIGINT)
        self.assertEqual(0, sim.stop())

    def test_a_fixed_port_is_used(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config_path = os.path.join(self.folder, "c.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(base_config(None), f)
        port_file = os.path.join(self.folder, "port")
        proc = subprocess.Popen([PYTHON, SIMULATOR, "--config", config_path, "--port", str(port),
                                 "--port-file", port_file, "--quiet"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("listening on 127.0.0.1:%d" % port, proc.stdout.readline().strip())
            with open(port_file, encoding="utf-8") as f:
                self.assertEqual(port, int(f.read()))
        finally:
            proc.terminate()
            self.assertEqual(0, proc.wait(10))
            proc.stdout.close()

    def test_configuration_errors_name_the_key(self):
        for key in ("salt", "clock_user"):
            with self.subTest(key):
                config = base_config(None)
                del config[key]
                path = os.path.join(self.folder, "bad.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(config, f)
                result = subprocess.run([PYTHON, SIMULATOR, "--config", path], capture_output=True, text=True,
                                        timeout=10)
                self.assertEqual(2, result.returncode)
                self.assertIn(key, result.stderr)


if __name__ == "__main__":
    unittest.main()
