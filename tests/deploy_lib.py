"""The files of deploy/ made usable in a scratch directory: the systemd unit with its install
paths moved, the nginx site with a throwaway certificate and an nginx.conf of its own around it.

Also: the headers every answer of the site must carry, as one check the tests share.

Only the Python standard library and the openssl, nginx and systemd-analyze programs are used.
"""

import os
import socket
import subprocess

UNIT = os.path.join("deploy", "systemd", "zovazuvado-web.service")
PROBE = os.path.join("deploy", "systemd", "zovazuvado-probe")
POOLER_DROP_IN = os.path.join("deploy", "pgbouncer", "pgbouncer.service.d", "zovazuvado.conf")
POOLER_CONF = os.path.join("deploy", "pgbouncer", "pgbouncer.ini")
HAPROXY_CONF = os.path.join("deploy", "pgbouncer", "haproxy-replicas.cfg")
HAPROXY_DEFAULT = os.path.join("deploy", "pgbouncer", "haproxy.default")
SITE = os.path.join("deploy", "nginx", "zovazuvado.conf")

# Where the shipped files expect what an operator installs.
INSTALL_DIR = "/opt/zovazuvado"
CERT_PATH = "/etc/ssl/zovazuvado/fullchain.pem"
KEY_PATH = "/etc/ssl/zovazuvado/privkey.pem"


def read_source(source_dir, rel):
    with open(os.path.join(source_dir, rel), encoding="utf-8") as f:
        return f.read()


def substitute(text, replacements):
    """Replaces each key of `replacements` by its value; every key must occur in the text,
    so that a renamed path in the shipped file cannot go unnoticed."""
    for old, new in replacements.items():
        if old not in text:
            raise AssertionError(f"{old!r} no longer occurs in the shipped file")
        text = text.replace(old, new)
    return text


def unit_settings(text):
    """A unit file's "Key=value" lines as {key: [values]}."""
    settings = {}
    for line in text.splitlines():
        key, sep, value = line.strip().partition("=")
        if sep and not key.startswith(("#", ";")):
            settings.setdefault(key, []).append(value)
    return settings


def ini_settings(text):
    """pgbouncer.ini's "key = value" lines as {key: value}."""
    settings = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and not line.startswith((";", "#", "[")):
            settings[key.strip()] = value.strip()
    return settings


def run(cmd, timeout=60, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def self_signed_cert(directory, name="www.example.org"):
    """A key and a certificate for `name` valid for two days; returns their paths."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    out = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
               "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
               "-keyout", key, "-out", cert])
    if out.returncode != 0:
        raise AssertionError(f"openssl could not make a certificate: {out.stderr.strip()}")
    return cert, key


def nginx_config(directory, site_text):
    """Writes the site and an nginx.conf that includes it, with its pid file, logs and
    temporary files in `directory`; returns the nginx.conf path."""
    site = os.path.join(directory, "site.conf")
    with open(site, "w", encoding="utf-8") as f:
        f.write(site_text)
    temp = os.path.join(directory, "temp")
    os.makedirs(temp, exist_ok=True)
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"""pid {directory}/nginx.pid;
error_log {directory}/error.log warn;
worker_processes 1;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {site};
}}
""")
    return conf


def nginx_command(conf, *args):
    """nginx with `conf`, its prefix and its start-up errors beside it."""
    directory = os.path.dirname(conf)
    return ["nginx", "-c", conf, "-p", directory, "-e", os.path.join(directory, "error.log"), *args]


# The name the shipped site's server_name lines carry, which a test's certificate names too.
SITE_NAME = "www.example.org"

# Referrer policies that send nothing of a page's address to other sites over plain HTTP.
STRICT_REFERRER_POLICIES = {"no-referrer", "same-origin", "strict-origin", "strict-origin-when-cross-origin"}


def ipv6_available():
    try:
        socket.socket(socket.AF_INET6, socket.SOCK_STREAM).close()
        return True
    except OSError:
        return False


def site_for_test(source_dir, cert, key):
    """The shipped site with a throwaway certificate; its IPv6 listen lines are dropped on a
    machine without IPv6, where nginx could not bind them."""
    site = substitute(read_source(source_dir, SITE), {CERT_PATH: cert, KEY_PATH: key})
    if not ipv6_available():
        site = "".join(line for line in site.splitlines(True) if "listen [::]" not in line)
    return site


def policy_directives(value):
    """A Content-Security-Policy value as {directive: [sources]}."""
    directives = {}
    for part in value.split(";"):
        words = part.split()
        if words:
            directives.setdefault(words[0].lower(), words[1:])
    return directives


def security_header_problems(headers, tls=True):
    """What is amiss with the security headers of one answer, given as (name, value) pairs:
    each of them exactly once; nosniff; a strict referrer policy; HSTS over TLS; a policy
    under which nothing runs script, loads a plugin, frames the page or moves its base or
    its forms elsewhere; and a Server field without a version. Empty when all is well."""
    values = {}
    for name, value in headers:
        values.setdefault(name.lower(), []).append(value)
    problems = []
    wanted = ["x-content-type-options", "content-security-policy", "referrer-policy"]
    if tls:
        wanted.append("strict-transport-security")
    for name in wanted:
        if len(values.get(name, [])) != 1:
            problems.append(f"{name}: {values.get(name, [])}")
    if values.get("x-content-type-options", [""])[0] != "nosniff":
        problems.append("x-content-type-options is not nosniff")
    if values.get("referrer-policy", [""])[0] not in STRICT_REFERRER_POLICIES:
        problems.append(f"referrer-policy {values.get('referrer-policy')}")
    if tls and not values.get("strict-transport-security", [""])[0].startswith("max-age="):
        problems.append("strict-transport-security has no max-age")
    policy = policy_directives(values.get("content-security-policy", [""])[0])
    for directive, allowed in (("default-src", ["'none'"]), ("object-src", ["'none'"]),
                               ("script-src", ["'none'"]), ("base-uri", ["'none'", "'self'"]),
                               ("form-action", ["'none'", "'self'"]),
                               ("frame-ancestors", ["'none'", "'self'"])):
        sources = policy.get(directive, policy.get("default-src") if directive == "script-src" else None)
        if sources is None or len(sources) != 1 or sources[0] not in allowed:
            problems.append(f"content-security-policy {directive} {sources}")
    loose = [s for sources in policy.values() for s in sources
             if s in ("*", "'unsafe-inline'", "'unsafe-eval'", "'unsafe-hashes'", "http:")]
    if loose:
        problems.append(f"content-security-policy allows {loose}")
    if values.get("server", ["nginx"]) != ["nginx"]:
        problems.append(f"server {values.get('server')}")
    return problems
