"""Test certificates made with the openssl command: a test CA, and server
certificates for localhost (valid, expired, for another name, self-signed)."""
import os
import subprocess

CA_SUBJECT = "/CN=pelmoradin test CA"


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make(folder):
    """Creates the certificates in `folder` once; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    done = os.path.join(folder, "done")
    paths = {name: os.path.join(folder, name) for name in
             ("ca.pem", "ca.der", "localhost.pem", "expired.pem", "othername.pem",
              "selfsigned.pem")}
    if os.path.exists(done):
        return paths
    _write(os.path.join(folder, "ca.ext"),
           "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
         "-days", "3650", "-subj", CA_SUBJECT,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _run("x509", "-in", "ca.crt", "-outform", "DER", "-out", "ca.der", cwd=folder)
    # `openssl ca` can set explicit validity dates, which an expired
    # certificate needs.
    _write(os.path.join(folder, "ca.cnf"), """
[ca]
default_ca = test
[test]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
""")
    _write(os.path.join(folder, "index.txt"), "")
    _write(os.path.join(folder, "serial"), "1000\n")

    def server(name, dns, start=None, end=None):
        _run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
             name + ".csr", "-subj", "/CN=" + dns, "-addext", "subjectAltName=DNS:" + dns,
             "-addext", "extendedKeyUsage=serverAuth", cwd=folder)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "825"]
        _run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
             "-in", name + ".csr", "-out", name + ".crt", "-notext", *dates, cwd=folder)
        with open(os.path.join(folder, name + ".pem"), "w") as out:
            for part in (name + ".crt", name + ".key"):
                with open(os.path.join(folder, part)) as f:
                    out.write(f.read())

    server("localhost", "localhost")
    server("expired", "localhost", "20200101000000Z", "20210101000000Z")
    server("othername", "other.invalid")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out",
         "self.crt", "-days", "825", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", cwd=folder)
    with open(paths["selfsigned.pem"], "w") as out:
        for part in ("self.crt", "self.key"):
            with open(os.path.join(folder, part)) as f:
                out.write(f.read())
    with open(os.path.join(folder, "ca.crt")) as src, open(paths["ca.pem"], "w") as dst:
        dst.write(src.read())
    _write(done, "")
    return paths
