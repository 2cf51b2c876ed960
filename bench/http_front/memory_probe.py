"""The memory of the server process under hostile traffic, for "run.sh memory" (memory.sh).

"run SERVER" starts the server given on the command line (its environment as given, plus short idle and
head limits), and measures, printing one JSON object:

  idle      RSS after start-up and a few calls.
  conns     CONNS connections each served one Ping, then left idle: RSS while they are open,
            how long until the idle limit has closed them all, RSS after, and descriptors
            after against before.
  uploads   UPLOADS parallel POSTs of UPLOAD_MIB MiB of JSON each (against the body budget):
            how many got 200 and 503, the peak RSS over idle (sampled and VmHWM), and RSS
            SETTLE seconds after the last answer.
  stall     one UPLOAD_MIB MiB JSON body while another client sends Ping after Ping on a kept
            connection: Ping p50/p99/max before and while the body is read, decoded and answered.
  rate      requests a second of wrk -c64 on Ping and on GetTerms (so that an allocator that
            saves memory is not bought with speed).

SERVER_ENV (lines of NAME=value) is added to the server's environment alone. "summary RESULTS
BUDGET_MIB" prints the medians per allocator of memory.sh's rounds as tables.
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 8090
MIB = 1024 * 1024
CONNS = int(os.environ.get("CONNS_IDLE", "5000"))
UPLOADS = int(os.environ.get("UPLOADS", "16"))
UPLOAD_MIB = int(os.environ.get("UPLOAD_MIB", "60"))
SETTLE = float(os.environ.get("SETTLE", "5"))
IDLE_LIMIT, HEAD_LIMIT = 2, 1  # seconds: the settings the server is started with
PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"


def status_kib(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_mib(pid: int) -> float:
    return status_kib(pid, "VmRSS") / 1024


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def reset_peak(pid: int) -> None:
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def read_answer(s: socket.socket, carry: bytes = b"") -> tuple[int, bytes]:
    """One answer (status, rest of the bytes after it); interim 1xx answers skipped."""
    data = carry
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end]
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(data) >= end + 4 + length:
                rest = data[end + 4 + length:]
                if status >= 200:
                    return status, rest
                data = rest
                continue
        chunk = s.recv(1 << 20)
        if not chunk:
            return 0, b""
        data += chunk


def big_body() -> bytes:
    # Login has body "*": the whole text is decoded into the message. The address is unknown,
    # so the call ends after one lookup and the answer is small.
    body = b'{"email":"nobody@example.com","password":"' + b"p" * (UPLOAD_MIB * MIB) + b'"}'
    head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    return head + body


def upload(request: bytes, out: list) -> None:
    try:
        with socket.create_connection((HOST, PORT), timeout=120) as s:
            try:
                s.sendall(request)
            except OSError:
                pass  # answered (503) and closed before the body was read
            status, _ = read_answer(s)
            out.append(status)
    except OSError:
        out.append(0)


class Sampler:
    """The highest VmRSS seen while it runs (every 10 ms)."""

    def __init__(self, pid: int):
        self.pid, self.peak, self.stop = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.01)

    def done(self) -> float:
        self.stop.set()
        self.thread.join()
        return self.peak


def ping_once(s: socket.socket, carry: bytes) -> tuple[float, bytes]:
    t = time.perf_counter()
    s.sendall(PING)
    status, carry = read_answer(s, carry)
    if status != 200:
        raise AssertionError(f"Ping answered {status}")
    return (time.perf_counter() - t) * 1e3, carry


def percentile(values: list, p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def measure_conns(pid: int) -> dict:
    before_fds = descriptors(pid)
    socks = []
    for _ in range(CONNS):
        s = socket.create_connection((HOST, PORT), timeout=60)
        s.sendall(PING)
        socks.append(s)
    for s in socks:
        status, _ = read_answer(s)
        if status != 200:
            raise AssertionError(f"Ping answered {status}")
    opened = time.monotonic()
    rss_open = rss_mib(pid)
    poller = select.poll()
    live = {s.fileno(): s for s in socks}
    for fd in live:
        poller.register(fd, select.POLLIN | select.POLLHUP)
    while live and time.monotonic() - opened < 60:
        for fd, _ in poller.poll(100):
            if fd in live and live[fd].recv(1) == b"":
                poller.unregister(fd)
                del live[fd]
    closed_after = time.monotonic() - opened
    for s in socks:
        s.close()
    time.sleep(SETTLE)
    return {"open_mib": rss_open, "closed_s": closed_after, "left_open": len(live), "after_mib": rss_mib(pid),
            "fds_before": before_fds, "fds_after": descriptors(pid)}


def measure_uploads(pid: int, idle: float) -> dict:
    request = big_body()
    reset_peak(pid)
    sampler = Sampler(pid)
    statuses: list = []
    threads = [threading.Thread(target=upload, args=(request, statuses)) for _ in range(UPLOADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = sampler.done()
    hwm = status_kib(pid, "VmHWM") / 1024
    time.sleep(SETTLE)
    return {"ok": statuses.count(200), "busy": statuses.count(503), "other": len(statuses) - statuses.count(200) - statuses.count(503),
            "peak_over_idle_mib": max(peak, hwm) - idle, "after_mib": rss_mib(pid)}


def measure_stall(pid: int) -> dict:
    request = big_body()
    s = socket.create_connection((HOST, PORT), timeout=60)
    carry = b""
    before = []
    t_end = time.monotonic() + 2
    while time.monotonic() < t_end:
        ms, carry = ping_once(s, carry)
        before.append(ms)
    reset_peak(pid)
    done = []
    uploader = threading.Thread(target=upload, args=(request, done))
    uploader.start()
    during = []
    while uploader.is_alive():
        ms, carry = ping_once(s, carry)
        during.append(ms)
    uploader.join()
    s.close()
    return {"status": done[0] if done else 0, "p50_before_ms": percentile(before, 0.5), "p99_before_ms": percentile(before, 0.99),
            "p50_during_ms": percentile(during, 0.5), "p99_during_ms": percentile(during, 0.99),
            "max_during_ms": max(during) if during else 0.0, "pings_during": len(during),
            "peak_mib": status_kib(pid, "VmHWM") / 1024}


def wrk_rate(path: str) -> float:
    out = subprocess.run(["wrk", "-t4", "-c64", "-d3s", f"http://{HOST}:{PORT}{path}"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def run(argv: list) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    env = dict(os.environ, HTTP_IDLE_TIMEOUT=f"{IDLE_LIMIT}s", HTTP_HEAD_TIMEOUT=f"{HEAD_LIMIT}s")
    for assignment in os.environ.get("SERVER_ENV", "").splitlines():
        if "=" in assignment:
            key, value = assignment.split("=", 1)
            env[key] = value
    env.pop("SERVER_ENV", None)
    log = open(os.environ.get("SERVER_LOG", "/dev/null"), "ab")
    server = subprocess.Popen(argv, env=env, stdout=log, stderr=log)
    try:
        for _ in range(300):
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None:
                    raise SystemExit("the server stopped at start-up")
                time.sleep(0.1)
        s = socket.create_connection((HOST, PORT), timeout=60)
        carry = b""
        for _ in range(20):
            _, carry = ping_once(s, carry)
        s.close()
        time.sleep(1)
        result = {"idle_mib": rss_mib(server.pid)}
        result["conns"] = measure_conns(server.pid)
        result["uploads"] = measure_uploads(server.pid, result["idle_mib"])
        result["stall"] = measure_stall(server.pid)
        time.sleep(SETTLE)
        result["after_all_mib"] = rss_mib(server.pid)
        result["rate"] = {"ping": wrk_rate("/api/test/ping"), "terms": wrk_rate("/api/terms")}
        print(json.dumps(result), flush=True)
    finally:
        server.terminate()
        server.wait(timeout=30)


def median(values: list) -> float:
    values = sorted(values)
    n = len(values)
    return (values[(n - 1) // 2] + values[n // 2]) / 2 if n else float("nan")


def summary(path: str, budget_mib: int) -> None:
    """Markdown tables of the medians per allocator over the rounds of path."""
    runs: dict = {}
    for line in open(path):
        row = json.loads(line)
        runs.setdefault(row["allocator"], []).append(row["result"])

    def m(results, *keys):
        values = []
        for r in results:
            for k in keys:
                r = r[k]
            values.append(r)
        return median(values)

    rounds = max((len(r) for r in runs.values()), default=0)
    print(f"\nmedians of {rounds} round(s); RSS in MiB")
    print(f"\n{CONNS} idle kept-alive connections (idle limit {IDLE_LIMIT} s + head limit {HEAD_LIMIT} s)")
    print("| allocator | idle RSS | RSS, connections open | KiB per connection | all closed after s | left open | RSS after | descriptors before → after |")
    print("|---|---|---|---|---|---|---|---|")
    for a, rs in runs.items():
        per = (m(rs, "conns", "open_mib") - m(rs, "idle_mib")) * 1024 / CONNS
        print(f"| {a} | {m(rs, 'idle_mib'):.0f} | {m(rs, 'conns', 'open_mib'):.0f} | {per:.1f} | {m(rs, 'conns', 'closed_s'):.1f} | "
              f"{m(rs, 'conns', 'left_open'):.0f} | {m(rs, 'conns', 'after_mib'):.0f} | "
              f"{m(rs, 'conns', 'fds_before'):.0f} → {m(rs, 'conns', 'fds_after'):.0f} |")
    print(f"\n{UPLOADS} parallel uploads of {UPLOAD_MIB} MiB JSON (body budget {budget_mib} MiB)")
    print("| allocator | 200 | 503 | other | peak RSS over idle | over budget + idle by | RSS {SETTLE:.0f} s after |".replace("{SETTLE:.0f}", f"{SETTLE:.0f}"))
    print("|---|---|---|---|---|---|---|")
    for a, rs in runs.items():
        peak = m(rs, "uploads", "peak_over_idle_mib")
        print(f"| {a} | {m(rs, 'uploads', 'ok'):.0f} | {m(rs, 'uploads', 'busy'):.0f} | {m(rs, 'uploads', 'other'):.0f} | "
              f"{peak:.0f} | {peak - budget_mib:.0f} | {m(rs, 'uploads', 'after_mib'):.0f} |")
    print(f"\none {UPLOAD_MIB} MiB JSON body against another client's Ping (kept connection, ms)")
    print("| allocator | body answered | Ping p50 before | p99 before | p50 during | p99 during | max during | pings during | peak RSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    for a, rs in runs.items():
        print(f"| {a} | {m(rs, 'stall', 'status'):.0f} | {m(rs, 'stall', 'p50_before_ms'):.2f} | {m(rs, 'stall', 'p99_before_ms'):.2f} | "
              f"{m(rs, 'stall', 'p50_during_ms'):.2f} | {m(rs, 'stall', 'p99_during_ms'):.2f} | {m(rs, 'stall', 'max_during_ms'):.1f} | "
              f"{m(rs, 'stall', 'pings_during'):.0f} | {m(rs, 'stall', 'peak_mib'):.0f} |")
    print("\nspeed and what stays (wrk -t4 -c64 -d3s, requests a second)")
    print(f"| allocator | Ping | GetTerms | RSS {SETTLE:.0f} s after everything |")
    print("|---|---|---|---|")
    for a, rs in runs.items():
        print(f"| {a} | {m(rs, 'rate', 'ping'):.0f} | {m(rs, 'rate', 'terms'):.0f} | {m(rs, 'after_all_mib'):.0f} |")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "run":
        run(sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "summary":
        summary(sys.argv[2], int(sys.argv[3]))
    else:
        raise SystemExit("usage: memory_probe.py run SERVER [ARG...] | summary RESULTS BUDGET_MIB")
