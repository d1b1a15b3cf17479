"""Test certificates for the management server, made with the openssl command line.

make_test_certs(folder, address="localhost") writes a fresh set into `folder` (a temp folder of
the test run; keys are never kept in the repository) and returns a dict of paths:

  ca            CA certificate the agent is told to trust (PEM)
  other_ca      an unrelated CA
  good          (cert, key) for `address`, issued by ca: a DNS name as a DNS name, an IPv4 or
                IPv6 literal as an IP address (with DNS:localhost beside it, as servers often have)
  other         (cert, key) for "localhost", issued by other_ca
  expired       (cert, key) for "localhost", issued by ca, validity 2020-2021
  wrong_host    (cert, key) for "wronghost.invalid", issued by ca
  ip            (cert, key) for DNS:localhost and IP:127.0.0.1
  ip_as_dns     (cert, key) whose only name is DNS:127.0.0.1 (common name 127.0.0.1 too)
  other_ip      (cert, key) for DNS:localhost and IP:127.0.0.2
  ipv6          (cert, key) for DNS:localhost and IP:::1
"""
import ipaddress
import os
import subprocess

_CA_CONFIG = """\
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[ policy_any ]
commonName = supplied
"""

_LEAF_EXT = """\
[ leaf ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {san}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(folder, name, cn):
    key = os.path.join(folder, name + ".key")
    cert = os.path.join(folder, name + ".pem")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "3650",
         "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext", "subjectKeyIdentifier=hash")
    work = os.path.join(folder, name + ".db")
    os.makedirs(os.path.join(work, "issued"), exist_ok=True)
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("1000\n")
    config = os.path.join(work, "ca.cnf")
    with open(config, "w") as f:
        f.write(_CA_CONFIG.format(dir=work))
    return {"cert": cert, "key": key, "config": config}


def san_for(address):
    """subjectAltName text that names `address` the way a server certificate does."""
    try:
        ipaddress.ip_address(address)
    except ValueError:
        return "DNS:" + address
    return "DNS:localhost, IP:" + address


def _issue(folder, ca, name, host, start=None, end=None, days=825, san=None):
    key = os.path.join(folder, name + ".key")
    csr = os.path.join(folder, name + ".csr")
    cert = os.path.join(folder, name + ".pem")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write(_LEAF_EXT.format(san=san or ("DNS:" + host)))
    _run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", str(days)]
    _run("ca", "-batch", "-notext", "-config", ca["config"], "-cert", ca["cert"], "-keyfile", ca["key"],
         "-in", csr, "-out", cert, "-extfile", ext, "-extensions", "leaf", *dates)
    return (cert, key)


def make_test_certs(folder, address="localhost"):
    os.makedirs(folder, exist_ok=True)
    ca = _make_ca(folder, "ca", "KZ Test Root CA")
    other_ca = _make_ca(folder, "other_ca", "KZ Unrelated CA")
    return {
        "ca": ca["cert"],
        "other_ca": other_ca["cert"],
        "good": _issue(folder, ca, "good", address, san=san_for(address)),
        "other": _issue(folder, other_ca, "other", "localhost"),
        "expired": _issue(folder, ca, "expired", "localhost", "20200101000000Z", "20210101000000Z"),
        "wrong_host": _issue(folder, ca, "wrong_host", "wronghost.invalid"),
        "ip": _issue(folder, ca, "ip", "localhost", san=san_for("127.0.0.1")),
        "ip_as_dns": _issue(folder, ca, "ip_as_dns", "127.0.0.1", san="DNS:127.0.0.1"),
        "other_ip": _issue(folder, ca, "other_ip", "localhost", san=san_for("127.0.0.2")),
        "ipv6": _issue(folder, ca, "ipv6", "localhost", san=san_for("::1")),
    }


if __name__ == "__main__":
    import json
    import sys

    if len(sys.argv) not in (2, 3):
        sys.exit("usage: certs.py <folder> [server address]")
    print(json.dumps(make_test_certs(*sys.argv[1:]), indent=2))
