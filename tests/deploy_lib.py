"""The files of deploy/ made usable in a scratch directory: the systemd unit with its install
paths moved, the nginx site with a throwaway certificate and an nginx.conf of its own around it.

Only the Python standard library and the openssl, nginx and systemd-analyze programs are used.
"""

import os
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
