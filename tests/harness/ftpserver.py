"""FTP server of the test harness (pyftpdlib), started by tests/harness/services.

Run with Debian's /usr/bin/python3 (python3-pyftpdlib). It reads the [Ftp] section of
the settings file named by BACKUPOV_TEST_SETTINGS (host, port, user, password, root,
passive range) and the run's scratch folder from BACKUPOV_TEST_ROOT. The password never
appears on a command line. One account with every permission on $ROOT/<[Ftp] Raiz>.

Environment:
  BACKUPOV_TEST_SETTINGS  the settings INI (required)
  BACKUPOV_TEST_ROOT      the run's scratch folder (required)
  BACKUPOV_FTP_DIR        where the log and pid file go (default $ROOT/services/ftp)
"""

import configparser
import logging
import os
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer


class SessionHandler(FTPHandler):
    """pyftpdlib checks a CWD by changing the process's own working folder and back. With
    a thread per session two CWDs interleave: one may take the other's target as the folder
    to go back to, the process stays in a test's folder, and once that test removes it every
    later CWD of every session fails on getcwd(). CWDs go one at a time here, always from a
    folder no test removes."""

    cwd_lock = threading.Lock()
    home_of_process = None

    def ftp_CWD(self, path):
        with SessionHandler.cwd_lock:
            os.chdir(SessionHandler.home_of_process)
            return super().ftp_CWD(path)


def fail(message):
    sys.stderr.write("ftpserver.py: %s\n" % message)
    sys.exit(2)


def main():
    settings_path = os.environ.get("BACKUPOV_TEST_SETTINGS")
    run_root = os.environ.get("BACKUPOV_TEST_ROOT")
    if not settings_path or not run_root:
        fail("BACKUPOV_TEST_SETTINGS and BACKUPOV_TEST_ROOT must be set")
    state_dir = os.environ.get("BACKUPOV_FTP_DIR") or os.path.join(run_root, "services", "ftp")

    # Keys are case-insensitive and values trimmed, like the C++ reader (common/IniFile).
    ini = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=False)
    if not ini.read(settings_path, encoding="utf-8"):
        fail("cannot read %s" % settings_path)
    try:
        section = ini["Ftp"]
        host = section["Host"].strip()
        port = int(section["Porta"])
        user = section["Usuario"].strip()
        password = section["Senha"]
        root_name = section["Raiz"].strip()
        passive_first = int(section["PassivaInicio"])
        passive_last = int(section["PassivaFim"])
    except (KeyError, ValueError) as exc:
        fail("bad or missing [Ftp] setting in %s: %s" % (settings_path, exc))
    if host != "127.0.0.1":
        fail("[Ftp] Host must be 127.0.0.1 (loopback only), got %r" % host)
    if passive_first > passive_last:
        fail("[Ftp] PassivaInicio > PassivaFim")

    ftp_root = os.path.join(run_root, root_name)
    os.makedirs(ftp_root, exist_ok=True)
    os.makedirs(state_dir, exist_ok=True)

    logging.basicConfig(
        filename=os.path.join(state_dir, "ftpserver.log"),
        level=logging.INFO,
        format="%(asctime)s %(levelname)s %(message)s",
    )

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, ftp_root, perm="elradfmwMT")

    SessionHandler.home_of_process = state_dir
    os.chdir(state_dir)
    handler = SessionHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(passive_first, passive_last + 1)
    handler.banner = "backup-ov test ftp server"

    # One thread per session: a session that stalls (a cut transfer, a client that stops
    # reading) never holds up the replies of the other tests running beside it.
    server = ThreadedFTPServer((host, port), handler)
    server.max_cons = 256

    with open(os.path.join(state_dir, "ftpserver.pid"), "w") as f:
        f.write("%d\n" % os.getpid())

    def on_term(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    logging.info("listening on %s:%d, root %s, passive %d-%d",
                 host, port, ftp_root, passive_first, passive_last)
    # handle_exit: SystemExit/KeyboardInterrupt close every connection and return.
    server.serve_forever(handle_exit=True)
    logging.info("stopped")


if __name__ == "__main__":
    main()
