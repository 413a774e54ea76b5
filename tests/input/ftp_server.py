#!/usr/bin/python3
# An FTP server for the input tests: pyftpdlib serving ROOT read-only to anonymous logins and
# to the user "skuser" with the password "skpass", on a free port of 127.0.0.1 that it prints
# first. Every command it receives is appended to LOG. It stops by itself after two minutes.
# Usage: ftp_server.py ROOT LOG
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, log_path = sys.argv[1], sys.argv[2]


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log_path, "a") as log:
            log.write(line + "\n")
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user("skuser", "skpass", root, perm="elr")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
stop = threading.Timer(120, server.close_all)
stop.daemon = True
stop.start()
server.serve_forever(timeout=0.5)
