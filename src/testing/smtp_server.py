"""A recording SMTP server for tests, built on aiosmtpd.

Listens on a free port of the given loopback address, writes "PORT <n>" and
then "READY" on standard error, and reports what it sees as lines of the form
"EVENT <json>" on standard error:

  {"type": "auth", "connection": n, "tls": bool, "mechanism": ..., "login_hex": ...,
   "password_hex": ..., "accepted": bool}
  {"type": "message", "connection": n, "tls": bool, "mail_from": ..., "rcpt_tos": [...], "content_hex": ...}
  {"type": "closed", "connection": n, "tls": bool, "received_hex": ...}

Byte strings are hex-encoded. "received_hex" holds every byte the client sent
on the connection (after TLS decryption once STARTTLS is in effect). After the
k-th connection has ended, the line "CLOSED#k" follows its "closed" event.
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

connections = 0
closed = 0


def emit(event):
    sys.stderr.write("EVENT " + json.dumps(event, sort_keys=True) + "\n")
    sys.stderr.flush()


class Handler:
    def __init__(self, args):
        self.args = args

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.args.refuse_ehlo:
            return ["502 5.5.1 EHLO not implemented"]
        session.host_name = hostname
        if self.args.no_auth:
            return [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        emit({
            "type": "message",
            "connection": server.connection_id,
            "tls": session.ssl is not None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "content_hex": envelope.original_content.hex(),
        })
        return "250 2.0.0 Message accepted"


class RecordingSMTP(SMTP):
    def __init__(self, handler, args, **kwargs):
        global connections
        connections += 1
        self.connection_id = connections
        self.received = bytearray()
        self.reported = False
        self.used_tls = False
        self.args = args
        self.greeted = False
        super().__init__(handler, authenticator=self.authenticate, **kwargs)

    async def push(self, status):
        # The first reply is the greeting; a held server says it only once
        # the release file exists.
        if not self.greeted:
            self.greeted = True
            if self.args.hold_greeting:
                while not os.path.exists(self.args.hold_greeting):
                    await asyncio.sleep(0.02)
        await super().push(status)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        accepted = self.args.user is None or (
            auth_data.login == self.args.user.encode() and auth_data.password == self.args.password.encode())
        emit({
            "type": "auth",
            "connection": self.connection_id,
            "tls": session.ssl is not None,
            "mechanism": mechanism,
            "login_hex": auth_data.login.hex(),
            "password_hex": auth_data.password.hex(),
            "accepted": accepted,
        })
        if accepted:
            return AuthResult(success=True, auth_data=auth_data)
        if self.args.echo_rejected_password:
            return AuthResult(success=False, handled=False,
                              message="535 5.7.8 Rejected password " + auth_data.password.decode(errors="replace"))
        return AuthResult(success=False, handled=False)

    def data_received(self, data):
        self.received += data
        super().data_received(data)

    def connection_made(self, transport):
        super().connection_made(transport)
        if self._original_transport is not None:
            self.used_tls = True

    def connection_lost(self, error):
        global closed
        if not self.reported:
            self.reported = True
            closed += 1
            emit({"type": "closed", "connection": self.connection_id, "tls": self.used_tls,
                  "received_hex": bytes(self.received).hex()})
            sys.stderr.write("CLOSED#%d\n" % closed)
            sys.stderr.flush()
        super().connection_lost(error)


class SilentProtocol(asyncio.Protocol):
    """Accepts a connection and never answers."""

    def connection_made(self, transport):
        global connections
        connections += 1
        self.connection_id = connections
        self.received = bytearray()

    def data_received(self, data):
        self.received += data

    def connection_lost(self, error):
        global closed
        closed += 1
        emit({"type": "closed", "connection": self.connection_id, "tls": False,
              "received_hex": bytes(self.received).hex()})
        sys.stderr.write("CLOSED#%d\n" % closed)
        sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls-cert", help="offer STARTTLS with this certificate chain")
    parser.add_argument("--tls-key")
    parser.add_argument("--no-auth", action="store_true", help="offer no AUTH extension")
    parser.add_argument("--auth-requires-tls", action="store_true", help="offer AUTH only after STARTTLS")
    parser.add_argument("--user", help="accept only this user name (with --password); any when not given")
    parser.add_argument("--password")
    parser.add_argument("--echo-rejected-password", action="store_true",
                        help="quote the password in the reply that rejects it")
    parser.add_argument("--refuse-ehlo", action="store_true", help="answer EHLO with 502")
    parser.add_argument("--silent", action="store_true", help="accept connections and never answer")
    parser.add_argument("--hold-greeting", metavar="PATH",
                        help="greet each connection only once the file PATH exists")
    args = parser.parse_args()

    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    if args.silent:
        factory = SilentProtocol
    else:
        tls_context = None
        if args.tls_cert:
            tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        handler = Handler(args)

        def factory():
            return RecordingSMTP(handler, args, hostname="mx.test", tls_context=tls_context,
                                 auth_require_tls=args.auth_requires_tls, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=0))
    port = server.sockets[0].getsockname()[1]
    sys.stderr.write("PORT %d\nREADY\n" % port)
    sys.stderr.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
