"""A timestamping authority of the tests' own: RFC 3161 over HTTP on
127.0.0.1, on a port the system picks, answered by `openssl ts -reply`
with the TSA certificate that make_test_keys.sh made (tsa.pem, issued by
tsa-ca.pem). It runs on a thread of the check that starts it and is
stopped by that check.

    server = tsa.start(KEYS_DIR, FOLDER)   # server["url"], server["requests"]
    ...
    tsa.stop(server)

closed_url() gives an address on 127.0.0.1 where nothing answers, for a
server that is down; start_faulty(KIND) a server that answers every request
wrongly: "stall" takes it and never answers, "http-500" answers with HTTP
500, "garbage" with a body that is no RFC 3161 answer. Python 3 standard
library and openssl only.
"""
import os
import socket
import subprocess
import threading

# An answer takes openssl a few milliseconds; the limit ends a request that
# hangs, under any load.
OPENSSL_TIMEOUT = 30  # s
# No timestamp request is near this size (a digest and a few fields).
MAX_REQUEST = 64 * 1024  # bytes
# How often the server looks whether it is to stop.
ACCEPT_POLL = 0.1  # s

CONFIG = """\
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {keys}/tsa.pem
signer_key = {keys}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def start(keys, folder):
    """Starts the authority; its record has the url, the list of the
    requests it answered (each the status openssl gave) and what stops it."""
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as out:
        out.write(CONFIG.format(folder=folder, keys=os.path.abspath(keys)))
    with open(os.path.join(folder, "serial"), "w") as out:
        out.write("01\n")
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(ACCEPT_POLL)
    record = {"url": "http://127.0.0.1:%d/" % listener.getsockname()[1], "requests": [], "stop": threading.Event(),
              "listener": listener, "folder": folder, "config": config}
    record["thread"] = threading.Thread(target=serve, args=(record,), daemon=True)
    record["thread"].start()
    return record


def serve(record):
    """Answers one connection at a time until the record's stop is set."""
    while not record["stop"].is_set():
        try:
            connection, _ = record["listener"].accept()
        except socket.timeout:
            continue
        with connection:
            connection.settimeout(OPENSSL_TIMEOUT)
            try:
                answer(record, connection)
            except (OSError, ValueError):
                pass


def read_request(connection):
    """The body of one HTTP POST, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk or len(data) > MAX_REQUEST:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("POST "):
        return None
    length = 0
    for line in lines[1:]:
        field, _, value = line.partition(":")
        if field.strip().lower() == "content-length":
            length = int(value)
    if not 0 < length <= MAX_REQUEST:
        return None
    while len(body) < length:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        body += chunk
    return body[:length]


def answer(record, connection):
    query = read_request(connection)
    if query is None:
        connection.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    number = len(record["requests"])
    query_path = os.path.join(record["folder"], "query-%d.tsq" % number)
    reply_path = os.path.join(record["folder"], "reply-%d.tsr" % number)
    with open(query_path, "wb") as out:
        out.write(query)
    with open(os.path.join(record["folder"], "openssl-%d.log" % number), "w") as log:
        status = subprocess.run(["openssl", "ts", "-reply", "-config", record["config"], "-queryfile", query_path,
                                 "-out", reply_path], stdout=log, stderr=subprocess.STDOUT,
                                timeout=OPENSSL_TIMEOUT).returncode
    record["requests"].append(status)
    if status != 0:
        connection.sendall(b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        return
    with open(reply_path, "rb") as reply:
        body = reply.read()
    connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def stop(record):
    record["stop"].set()
    record["thread"].join()
    record["listener"].close()


def closed_url():
    """An address where nothing answers: a port bound on 127.0.0.1 but not
    listening refuses every connection, and while the returned socket stays
    open no one else gets the port. Close the socket when done."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.bind(("127.0.0.1", 0))
    return "http://127.0.0.1:%d/" % held.getsockname()[1], held


# What the faulty servers send; the stalling one sends nothing.
FAULTY_ANSWERS = {
    "http-500": b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
    "garbage": b"HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 24\r\n"
               b"Connection: close\r\n\r\nno timestamp reply here\n",
}


def start_faulty(kind):
    """A server that answers wrongly, as KIND says; its record has the url,
    the number of connections it took ("connections") and what stops it. A
    stalling server keeps each connection open, unanswered, until stopped."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(ACCEPT_POLL)
    record = {"url": "http://127.0.0.1:%d/" % listener.getsockname()[1], "connections": 0,
              "stop": threading.Event(), "listener": listener, "held": []}

    def serve_faulty():
        while not record["stop"].is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            record["connections"] += 1
            if kind == "stall":
                record["held"].append(connection)
                continue
            with connection:
                connection.settimeout(OPENSSL_TIMEOUT)
                try:
                    if read_request(connection) is not None:
                        connection.sendall(FAULTY_ANSWERS[kind])
                except (OSError, ValueError):
                    pass
        for connection in record["held"]:
            connection.close()

    record["thread"] = threading.Thread(target=serve_faulty, daemon=True)
    record["thread"].start()
    return record
