#!/usr/bin/python3
"""The organisation's cloud as tests see it: one process serving the
management host, the trust provider, the upload host and the invite-code
lookup host over HTTPS, plus a plain-HTTP control API on loopback.

Run with /usr/bin/python3 (standard library and python3-cryptography only).
See README.md beside this file for the control API and the request log.
"""

import argparse
import base64
import copy
import datetime
import hashlib
import hmac
import http.server
import json
import os
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ROLES = ("management", "trust", "upload", "lookup")
CONNECTION_TIMEOUT = 30  # seconds a connection may sit idle or mid-request
MAX_BODY = 64 << 20


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def make_ca(common_name, path_length, usage=False):
    """A self-signed P-256 CA valid for two days from an hour ago; with usage,
    also its key usage (certificate and CRL signing) and key identifier."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(start)
               .not_valid_after(start + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True))
    if usage:
        builder = (builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True).add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    return key, builder.sign(key, hashes.SHA256())


class Cloud:
    """Everything the hosts share; every member is guarded by self.lock."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.secret = secrets.token_bytes(32)  # signs JWTs and upload URLs
        self.hosts = dict(zip(ROLES, (args.management_host, args.trust_host, args.upload_host, args.lookup_host)))
        self.org_id = args.org_id
        self.device_id = args.device_id
        self.invite_codes = {args.invite_code}
        self.rules = []  # newest first: dicts with role, method, path, reply, times
        self.auth_codes = {}  # code -> what the authorize step recorded
        self.inbox = []  # queued messages
        self.interval = 0
        self.inbox_responses = []
        self.issued_certs = {}  # serial -> device id
        self.registrations = []  # what each device-only registration handed out
        self.upload_dir = os.path.join(args.dir, "uploads")
        os.makedirs(self.upload_dir, exist_ok=True)
        self.log_file = open(os.path.join(args.dir, "requests.jsonl"), "a", encoding="utf-8")
        self.org_config_details = copy.deepcopy(ORG_CONFIG_DETAILS)
        self._make_device_ca()
        self._make_url_filter_ca()
        with open(args.ca, encoding="ascii") as f:
            self.server_ca_pem = f.read()

    # --- device CA (issues the device certificates of registration) ---

    def _make_device_ca(self):
        key, cert = make_ca("Cloud Stand-in Device CA", path_length=0)
        self.device_ca_key = key
        self.device_ca = cert
        self.device_ca_pem = cert.public_bytes(serialization.Encoding.PEM).decode()
        self.device_ca_file = os.path.join(self.args.dir, "device-ca.pem")
        with open(self.device_ca_file, "w", encoding="ascii") as f:
            f.write(self.device_ca_pem)

    # --- URL-filtering root CA (handed out by /ca_certs; its key stays in the
    # state directory so that a test can sign a server certificate with it) ---

    def _make_url_filter_ca(self):
        key, cert = make_ca("Cloud Stand-in URL Filtering Root CA", path_length=1, usage=True)
        self.url_filter_ca_pem = cert.public_bytes(serialization.Encoding.PEM).decode()
        self.url_filter_ca_file = os.path.join(self.args.dir, "url-filter-ca.pem")
        self.url_filter_ca_key_file = os.path.join(self.args.dir, "url-filter-ca.key")
        with open(self.url_filter_ca_file, "w", encoding="ascii") as f:
            f.write(self.url_filter_ca_pem)
        fd = os.open(self.url_filter_ca_key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def issue_device_cert(self, csr_pem, device_id):
        csr = x509.load_pem_x509_csr(csr_pem.encode())
        if not csr.is_signature_valid:
            raise ValueError("certificate request signature does not verify")
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
        serial = x509.random_serial_number()
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, device_id)]))
                .issuer_name(self.device_ca.subject).public_key(csr.public_key()).serial_number(serial)
                .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=2))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                .sign(self.device_ca_key, hashes.SHA256()))
        with self.lock:
            self.issued_certs[serial] = device_id
        return cert.public_bytes(serialization.Encoding.PEM).decode()

    # --- tokens ---

    def jwt(self, claims):
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims).encode())
        sig = hmac.new(self.secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{b64url(sig)}"

    def reporting_token(self, device_id, exp=None, **extra):
        exp = int(time.time()) + 3600 if exp is None else int(exp)
        claims = {"sub": device_id, "device_id": device_id, "org_id": self.org_id, "iat": int(time.time()), "exp": exp}
        claims.update(extra)
        return self.jwt(claims)

    def check_token(self, value):
        """Why the raw token is refused, or None when it is valid."""
        if not value:
            return "missing token"
        parts = value.split(".")
        if len(parts) != 3:
            return "malformed token"
        want = hmac.new(self.secret, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
        try:
            good = hmac.compare_digest(b64url_decode(parts[2]), want)
            claims = json.loads(b64url_decode(parts[1]))
        except (ValueError, TypeError):
            return "malformed token"
        if not good:
            return "bad token signature"
        if not isinstance(claims, dict) or not claims.get("device_id"):
            return "token has no device_id"
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
            return "token expired"
        return None

    # --- pre-signed upload URLs ---

    def upload_signature(self, key, expires):
        return hmac.new(self.secret, f"PUT\n{key}\n{expires}".encode(), hashlib.sha256).hexdigest()

    def presigned_url(self, prefix):
        key = f"{prefix}-{uuid.uuid4().hex[:12]}.zip"
        expires = int(time.time()) + 3600
        q = urllib.parse.urlencode({"expires": expires, "signature": self.upload_signature(key, expires)})
        return f"https://{self.hosts['upload']}{self.args.port_suffix}/uploads/{key}?{q}"

    # --- request log ---

    def record(self, entry):
        line = json.dumps(entry, sort_keys=False) + "\n"
        with self.log_lock:
            self.log_file.write(line)
            self.log_file.flush()

    # --- reply overrides ---

    def take_rule(self, role, method, path):
        with self.lock:
            for rule in self.rules:
                if rule["role"] not in ("", role) or rule["method"] not in ("", method):
                    continue
                p = rule["path"]
                if not (p == path or (p.endswith("*") and path.startswith(p[:-1]))):
                    continue
                if rule["times"] > 0:
                    rule["times"] -= 1
                    if rule["times"] == 0:
                        self.rules.remove(rule)
                return copy.deepcopy(rule["reply"])
        return None


def envelope(data, code=0, description=""):
    return {"request_id": str(uuid.uuid4()), "error_code": code, "error_description": description,
            "timestamp": now_iso(), "data": data}


class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None,
                 delay_ms=0, stall_after=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.content_type = content_type
        self.headers = headers or {}
        self.delay_ms = delay_ms
        self.stall_after = stall_after


def error_reply(status, description):
    return Reply(status, envelope(None, status, description))


def default_org_config(cloud, base):
    return {
        "helm_deck_url": base["management"], "trust_provider_url": base["trust"],
        "registration_trust_provider_url": base["trust"], "login_client_id": "standin-login-client",
        "registration_client_id": "standin-registration-client", "org_id": cloud.org_id,
        "org_name": "Stand-in Organisation", "aegiron_uuid": "00000000-0000-4000-8000-00000000a001",
        "renewal_client_id": "standin-renewal-client", "external_client_id": "standin-external-client",
        "helm_deck_v2_url": base["management"], "helm_deck_experimental_url": base["management"],
        "is_test_drive": False, "user_info_url": base["trust"] + "/userinfo",
        "invite_code": next(iter(sorted(cloud.invite_codes))), "user_email": "user@standin.test",
    }


ORG_CONFIG_DETAILS = {
    "dns_filter_config": {"is_dnsfilter_enabled": False, "external_device_id": "ext-device-1", "nameservers": []},
    "app_sync_config": {"is_real_time_notification_enabled": False, "aws_app_sync_graphql_url": "",
                        "aws_app_sync_websocket_url": "", "aws_app_sync_auth_type": "", "aws_app_sync_api_id": ""},
    "is_appdiscovery_enabled": False,
    "trusted_networks_config": {"mac_addresses": [], "ssids": [], "disable_service_tunnel": False,
                                "disable_itp": False},
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = CONNECTION_TIMEOUT
    disable_nagle_algorithm = True  # the head and the body go out in separate writes
    server_version = "cloud-standin"
    sys_version = ""

    def log_message(self, fmt, *args):  # the request log replaces the access log
        pass

    def setup(self):
        try:
            if isinstance(self.request, ssl.SSLSocket):
                self.request.settimeout(CONNECTION_TIMEOUT)
                self.request.do_handshake()
        except (OSError, ssl.SSLError) as e:
            if isinstance(e, (ssl.SSLEOFError, ConnectionError, socket.timeout, TimeoutError)):
                raise  # a probe or a client that went away: no request to record
            self.server.cloud.record({"time": now_iso(), "host": self.server.role, "event": "tls_failure",
                                      "error": str(e)})
            raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, TimeoutError):
            self.close_connection = True

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
                if len(out) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        cloud = self.server.cloud
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        try:
            body = self.read_body()
        except ValueError as e:
            self.send_reply(error_reply(400, str(e)))
            self.close_connection = True
            return
        subject = ""
        if isinstance(self.connection, ssl.SSLSocket):
            peer = self.connection.getpeercert()
            if peer:
                subject = ",".join(f"{k}={v}" for rdn in peer.get("subject", ()) for k, v in rdn)
        entry = {"time": now_iso(), "host": self.server.role, "host_header": self.headers.get("Host", ""),
                 "method": self.command, "path": path, "query": query,
                 "headers": {k: v for k, v in self.headers.items()}, "body_size": len(body),
                 "client_cert_subject": subject}
        if self.server.role != "upload":
            try:
                entry["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                entry["body_base64"] = base64.b64encode(body).decode()
        self.req_body = body
        self.query = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.client_subject = subject
        override = cloud.take_rule(self.server.role, self.command, path)
        if override is not None:
            reply = Reply(override.get("status", 200), override.get("body", "").encode(),
                          override.get("content_type", "application/json"), override.get("headers"),
                          override.get("delay_ms", 0), override.get("stall_after"))
            entry["override"] = True
        else:
            try:
                reply = ROUTES[self.server.role](self, cloud, path)
            except Exception as e:  # a fault of the stand-in itself shows in the log and as a 500
                reply = error_reply(500, f"stand-in error: {e!r}")
        entry["status"] = reply.status
        cloud.record(entry)
        self.send_reply(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = dispatch

    def send_reply(self, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000)
        self.send_response(reply.status)
        if reply.status != 204:
            self.send_header("Content-Type", reply.content_type)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.stall_after is not None:
            self.wfile.write(reply.body[:reply.stall_after])
            self.wfile.flush()
            # Hold the connection open without a further byte until the client
            # gives up (or the idle limit ends it).
            self.connection.settimeout(CONNECTION_TIMEOUT)
            try:
                while self.connection.recv(1):
                    pass
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
            return
        self.wfile.write(reply.body)

    # --- helpers for routes ---

    def json_body(self):
        try:
            v = json.loads(self.req_body or b"null")
        except ValueError:
            return None
        return v

    def first(self, key):
        return self.query.get(key, [""])[0]


def base_urls(cloud):
    return {r: f"https://{h}{cloud.args.port_suffix}" for r, h in cloud.hosts.items()}


# --- management host ---

def token_guard(h, cloud):
    why = cloud.check_token(h.headers.get("Authorization", ""))
    return error_reply(401, why) if why else None


def management(h, cloud, path):
    m = h.command
    if path == "/config" and m == "GET":
        if h.first("org_id") != cloud.org_id:
            return error_reply(404, "organisation not found")
        return Reply(200, default_org_config(cloud, base_urls(cloud)))
    if path == "/ca_certs" and m == "GET":
        if h.first("org_id") != cloud.org_id:
            return error_reply(404, "organisation not found")
        return Reply(200, {"root_ca_certs": [cloud.server_ca_pem], "intermediate_ca_certs": [],
                           "dnsfilter_ca_cert": cloud.device_ca_pem, "url_filtering_root_ca_cert": cloud.url_filter_ca_pem,
                           "url_filtering_intermediate_ca_cert": ""})
    if path == "/api/experimental/v2/cert_request/device_only_registration" and m == "POST":
        return device_only_registration(h, cloud)
    if not path.startswith("/api/"):
        return error_reply(404, "no such endpoint")
    route = API_ROUTES.get((m, path))
    if route is None and m == "GET" and path.startswith("/api/v2/enduser_facing/diagnostic_script/"):
        route = get_script
    if route is None:
        return error_reply(404, "no such endpoint")
    guard = token_guard(h, cloud)
    return guard or route(h, cloud)


def device_only_registration(h, cloud):
    req = h.json_body()
    if not isinstance(req, dict) or req.get("cert_operation") != "issue" or not isinstance(req.get("csr"), str):
        return error_reply(400, "want cert_operation \"issue\" and a csr")
    details = req.get("extra_details")
    if not isinstance(details, dict) or details.get("org_id") != cloud.org_id:
        return error_reply(400, "extra_details.org_id does not name this organisation")
    try:
        cert = cloud.issue_device_cert(req["csr"], cloud.device_id)
    except ValueError as e:
        return error_reply(400, f"bad csr: {e}")
    password = secrets.token_urlsafe(12)
    with cloud.lock:
        cloud.registrations.append({"device_id": cloud.device_id, "client_cert_password": password})
    return Reply(200, envelope({"root_ca_certs": [cloud.device_ca_pem], "intermediate_ca_certs": [],
                                "client_cert": cert, "client_cert_password": password}))


def ok(data=None):
    return lambda h, cloud: Reply(200, envelope(data))


def get_inbox(h, cloud):
    with cloud.lock:
        data = {"next_polling_interval_seconds": cloud.interval, "messages": copy.deepcopy(cloud.inbox)}
    return Reply(200, envelope(data))


def post_inbox_response(h, cloud):
    answer = h.json_body()
    if not isinstance(answer, dict) or not isinstance(answer.get("message_id"), str):
        return error_reply(400, "want message_id")
    with cloud.lock:
        cloud.inbox_responses.append(answer)
        cloud.inbox = [msg for msg in cloud.inbox if msg["message_id"] != answer["message_id"]]
    return Reply(200, envelope(None))


def get_script(h, cloud):
    return Reply(200, envelope({"url_to_upload": cloud.presigned_url("diagnostic"),
                                "script": "# nothing to run\n"}))


def post_logs(h, cloud):
    return Reply(200, envelope({"url_to_upload": cloud.presigned_url("logs")}))


def itp_switch(h, cloud):
    body = h.json_body()
    if not isinstance(body, dict) or not isinstance(body.get("is_enabled"), bool):
        return error_reply(400, "want is_enabled")
    return Reply(200, envelope(None))


def get_org_config_details(h, cloud):
    with cloud.lock:
        data = copy.deepcopy(cloud.org_config_details)
    return Reply(200, envelope(data))


def json_body_required(h, cloud):
    if not isinstance(h.json_body(), dict):
        return error_reply(400, "want a JSON object")
    return Reply(200, envelope(None))


API_ROUTES = {
    ("POST", "/api/v1/enduser_facing/device_features"): json_body_required,
    ("GET", "/api/v2/enduser_facing/integration/device_identity_command"): ok([]),
    ("GET", "/api/v2/enduser_facing/granular_trust/extended_factor"): ok({"file_check": [], "plist": [],
                                                                          "registry_key": []}),
    ("GET", "/api/v1/fidexa_config/device/org_preferred_apps"): lambda h, c: Reply(200, []),
    ("PUT", "/api/v1/enduser_facing/app_version"): json_body_required,
    ("GET", "/api/v2/enduser_facing/inbox"): get_inbox,
    ("POST", "/api/v2/enduser_facing/inbox/response"): post_inbox_response,
    ("POST", "/api/v2/enduser_facing/dnsfilter/device_register"): ok({
        "is_dnsfilter_enabled": False, "external_device_id": "ext-device-1", "nameservers": [],
        "is_url_filtering_enabled": False, "pac": "", "url_filtering_root_ca_cert": "",
        "url_filtering_intermediate_ca_cert": "", "local_listen_address": "", "fwd_agent_address": ""}),
    ("GET", "/api/v2/enduser_facing/vantors"): ok({"vantor_address": [], "count": 0}),
    ("GET", "/api/v2/enduser_facing/url_filtering/exclude_domains"): ok({"global_exclude_domains": [],
                                                                         "org_exclude_domains": []}),
    ("POST", "/api/v2/enduser_facing/itp_switch"): itp_switch,
    ("POST", "/api/v2/enduser_facing/logs"): post_logs,
    ("GET", "/api/v2/enduser_facing/config"): get_org_config_details,
    ("GET", "/api/v1/enduser_facing/services"): lambda h, c: Reply(200, []),
}


# --- trust provider ---

AUTHORIZE_PATH = "/oauth2/authorize"
TOKEN_PATH = "/oauth2/token"


def trust(h, cloud, path):
    if path == AUTHORIZE_PATH and h.command == "GET":
        return authorize(h, cloud)
    if path == TOKEN_PATH and h.command == "POST":
        return token(h, cloud)
    if path == "/v2/cert_token_response" and h.command == "GET":
        return cert_token(h, cloud)
    return error_reply(404, "no such endpoint")


def oauth_error(status, error, description):
    return Reply(status, {"error": error, "error_description": description})


def authorize(h, cloud):
    q = h.first
    redirect = q("redirect_uri")
    target = urllib.parse.urlsplit(redirect)
    if target.scheme not in ("http", "https") or not target.netloc:
        return oauth_error(400, "invalid_request", "redirect_uri must be an absolute http(s) URL")
    if not q("client_id") or q("response_type") != "code":
        return oauth_error(400, "invalid_request", "want client_id and response_type=code")
    if q("code_challenge_method") != "S256" or len(q("code_challenge")) < 43:
        return oauth_error(400, "invalid_request", "want an S256 code_challenge")
    code = secrets.token_urlsafe(24)
    with cloud.lock:
        cloud.auth_codes[code] = {"client_id": q("client_id"), "redirect_uri": redirect,
                                  "challenge": q("code_challenge"), "vek_login": q("vek_login"),
                                  "expires": time.time() + 600}
    query = urllib.parse.urlencode({"code": code, "state": q("state")})
    sep = "&" if target.query else "?"
    return Reply(302, b"", "text/plain", {"Location": redirect + sep + query})


def token(h, cloud):
    if not h.headers.get("Content-Type", "").lower().startswith("application/x-www-form-urlencoded"):
        return oauth_error(400, "invalid_request", "want a form body")
    form = urllib.parse.parse_qs(h.req_body.decode("utf-8", "replace"), keep_blank_values=True)
    f = lambda k: form.get(k, [""])[0]
    if f("grant_type") != "authorization_code":
        return oauth_error(400, "unsupported_grant_type", "only authorization_code")
    with cloud.lock:
        grant = cloud.auth_codes.get(f("code"))
    if grant is None or grant["expires"] < time.time():
        return oauth_error(400, "invalid_grant", "unknown or expired code")
    if f("client_id") != grant["client_id"]:
        return oauth_error(400, "invalid_client", "client_id differs from the authorize request")
    if f("redirect_uri") != grant["redirect_uri"]:
        return oauth_error(400, "invalid_grant", "redirect_uri differs from the authorize request")
    challenge = b64url(hashlib.sha256(f("code_verifier").encode()).digest())
    if not f("code_verifier") or not hmac.compare_digest(challenge, grant["challenge"]):
        return oauth_error(400, "invalid_grant", "code_verifier does not match the code_challenge")
    if grant["vek_login"] and f("vek_code") != grant["vek_login"]:
        return oauth_error(400, "invalid_grant", "vek_code differs from the external code of the login")
    with cloud.lock:
        if cloud.auth_codes.pop(f("code"), None) is None:  # a code is redeemed once
            return oauth_error(400, "invalid_grant", "code already redeemed")
    access = cloud.reporting_token(cloud.device_id, client_id=grant["client_id"])
    ident = cloud.reporting_token(cloud.device_id, aud=grant["client_id"], email="user@standin.test")
    return Reply(200, {"access_token": access, "expires_in": 3600, "id_token": ident, "token_type": "Bearer"},
                 headers={"Cache-Control": "no-store"})


def cert_token(h, cloud):
    peer = h.connection.getpeercert() if isinstance(h.connection, ssl.SSLSocket) else None
    if not peer:
        return error_reply(401, "a client certificate is required")
    serial = int(peer.get("serialNumber", "0"), 16)
    with cloud.lock:
        device_id = cloud.issued_certs.get(serial)
    if device_id is None:
        return error_reply(403, "client certificate was not issued by registration")
    return Reply(200, envelope({"token": cloud.reporting_token(device_id)}))


# --- upload host ---

def upload(h, cloud, path):
    if h.command != "PUT" or not path.startswith("/uploads/"):
        return Reply(405 if path.startswith("/uploads/") else 404, b"", "text/plain")
    key = path[len("/uploads/"):]
    if not key or "/" in key or key.startswith("."):
        return Reply(404, b"", "text/plain")
    expires = h.first("expires")
    want = cloud.upload_signature(key, expires)
    if not hmac.compare_digest(h.first("signature"), want):
        return Reply(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml")
    if not expires.isdigit() or int(expires) < time.time():
        return Reply(403, b"<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
                     "application/xml")
    tmp = os.path.join(cloud.upload_dir, "." + key + ".part")
    with open(tmp, "wb") as f:
        f.write(h.req_body)
    os.replace(tmp, os.path.join(cloud.upload_dir, key))
    return Reply(200, b"", "text/plain", {"ETag": '"' + hashlib.md5(h.req_body).hexdigest() + '"'})


# --- invite-code lookup host ---

def lookup(h, cloud, path):
    if path != "/api/v1/config_url" or h.command != "GET":
        return error_reply(404, "no such endpoint")
    with cloud.lock:
        known = h.first("invite_code") in cloud.invite_codes
    if not known:
        return error_reply(404, "unknown invite code")
    return Reply(200, {"helm_deck_url": base_urls(cloud)["management"], "org_id": cloud.org_id})


ROUTES = {"management": management, "trust": trust, "upload": upload, "lookup": lookup}


# --- control API (plain HTTP on loopback) ---

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = CONNECTION_TIMEOUT
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self):
        cloud = self.server.cloud
        length = int(self.headers.get("Content-Length") or 0)
        try:
            req = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.answer(400, {"error": "body is not JSON"})
        try:
            status, value = self.route(cloud, urllib.parse.urlsplit(self.path).path, req)
        except (KeyError, TypeError, ValueError) as e:
            status, value = 400, {"error": repr(e)}
        self.answer(status, value)

    do_GET = do_POST = do_DELETE = dispatch

    def route(self, cloud, path, req):
        m = self.command
        if path == "/health":
            return 200, {"hosts": cloud.hosts, "device_ca": cloud.device_ca_file,
                         "url_filter_ca": cloud.url_filter_ca_file, "url_filter_ca_key": cloud.url_filter_ca_key_file}
        if path == "/registrations" and m == "GET":
            with cloud.lock:
                return 200, {"registrations": copy.deepcopy(cloud.registrations)}
        if path == "/org_config" and m == "POST":
            details = req["details"]
            if not isinstance(details, dict):
                raise ValueError("details must be an object")
            with cloud.lock:
                cloud.org_config_details = details
            return 200, {}
        if path == "/reply" and m == "POST":
            role = req.get("host", "")
            if role not in ("",) + ROLES:
                raise ValueError(f"unknown host {role}")
            reply = {"status": int(req.get("status", 200)), "body": req.get("body", ""),
                     "content_type": req.get("content_type", "application/json"),
                     "headers": dict(req.get("headers") or {}), "delay_ms": int(req.get("delay_ms", 0)),
                     "stall_after": req.get("stall_after")}
            if reply["stall_after"] is not None:
                reply["stall_after"] = int(reply["stall_after"])
            rule = {"role": role, "method": req.get("method", "").upper(), "path": req["path"],
                    "times": int(req.get("times", 0)), "reply": reply}
            with cloud.lock:
                cloud.rules.insert(0, rule)
            return 200, {}
        if path == "/reply" and m == "DELETE":
            with cloud.lock:
                cloud.rules.clear()
            return 200, {}
        if path == "/inbox/messages" and m == "POST":
            msg = {"message_id": req.get("message_id") or str(uuid.uuid4()), "message_type": req["message_type"],
                   "payload": req.get("payload")}
            if msg["message_type"] == "device_diagnostic" and msg["payload"] is None:
                msg["payload"] = {"diagnostics_script_endpoint":
                                  "/v2/enduser_facing/diagnostic_script/" + msg["message_id"]}
            with cloud.lock:
                cloud.inbox.append(msg)
            return 200, msg
        if path == "/inbox/interval" and m == "POST":
            with cloud.lock:
                cloud.interval = int(req["seconds"])
            return 200, {}
        if path == "/inbox" and m == "GET":
            with cloud.lock:
                return 200, {"messages": cloud.inbox, "responses": cloud.inbox_responses,
                             "next_polling_interval_seconds": cloud.interval}
        if path == "/token" and m == "POST":
            exp = req.get("exp")
            return 200, {"token": cloud.reporting_token(req.get("device_id", cloud.device_id), exp)}
        if path == "/invite_codes" and m == "POST":
            with cloud.lock:
                cloud.invite_codes.add(req["invite_code"])
            return 200, {}
        if path == "/upload_url" and m == "POST":
            return 200, {"url_to_upload": cloud.presigned_url(req.get("prefix", "upload"))}
        return 404, {"error": "no such control endpoint"}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, handler, cloud, role, context=None):
        self.cloud, self.role, self.context = cloud, role, context
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is not None:
            # The handshake runs on the connection's own thread (Handler.setup),
            # so a client that never speaks cannot hold up accept.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request is no fault of the server


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--dir", required=True, help="state directory: requests.jsonl, uploads/, device-ca.pem")
    p.add_argument("--cert", required=True, help="server certificate (PEM) with every host name as SAN")
    p.add_argument("--key", required=True, help="its private key")
    p.add_argument("--ca", required=True, help="the CA that issued --cert, handed out by /ca_certs")
    for role, default in zip(ROLES, ("127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14")):
        p.add_argument(f"--{role}-host", required=True)
        p.add_argument(f"--{role}-address", default=default)
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--control-port", type=int, default=0, help="0: any free port")
    p.add_argument("--org-id", default="org-standin-1")
    p.add_argument("--device-id", default="device-standin-1")
    p.add_argument("--invite-code", default="STANDIN-INVITE")
    args = p.parse_args()
    args.port_suffix = "" if args.port == 443 else f":{args.port}"

    cloud = Cloud(args)
    servers = []
    for role in ROLES:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        if role == "trust":
            # Mutual TLS for the certificate-token endpoint: a certificate is
            # optional at the handshake, but one that does not chain to the
            # device CA ends it.
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(cloud.device_ca_file)
        servers.append(Server((getattr(args, f"{role}_address"), args.port), Handler, cloud, role, ctx))
    control = Server(("127.0.0.1", args.control_port), ControlHandler, cloud, "control")
    servers.append(control)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    ready = os.path.join(args.dir, "ready.json")
    with open(ready + ".tmp", "w", encoding="ascii") as f:
        json.dump({"control_port": control.server_address[1], "pid": os.getpid()}, f)
    os.replace(ready + ".tmp", ready)
    print(f"cloud stand-in ready, control port {control.server_address[1]}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
