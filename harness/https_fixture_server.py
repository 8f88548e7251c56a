#!/usr/bin/env python3
"""A loopback HTTPS server and CONNECT proxy for tests of programs that cannot link the C++ test
server (the Windows build under wine), started before their tests and ended after them.

  https_fixture_server.py start DIR   makes DIR, a test CA (DIR/ca.pem), an unrelated CA
                                      (DIR/other-ca.pem) and a server certificate for
                                      "localhost"; serves on 127.0.0.1 in the background and
                                      writes DIR/port, DIR/proxy-port and DIR/mute-port
                                      (a port whose connections nobody reads) once it listens
  https_fixture_server.py stop DIR    ends that server

Answers, by path:
  /files/NAME         200 with the bytes of DIR/files/NAME (404 when it is missing)
  /status/CODE        CODE with a short body
  /redirect/N/NAME    302 to /redirect/N-1/NAME, and /redirect/1/NAME to /files/NAME: N redirects
  /to-http/NAME       302 to the http:// address of /files/NAME
  /silent             no answer; the connection is held
  /half               a head declaring 100000 bytes, a few of them, then nothing
For the page's HTTP facility:
  /api/echo           201 with the request as received (head, a blank line, the body) as body
  /api/no-content     204 without a length
  /api/set-cookie     200 setting the cookie s=1
  /api/away           307 to another server's address, which must never be asked
  /api/big/N          200 with N bytes
  /api/drop/KEY       the request is read, counted under KEY and left unanswered (closed)
  /api/hits/KEY       200 with how many requests /api/drop/KEY had
The proxy appends each CONNECT target to DIR/proxy-targets, one a line.
"""

import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HOLD_SECONDS = 120


def der_items(data):
    """The (tag, contents) of each DER item laid side by side in data."""
    items, at = [], 0
    while at < len(data):
        tag, length = data[at], data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        items.append((tag, data[at:at + length]))
        at += length
    return items


def signature_is_full_length(pem_path):
    """Whether both numbers of the certificate's P-256 signature take all 32 bytes.

    wine's chain check takes a signature whose r or s is shorter (one in 128) for a bad one, and
    the fixture's certificates are made once for a whole run of tests."""
    der = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"], check=True,
                         stdout=subprocess.PIPE).stdout
    (_, certificate), = der_items(der)
    _, _, (_, bits) = der_items(certificate)
    (_, numbers), = der_items(bits[1:])
    return all(len(value.lstrip(b"\0")) == 32 for _, value in der_items(numbers))


def make_certificates(folder):
    for _ in range(50):
        make_certificates_once(folder)
        if all(signature_is_full_length(os.path.join(folder, name + ".pem"))
               for name in ("ca", "other-ca", "server")):
            return
    raise RuntimeError("no certificates with full-length signatures in 50 tries")


def make_certificates_once(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", ca + "-key.pem", "-out", ca + ".pem", "-days", "2", "-subj",
                "/CN=Mirvel test " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "server-key.pem", "-out", "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def read_request(conn):
    """The head and the body its Content-Length declares; None when the client went away."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1"), body


HITS = {}
HITS_LOCK = threading.Lock()


def hold(conn):
    conn.settimeout(1)
    end = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < end:
        try:
            if not conn.recv(1):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def answer(conn, folder, port, path):
    def respond(status, body=b"", extra=""):
        conn.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
                      % (status, len(body), extra)).encode() + body)

    parts = path.split("?")[0].split("/")[1:]
    if parts[0] == "api" and len(parts) >= 2:
        answer_api(conn, port, parts[1:], respond)
    elif parts[0] == "files" and len(parts) == 2:
        try:
            with open(os.path.join(folder, "files", parts[1]), "rb") as f:
                respond("200 OK", f.read())
        except OSError:
            respond("404 Not Found", b"missing")
    elif parts[0] == "status" and len(parts) == 2:
        respond(parts[1] + " Test", b"<html>refused</html>")
    elif parts[0] == "redirect" and len(parts) == 3:
        n = int(parts[1])
        target = "/files/" + parts[2] if n <= 1 else "/redirect/%d/%s" % (n - 1, parts[2])
        respond("302 Found", extra="Location: %s\r\n" % target)
    elif parts[0] == "to-http" and len(parts) == 2:
        respond("302 Found", extra="Location: http://localhost:%d/files/%s\r\n" % (port, parts[1]))
    elif parts[0] == "silent":
        hold(conn)
    elif parts[0] == "half":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nMZabc")
        hold(conn)
    else:
        respond("404 Not Found", b"no such route")


def answer_api(conn, port, parts, respond):
    name = parts[0]
    if name == "echo":
        respond("201 Created", REQUEST.value, "X-Answer: yes\r\n")
    elif name == "no-content":
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    elif name == "set-cookie":
        respond("200 OK", b"", "Set-Cookie: s=1; Path=/; Secure; HttpOnly; Max-Age=3600\r\n")
    elif name == "away":
        mute = int(open(os.path.join(FOLDER.value, "mute-port")).read())
        respond("307 Temporary Redirect", b"", "Location: https://localhost:%d/steal\r\n" % mute)
    elif name == "big" and len(parts) == 2:
        respond("200 OK", b"x" * int(parts[1]))
    elif name == "drop" and len(parts) == 2:
        with HITS_LOCK:
            HITS[parts[1]] = HITS.get(parts[1], 0) + 1
    elif name == "hits" and len(parts) == 2:
        with HITS_LOCK:
            respond("200 OK", str(HITS.get(parts[1], 0)).encode())
    else:
        respond("404 Not Found", b"no such route")


# The request being answered, for the echo; one per connection's thread.
REQUEST = threading.local()
FOLDER = threading.local()


def serve_https(listener, context, folder, port):
    def one(raw):
        try:
            raw.settimeout(30)
            with context.wrap_socket(raw, server_side=True) as conn:
                conn.settimeout(None)
                request = read_request(conn)
                if request:
                    head, body = request
                    REQUEST.value = head.encode("latin-1") + b"\r\n\r\n" + body
                    FOLDER.value = folder
                    target = head.split(" ")[1]
                    # A client behind a proxy may name the whole URL.
                    if target.startswith("https://"):
                        target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
                    answer(conn, folder, port, target)
        except (OSError, ssl.SSLError, ValueError, IndexError):
            pass
        finally:
            raw.close()

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=one, args=(raw,), daemon=True).start()


def serve_proxy(listener, folder):
    lock = threading.Lock()

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def one(client):
        try:
            request = read_request(client)
            head = request[0] if request else None
            if not head or not head.startswith("CONNECT "):
                client.close()
                return
            target = head.split(" ")[1]
            with lock, open(os.path.join(folder, "proxy-targets"), "a") as log:
                log.write(target + "\n")
            host, port = target.rsplit(":", 1)
            if host not in ("localhost", "127.0.0.1"):
                client.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
                client.close()
                return
            upstream = socket.create_connection(("127.0.0.1", int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
            pump(client, upstream)
        except OSError:
            client.close()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=one, args=(client,), daemon=True).start()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def run(folder, ready_fd=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem"))
    https, proxy, mute = listen(), listen(), listen()
    port = https.getsockname()[1]
    threading.Thread(target=serve_proxy, args=(proxy, folder), daemon=True).start()
    for name, value in (("proxy-port", proxy.getsockname()[1]), ("mute-port", mute.getsockname()[1]),
                        ("port", port)):
        with open(os.path.join(folder, name + ".tmp"), "w") as f:
            f.write(str(value))
        os.replace(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))
    if ready_fd is not None:
        os.write(ready_fd, b"ready\n")
        os.close(ready_fd)
    serve_https(https, context, folder, port)


def start(folder):
    stop(folder)
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    for name in ("port", "proxy-port", "mute-port", "proxy-targets"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    make_certificates(folder)
    # Away from the caller's pipes and process group: the test runner waits for neither.
    # It says "ready" on a pipe of its own once its ports are written; one that ends first closes
    # the pipe without a word.
    read_end, write_end = os.pipe()
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", folder, str(write_end)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True,
                              pass_fds=(write_end,))
    os.close(write_end)
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(str(server.pid))
    readable, _, _ = select.select([read_end], [], [], 10)
    said = os.read(read_end, 16) if readable else b""
    os.close(read_end)
    if said != b"ready\n":
        sys.exit("the test server did not start")


def stop(folder):
    pid_file = os.path.join(folder, "pid")
    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        pid = int(f.read())
    os.remove(pid_file)
    # Only the server this folder started, never a process that took its number since.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            ours = os.path.basename(__file__).encode() in f.read()
    except OSError:
        ours = False
    if ours:
        os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    if sys.argv[1:2] == ["run"] and len(sys.argv) == 4:
        run(os.path.abspath(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "run"):
        sys.exit(__doc__)
    {"start": start, "stop": stop, "run": run}[sys.argv[1]](os.path.abspath(sys.argv[2]))
