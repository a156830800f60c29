"""The test PKI verifies exactly as the TLS tests expect, checked by openssl itself."""

import subprocess

import pytest


def verify(ca, cert, *check):
    done = subprocess.run(["openssl", "verify", "-CAfile", str(ca), *check, str(cert)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


CASES = [
    # (certificate, trusted CA, name check, expected error text or None for OK)
    ("valid", "ca_cert", ("-verify_hostname", "localhost"), None),
    ("valid", "ca_cert", ("-verify_ip", "127.0.0.1"), None),
    ("valid", "ca_cert", ("-verify_ip", "::1"), None),
    ("valid", "other_ca_cert", ("-verify_hostname", "localhost"), "unable to get local issuer"),
    ("self_signed", "ca_cert", ("-verify_hostname", "localhost"), "self-signed"),
    ("wrong_host", "ca_cert", ("-verify_hostname", "localhost"), "hostname mismatch"),
    ("wrong_host", "ca_cert", ("-verify_hostname", "wrong.example"), None),
    ("expired", "ca_cert", ("-verify_hostname", "localhost"), "has expired"),
]


@pytest.mark.parametrize("name,ca,check,error", CASES)
def test_certificate_verifies_as_intended(pki, name, ca, check, error):
    status, output = verify(getattr(pki, ca), getattr(pki, name).cert, *check)
    if error is None:
        assert status == 0, output
    else:
        assert status != 0 and error in output, output


def test_self_signed_names_the_local_host(pki):
    text = subprocess.run(["openssl", "x509", "-in", str(pki.self_signed.cert), "-noout",
                           "-ext", "subjectAltName"], capture_output=True, text=True).stdout
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text
    status, output = verify(pki.self_signed.cert, pki.self_signed.cert,
                            "-verify_hostname", "localhost")
    assert status == 0, output


def test_keys_match_their_certificates(pki):
    def public(args):
        return subprocess.run(["openssl", *args], capture_output=True, text=True).stdout

    for pair in (pki.valid, pki.self_signed, pki.wrong_host, pki.expired):
        from_cert = public(["x509", "-in", str(pair.cert), "-noout", "-pubkey"])
        from_key = public(["pkey", "-in", str(pair.key), "-pubout"])
        assert from_cert and from_cert == from_key, pair
