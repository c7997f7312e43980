#!/usr/bin/python3
"""The companion client's local HTTPS API for sandbox tests (see
companion_standin.h). Its state lives in --dir: the CA and server keys, the
control file it reads on every request and the JSON-lines log of the
requests it served. With --foreign it is instead someone else's server on a
port: a TLS server with a self-signed certificate that hands that certificate
out for any GET, or a bare TCP listener; it prints "accepted" for each
connection."""

import argparse
import datetime
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def write_atomic(path, data, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now() - datetime.timedelta(days=1))
            .not_valid_after(now() + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert):
    import ipaddress
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now() - datetime.timedelta(days=1))
            .not_valid_after(now() + datetime.timedelta(days=365))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


class State:
    def __init__(self, d):
        self.dir = d
        self.lock = threading.Lock()
        self.used = {}      # rule id -> times used
        self.tokens = {}    # token -> user id
        ca_key_path = os.path.join(d, "ca.key")
        ca_path = os.path.join(d, "ca.crt")
        if not os.path.exists(ca_path):
            key, cert = make_ca("companion stand-in CA " + secrets.token_hex(4))
            write_atomic(ca_key_path, pem_key(key), 0o600)
            write_atomic(ca_path, cert.public_bytes(serialization.Encoding.PEM))
        with open(ca_key_path, "rb") as f:
            self.ca_key = serialization.load_pem_private_key(f.read(), None)
        with open(ca_path, "rb") as f:
            self.ca_pem = f.read()
        self.ca_cert = x509.load_pem_x509_certificate(self.ca_pem)
        key, cert = make_server_cert(self.ca_key, self.ca_cert)
        write_atomic(os.path.join(d, "server.key"), pem_key(key), 0o600)
        write_atomic(os.path.join(d, "server.crt"), cert.public_bytes(serialization.Encoding.PEM))

    def control(self):
        try:
            with open(os.path.join(self.dir, "control.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def rule_for(self, method, path, hold=False):
        for r in self.control().get("rules", []):
            if r.get("method") != method or r.get("path") != path or bool(r.get("hold")) != hold:
                continue
            with self.lock:
                n = self.used.get(r["id"], 0)
                if r.get("times", 0) and n >= r["times"]:
                    continue
                self.used[r["id"]] = n + 1
            return r
        return None

    def hold(self, method, path):
        """Holds a request that a hold rule matches until the release file
        appears; it is then answered as without the rule."""
        if self.rule_for(method, path, hold=True) is None:
            return
        # One write a line, so that the lines of requests held at once do not
        # run into each other.
        with self.lock:
            sys.stdout.write("held %s %s\n" % (method, path))
            sys.stdout.flush()
        release = os.path.join(self.dir, "release")
        while not os.path.exists(release):
            time.sleep(0.02)

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(line)
                f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def client_cn(self):
        try:
            cert = self.connection.getpeercert()
        except (AttributeError, ValueError):
            return ""
        for rdn in (cert or {}).get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    return v
        return ""

    def reply(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self._status = status
        # Recorded before the answer goes out: a client that has its answer
        # finds its request among those recorded.
        entry = getattr(self, "_entry", None)
        if entry is not None:
            self._entry = None
            self.server.state.record(dict(entry, status=status))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        st = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        text = body.decode("utf-8", errors="replace")
        cn = self.client_cn()
        self._status = 0
        self._entry = {"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                       "body": text, "client_cn": cn}
        st.hold(method, self.path)
        rule = st.rule_for(method, self.path)
        if rule is not None:
            self.reply(rule.get("status", 200), rule.get("body", ""), rule.get("content_type", "application/json"))
        else:
            self.route(method, text, cn)
        if self._entry is not None:
            st.record(dict(self._entry, status=self._status))
            self._entry = None

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def bearer(self):
        auth = self.headers.get("Authorization") or ""
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else ""

    def route(self, method, text, cn):
        st = self.server.state
        if method == "GET" and self.path == "/api/v1/certs/ca-cert":
            return self.reply(200, st.ca_pem, "application/x-pem-file")
        if method != "POST":
            return self.reply(404, '{"error":"not found"}')
        try:
            req = json.loads(text) if text else {}
        except ValueError:
            return self.reply(400, '{"error":"bad json"}')
        if not isinstance(req, dict):
            return self.reply(400, '{"error":"bad json"}')
        if self.path == "/api/v1/certs/client-cert":
            return self.enroll(req)
        if not cn:
            return self.reply(403, '{"error":"client certificate required"}')
        if self.path == "/api/v1/auth/token":
            return self.token(req)
        if self.path in ("/api/v1/user/identity", "/api/v1/device/trust-factor"):
            tok = self.bearer()
            with st.lock:
                ok = tok in st.tokens and st.tokens[tok][1] > now()
            if not ok:
                return self.reply(401, '{"error":"invalid token"}')
            return self.reply(200, '{"status":"ok"}')
        return self.reply(404, '{"error":"not found"}')

    def enroll(self, req):
        st = self.server.state
        try:
            csr = x509.load_pem_x509_csr(str(req.get("csr", "")).encode())
            if not csr.is_signature_valid:
                raise ValueError("bad signature")
        except ValueError as e:
            return self.reply(200, json.dumps({"status": "failed", "message": "bad csr: %s" % e}))
        days = int(req.get("validity_days") or 365)
        cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(st.ca_cert.subject)
                .public_key(csr.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now() - datetime.timedelta(minutes=5))
                .not_valid_after(now() + datetime.timedelta(days=days))
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                .sign(st.ca_key, hashes.SHA256()))
        self.reply(200, json.dumps({"status": "success",
                                    "certificate": cert.public_bytes(serialization.Encoding.PEM).decode(),
                                    "root_ca": st.ca_pem.decode()}))

    def token(self, req):
        st = self.server.state
        user = req.get("user_id") or ""
        action = req.get("action")
        if not user or action not in ("new", "renew"):
            return self.reply(400, '{"error":"bad token request"}')
        if action == "renew":
            old = req.get("jwt") or ""
            with st.lock:
                known = old in st.tokens and self.bearer() == old
            if not known:
                return self.reply(401, '{"error":"unknown token"}')
        ctl = st.control()
        expires_text = ctl.get("expires_at") or ""
        expires = now() + datetime.timedelta(seconds=int(ctl.get("token_lifetime", self.server.lifetime)))
        if expires_text:
            try:
                expires = datetime.datetime.fromisoformat(expires_text.replace("Z", "+00:00"))
            except ValueError:
                pass
        else:
            expires_text = expires.strftime("%Y-%m-%dT%H:%M:%SZ")
        tok = "tok-" + secrets.token_hex(16)
        with st.lock:
            st.tokens[tok] = (user, expires)
        self.reply(200, json.dumps({"token": tok, "expires_at": expires_text, "user_id": user}))


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client
        # holds up nobody else.
        request.settimeout(30)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        self.RequestHandlerClass(conn, client_address, self)

    def handle_error(self, request, client_address):
        pass


def run_companion(args):
    st = State(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(args.dir, "server.crt"), os.path.join(args.dir, "server.key"))
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.load_verify_locations(os.path.join(args.dir, "ca.crt"))
    srv = TLSServer(("127.0.0.1", args.port), Handler)
    srv.tls = ctx
    srv.state = st
    srv.lifetime = args.token_lifetime
    write_atomic(os.path.join(args.dir, "info.json"), json.dumps({"port": srv.server_address[1]}).encode())
    srv.serve_forever()


def run_foreign(args):
    addr = "0.0.0.0" if args.wildcard else "127.0.0.1"
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((addr, args.port))
    lsock.listen(16)
    ctx = None
    pem = b""
    if args.tls:
        key, cert = make_ca("127.0.0.1")
        pem = cert.public_bytes(serialization.Encoding.PEM)
        write_atomic(os.path.join(args.dir, "own.key"), pem_key(key), 0o600)
        write_atomic(os.path.join(args.dir, "own.crt"), pem)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.dir, "own.crt"), os.path.join(args.dir, "own.key"))
    print("listening %d" % lsock.getsockname()[1], flush=True)

    def serve(conn):
        try:
            conn.settimeout(10)
            if ctx is not None:
                conn = ctx.wrap_socket(conn, server_side=True)
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-pem-file\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(pem), pem))
            else:
                conn.recv(65536)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = lsock.accept()
        print("accepted", flush=True)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token-lifetime", type=int, default=3600)
    p.add_argument("--foreign", action="store_true")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--wildcard", action="store_true")
    args = p.parse_args()
    if args.foreign:
        run_foreign(args)
    else:
        run_companion(args)


if __name__ == "__main__":
    sys.exit(main())
