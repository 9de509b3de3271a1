"""SMTP server for tests. It accepts AUTH PLAIN (and LOGIN) for one account
and for every test Dovecot user (bare name or full address), takes messages
of up to 200 MiB, refuses the recipient refused@<any domain> with 550, and
records every accepted message as <n>.eml followed by <n>.json (the envelope,
MAIL FROM options included), which tests wait for. Every connection leaves a
transcript sessions/<k>.json when it ends: the commands in order (AUTH
without its argument), TLS, the authenticated user and whether it ended with
QUIT. With --lmtp-port each message is delivered to Dovecot over LMTP, one
recipient per transaction, so sent mail reaches mailboxes.

Besides the main listener it runs one listener per mode, each with one
deliberate difference and a spool folder of its own (<spool>/<mode>):
  nostarttls  STARTTLS not offered
  no8bitmime  8BITMIME not offered
  ehlo502     EHLO answered 502 (HELO works; without EHLO there is no AUTH,
              so AUTH is not required)
  noauth      AUTH not required
  nolmtp      no LMTP forwarding
  rejectdata  the data refused with 554
  holddata    the answer to the data held while the --hold-file exists (a
              test creates it to catch a client in the middle of a send);
              each held message first leaves held/<n>.json (its envelope),
              and is recorded only once the file is gone
  smtps       implicit TLS on port 465 of --implicit-host (needs root)

Prints "port <n>" for the main listener, then "mode <name> <port>" per mode,
once everything listens."""

import argparse
import asyncio
import itertools
import json
import os
import smtplib
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

MAX_MESSAGE = 200 * 1024 * 1024
MODES = ["nostarttls", "no8bitmime", "ehlo502", "noauth", "nolmtp", "rejectdata", "holddata"]
HOLD_POLL = 0.01


def write_json(path, value):
    with open(path + ".part", "w") as f:
        json.dump(value, f)
    os.replace(path + ".part", path)


class Recorder:
    def __init__(self, spool, lmtp_port, mode, hold_file=""):
        self.spool = spool
        self.hold_file = hold_file
        self.held = itertools.count(1)
        self.lmtp_port = lmtp_port
        self.mode = mode
        self.count = 0
        self.sessions = itertools.count(1)
        os.makedirs(os.path.join(spool, "sessions"), exist_ok=True)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.mode == "no8bitmime":
            responses = [r for r in responses if r[4:].upper() != "8BITMIME"]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refused@"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.mode == "rejectdata":
            return "554 5.7.1 Message refused by policy"
        if self.mode == "holddata" and self.hold_file and os.path.exists(self.hold_file):
            os.makedirs(os.path.join(self.spool, "held"), exist_ok=True)
            write_json(os.path.join(self.spool, "held", f"{next(self.held)}.json"),
                       {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos})
            while os.path.exists(self.hold_file):
                await asyncio.sleep(HOLD_POLL)
        self.count += 1
        n = self.count
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        eml = os.path.join(self.spool, f"{n}.eml")
        with open(eml + ".part", "wb") as f:
            f.write(data)
        os.replace(eml + ".part", eml)
        delivered = None
        if self.lmtp_port:
            delivered = {}
            # LMTP answers the data once per recipient and smtplib reads only
            # one reply: one recipient per transaction.
            for rcpt in envelope.rcpt_tos:
                try:
                    with smtplib.LMTP("127.0.0.1", self.lmtp_port) as lmtp:
                        lmtp.sendmail(envelope.mail_from, [rcpt], data)
                    delivered[rcpt] = True
                except Exception as e:  # recorded, not refused: the message was accepted
                    delivered[rcpt] = str(e)
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": session.auth_data.login.decode() if session.auth_data else None,
            "tls": server.is_tls(),
            "lmtp": delivered,
        }
        write_json(os.path.join(self.spool, f"{n}.json"), meta)
        return "250 Message accepted for delivery"


class RecordingSMTP(SMTP):
    def __init__(self, handler, *args, implicit_tls=False, **kwargs):
        super().__init__(handler, *args, **kwargs)
        self.recorder = handler
        self.implicit_tls = implicit_tls
        self.transcript = []
        self.auth_user = None
        self.quit = False
        self.written = False
        for name, method in list(self._smtp_methods.items()):
            self._smtp_methods[name] = self._recorded(name, method)

    def _recorded(self, name, method):
        async def run(arg):
            if name == "AUTH":
                self.transcript.append("AUTH " + (arg or "").split(" ")[0].upper())
            elif name in ("MAIL", "RCPT", "EHLO", "HELO"):
                self.transcript.append(f"{name} {arg}" if arg else name)
            else:
                self.transcript.append(name)
            if name == "QUIT":
                self.quit = True
            await method(arg)
            if name == "AUTH" and self.session.auth_data is not None:
                self.auth_user = self.session.auth_data.login.decode()
        return run

    def is_tls(self):
        return self.implicit_tls or self._tls_protocol is not None

    async def smtp_EHLO(self, hostname):
        if self.recorder.mode == "ehlo502":
            await self.push("502 5.5.1 EHLO not implemented")
            return
        await super().smtp_EHLO(hostname)

    def connection_lost(self, error):
        if not self.written:
            self.written = True
            k = next(self.recorder.sessions)
            write_json(os.path.join(self.recorder.spool, "sessions", f"{k}.json"), {
                "commands": self.transcript,
                "tls": self.is_tls(),
                "auth_user": self.auth_user,
                "quit": self.quit,
            })
        super().connection_lost(error)


def load_accounts(args):
    accounts = {args.user: args.password}
    if args.users:
        with open(args.users) as f:
            for line in f:
                line = line.rstrip("\n")
                if ":" not in line:
                    continue
                name, secret = line.split(":", 1)
                if secret.startswith("{PLAIN}"):
                    accounts[name] = secret[len("{PLAIN}"):]
    return accounts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spool", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--users", default="", help="Dovecot passwd-file whose users may authenticate")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--lmtp-port", type=int, default=0)
    ap.add_argument("--hold-file", default="", help="while this file exists the holddata listener holds DATA")
    ap.add_argument("--implicit-host", default="", help="loopback address for implicit TLS on port 465")
    args = ap.parse_args()
    accounts = load_accounts(args)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
            want = accounts.get(login)
            if want is None and "@" in login:
                want = accounts.get(login.split("@", 1)[0])
            ok = want is not None and want == password
        # handled=False: smtp_AUTH answers 235 or 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    def factory(handler, auth_required=True, starttls=True, implicit=False):
        def make():
            return RecordingSMTP(handler, hostname="localhost", authenticator=authenticator,
                                 auth_required=auth_required, auth_require_tls=False,
                                 tls_context=tls if starttls else None, data_size_limit=MAX_MESSAGE,
                                 implicit_tls=implicit)
        return make

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = []

    def listen(make, host="127.0.0.1", port=0, **kw):
        server = loop.run_until_complete(loop.create_server(make, host, port, **kw))
        servers.append(server)
        return server.sockets[0].getsockname()[1]

    main_port = listen(factory(Recorder(args.spool, args.lmtp_port, "")))
    lines = [f"port {main_port}"]
    for mode in MODES:
        spool = os.path.join(args.spool, mode)
        lmtp = 0 if mode == "nolmtp" else args.lmtp_port
        if mode == "holddata":
            lmtp = 0
        make = factory(Recorder(spool, lmtp, mode, args.hold_file), auth_required=mode not in ("noauth", "ehlo502"),
                       starttls=mode != "nostarttls")
        lines.append(f"mode {mode} {listen(make)}")
    if args.implicit_host:
        spool = os.path.join(args.spool, "smtps")
        make = factory(Recorder(spool, args.lmtp_port, "smtps"), starttls=False, implicit=True)
        lines.append(f"mode smtps {listen(make, args.implicit_host, 465, ssl=tls)}")
    # The main port last: scripts take its line as the sign that all listen.
    for line in lines[1:] + lines[:1]:
        print(line, flush=True)
    try:
        loop.run_forever()
    finally:
        for server in servers:
            server.close()


if __name__ == "__main__":
    sys.exit(main())
