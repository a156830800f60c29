"""A throw-away PKI made with the openssl command line.

make_pki(directory) builds a test CA and the server certificates the TLS tests
need: one that validates for localhost/127.0.0.1/::1, a self-signed one, one for
another host name, an expired one, and a second CA that signed nothing we serve.
Keys are EC P-256: as good as RSA for the checks and much faster to make.
"""

import subprocess
from dataclasses import dataclass
from pathlib import Path

LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"

# A minimal `openssl ca` setup: the only way OpenSSL 3.0's tools can set a
# validity period that lies wholly in the past.
_CA_CONF = """\
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/issued
certificate = {cert}
private_key = {key}
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none

[any_policy]
commonName = supplied

[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""


@dataclass(frozen=True)
class CertPair:
    cert: Path
    key: Path


@dataclass(frozen=True)
class Pki:
    directory: Path
    ca_cert: Path
    ca_key: Path
    valid: CertPair
    self_signed: CertPair
    wrong_host: CertPair
    expired: CertPair
    other_ca_cert: Path
    other_ca_key: Path


def openssl(*args, cwd=None):
    """Run the openssl command; raises with its output when it fails."""
    done = subprocess.run(["openssl", *map(str, args)], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed (%d):\n%s%s" %
                           (" ".join(map(str, args)), done.returncode, done.stdout, done.stderr))
    return done.stdout


def _key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", path)
    return path


def _ca(directory, name, cn):
    key = _key(directory / (name + ".key"))
    cert = directory / (name + ".pem")
    openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=" + cn, "-days", "3650",
            "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", cert)
    return cert, key


def _issue(directory, ca_cert, ca_key, name, san, dates, serial):
    """A server certificate for san signed by the CA; dates is (start, end) in ASN.1 time."""
    work = directory / ("ca-" + name)
    (work / "issued").mkdir(parents=True)
    (work / "index.txt").write_text("")
    (work / "serial").write_text("%02X\n" % serial)
    conf = work / "ca.cnf"
    conf.write_text(_CA_CONF.format(dir=work, cert=ca_cert, key=ca_key, san=san))
    key = _key(directory / (name + ".key"))
    csr = work / "req.csr"
    openssl("req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr)
    cert = directory / (name + ".pem")
    openssl("ca", "-batch", "-notext", "-config", conf, "-extensions", "server_ext",
            "-startdate", dates[0], "-enddate", dates[1], "-in", csr, "-out", cert)
    return CertPair(cert, key)


def _self_signed(directory, name):
    key = _key(directory / (name + ".key"))
    cert = directory / (name + ".pem")
    openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=localhost", "-days", "3650",
            "-sha256", "-addext", "subjectAltName=" + LOCAL_NAMES, "-out", cert)
    return CertPair(cert, key)


# Server certificates end before the CAs do (ten years from the day they are made).
CURRENT = ("20200101000000Z", "20351231235959Z")
PAST = ("20100101000000Z", "20110101000000Z")


def make_pki(directory):
    """Make every certificate in directory (created if missing) and return the Pki."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = _ca(directory, "ca", "Test CA")
    other_cert, other_key = _ca(directory, "other-ca", "Other Test CA")
    return Pki(
        directory=directory,
        ca_cert=ca_cert,
        ca_key=ca_key,
        valid=_issue(directory, ca_cert, ca_key, "localhost", LOCAL_NAMES, CURRENT, 1),
        self_signed=_self_signed(directory, "self-signed"),
        wrong_host=_issue(directory, ca_cert, ca_key, "wrong.example", "DNS:wrong.example",
                          CURRENT, 2),
        expired=_issue(directory, ca_cert, ca_key, "expired", LOCAL_NAMES, PAST, 3),
        other_ca_cert=other_cert,
        other_ca_key=other_key,
    )
