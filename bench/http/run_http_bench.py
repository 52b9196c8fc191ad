#!/usr/bin/env python3
"""HTTP benchmarks of SelvarKit's client against a private Apache on loopback, beside curl and rclone.

Usage: run_http_bench.py [--rounds N] [--filter REGEX] [--out FILE] [--client EXE] [--state DIR]
                         [--big-mib N] [--small-count N]

Starts Apache (mod_dav, prefork) through tests/support/servers/apache.sh with its state folder
under build/, its document tree on a tmpfs when /dev/shm is one, and serves files made there:
big.bin (1 GiB), m64.bin (64 MiB) and small/f0000.bin... (1000 x 4 KiB). Then, for each
benchmark, runs every tool once as a warm-up and N rounds interleaved (A B C A B C ...), each run
a whole process timed from outside: wall from spawn to exit, CPU (user + system) and peak RSS
from wait4's rusage. Medians over the rounds go to a Google-Benchmark-style JSON file that
bench/report.py prints ("X/ours" beside "X/baseline" (curl) and "X/baseline:rclone").

  HttpGet1GiB        GET of big.bin, body discarded: ours, curl -o /dev/null, rclone cat
  HttpGet64MiB       the same for m64.bin: peak RSS must not grow with the body
  HttpPut1GiB        PUT of 1 GiB generated while sent (ours) beside curl -T big.bin
  HttpPut1GiBFile    PUT of big.bin read from the file (ours) beside the same curl -T runs
  HttpSeqGets1000    1000 GETs of 4 KiB one after another in one process, beside one curl
                     given all 1000 URLs; "connections" = distinct client ports in Apache's log
  HttpPoolGets1000   the same 1000 GETs, at most 15 at once, beside curl -Z --parallel-max 15

Every run is checked against Apache's access log (statuses and body bytes served) and, for PUT,
the size of the file written; a failed run marks the benchmark as an error instead of a figure.
Only 127.0.0.1 is contacted; every run has a time limit.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APACHE_SH = os.path.join(ROOT, "tests", "support", "servers", "apache.sh")
MIB = 1024 * 1024
RUN_TIME_LIMIT = 120  # seconds; a run past it is killed and counts as failed
LOG_WAIT = 3.0  # seconds to wait for Apache to log a finished run's requests
REMOTE = "selvarbench"
LAUNCHER = None  # spawn_timed, built by main()  # the rclone remote, defined in the environment

# Appended to the fixture's configuration, then Apache is told to restart (SIGHUP): a log that
# tells connections apart (client port, keep-alive request number), sendfile as the peer figures
# had it, unlimited requests per connection (the default of 100 would cut 1000 sequential GETs
# into 10 connections whatever the client does), and enough prefork children for 15 parallel
# connections from the start.
BENCH_CONFIG = """
# ---- added by bench/http/run_http_bench.py ----
EnableSendfile On
KeepAlive On
MaxKeepAliveRequests 0
StartServers 20
MinSpareServers 20
MaxSpareServers 20
MaxRequestWorkers 20
LogFormat "%{{remote}}p %k %D %>s %B \\"%r\\"" selvarbench
CustomLog "{log}" selvarbench
"""
LOG_LINE = re.compile(r'^(\d+) (\d+) (\d+) (\d+) (\d+) "(\S+) (\S+)')


def say(text):
    print(f"http-bench: {text}", file=sys.stderr, flush=True)


# ---- The server ----------------------------------------------------------------------------

class Apache:
    """The fixture's Apache, reconfigured for benchmarking; stop() always runs."""

    def __init__(self, state, tmpdir):
        self.state = state
        self.tmpdir = tmpdir
        self.env = {}

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        env = dict(os.environ)
        if self.tmpdir:
            env["TMPDIR"] = self.tmpdir
        subprocess.run(["bash", APACHE_SH, "start", self.state], check=True, env=env, stdin=subprocess.DEVNULL)
        with open(os.path.join(self.state, "server.env")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.env[key] = value
        self.docroot = self.env["APACHE_DOCUMENT_ROOT"]
        self.dav = os.path.join(self.docroot, "dav")
        self.url = self.env["APACHE_URL"] + "/dav"
        run = os.path.dirname(self.docroot)  # the ServerRoot apache.sh made
        self.log = os.path.join(run, "logs", "bench_log")
        conf = os.path.join(run, "conf", "httpd.conf")
        with open(conf, "a") as f:
            f.write(BENCH_CONFIG.format(log=self.log))
        test = subprocess.run(["apache2", "-t", "-f", conf], capture_output=True, text=True,
                              env={**env, "PATH": env.get("PATH", "") + ":/usr/sbin:/sbin"})
        if test.returncode != 0:
            raise RuntimeError(f"benchmark configuration refused: {test.stderr.strip()}")
        with open(os.path.join(self.state, "pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGHUP)
        self._wait_logging()

    def _wait_logging(self):
        """Until a request reaches the restarted server and shows in the benchmark log."""
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                opener.open(self.url + "/hello.txt", timeout=2).read()
                if os.path.exists(self.log) and os.path.getsize(self.log) > 0:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("Apache did not come back after the restart with the benchmark log")

    def stop(self):
        subprocess.run(["bash", APACHE_SH, "stop", self.state], stdin=subprocess.DEVNULL)

    def log_size(self):
        return os.path.getsize(self.log)

    def log_since(self, offset):
        """(client port, keep-alive number, status, body bytes, method, path, server microseconds)
        logged after offset."""
        with open(self.log, "rb") as f:
            f.seek(offset)
            text = f.read().decode("latin-1")
        out = []
        for line in text.splitlines():
            m = LOG_LINE.match(line)
            if m:
                out.append((int(m[1]), int(m[2]), int(m[4]), int(m[5]), m[6], m[7], int(m[3])))
        return out


def make_files(apache, big, small_count):
    block = os.urandom(MIB)
    for name, size in (("big.bin", big), ("m64.bin", 64 * MIB)):
        with open(os.path.join(apache.dav, name), "wb") as f:
            for _ in range(size // MIB):
                f.write(block)
            f.write(block[: size % MIB])
    small = os.path.join(apache.dav, "small")
    os.makedirs(small, exist_ok=True)
    for i in range(small_count):
        with open(os.path.join(small, f"f{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(4096))


# ---- One run of one tool -------------------------------------------------------------------

class Run:
    def __init__(self, wall, cpu, rss_kib, code, stdout, stderr):
        self.wall, self.cpu, self.rss_kib, self.code = wall, cpu, rss_kib, code
        self.stdout, self.stderr = stdout, stderr
        self.connections = None
        self.problem = None


def build_launcher(state):
    """spawn_timed (see spawn_timed.c), compiled into the state folder when missing or older."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spawn_timed.c")
    exe = os.path.join(state, "spawn_timed")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(source):
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-Wall", "-o", exe, source], check=True)
    return exe


def spawn_timed(launcher, argv, env, scratch):
    """Runs argv through the launcher, stdin from /dev/null, stdout and stderr to files."""
    out_path, err_path = os.path.join(scratch, "stdout"), os.path.join(scratch, "stderr")
    # The previous tool's output (1 GiB from rclone cat) is freed here, outside the clock,
    # not by the truncation inside the next measured child.
    for path in (out_path, err_path):
        if os.path.exists(path):
            os.unlink(path)
    done = subprocess.run([launcher, str(int(RUN_TIME_LIMIT)), out_path, err_path] + argv, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 4:
        raise RuntimeError(f"spawn_timed failed: {done.stderr.strip()}")
    wall, cpu, rss_kib, code = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    with open(out_path, errors="replace") as f:
        stdout = f.read(4096)
    with open(err_path, errors="replace") as f:
        stderr = f.read(4096)
    return Run(wall, cpu, rss_kib, code, stdout, stderr)


class Tool:
    """One contender of a benchmark: its JSON names, its command, and how its run is checked."""

    def __init__(self, names, label, argv, check, stdout_check=None):
        self.names = names  # JSON names this tool's figures go under (one or more)
        self.label = label
        self.argv = argv
        self.check = check  # f(log lines, run) -> problem text or None
        self.stdout_check = stdout_check
        self.runs = []


def run_tool(tool, apache, env, scratch):
    offset = apache.log_size()
    run = spawn_timed(LAUNCHER, tool.argv, env, scratch)
    if run.code != 0:
        run.problem = f"exit {run.code}: {run.stderr.strip()[:300]}"
        return run
    if tool.stdout_check:
        run.problem = tool.stdout_check(run.stdout)
        if run.problem:
            return run
    # Apache logs a request once its response went out, which can be just after the client saw it.
    end = time.monotonic() + LOG_WAIT
    while True:
        lines = apache.log_since(offset)
        run.problem = tool.check(lines, run)
        if run.problem is None or time.monotonic() >= end:
            break
        time.sleep(0.01)
    return run


# ---- Checks on what Apache logged ----------------------------------------------------------

def served_get(path, size):
    def check(lines, run):
        got = [l for l in lines if l[4] == "GET" and l[5] == path]
        if not got or got[-1][2] != 200 or got[-1][3] != size:
            return f"Apache did not log GET {path} 200 with {size} bytes (saw {got[-1:] or 'nothing'})"
        return None
    return check


def stored_put(path, file, size):
    def check(lines, run):
        got = [l for l in lines if l[4] == "PUT" and l[5] == path]
        if not got or got[-1][2] not in (201, 204):
            return f"Apache did not log PUT {path} 201/204 (saw {got[-1:] or 'nothing'})"
        if os.path.getsize(file) != size:
            return f"{file} holds {os.path.getsize(file)} bytes, not {size}"
        return None
    return check


def served_small(paths):
    wanted = set(paths)

    def check(lines, run):
        got = {l[5] for l in lines if l[4] == "GET" and l[2] == 200 and l[3] == 4096} & wanted
        if len(got) != len(wanted):
            return f"Apache logged {len(got)} of the {len(wanted)} GETs with 200 and 4096 bytes"
        run.connections = len({l[0] for l in lines if l[5] in wanted})
        return None
    return check


def ours_said(responses, byte_count):
    def check(stdout):
        m = re.search(r"responses=(\d+) bytes=(\d+)", stdout)
        if not m or int(m[1]) != responses or int(m[2]) != byte_count:
            return f"bench_http_client said {stdout.strip()!r}, wanted responses={responses} bytes={byte_count}"
        return None
    return check


# ---- Benchmarks ----------------------------------------------------------------------------

def benchmarks(args, apache, client):
    curl = ["curl", "-sS", "--noproxy", "*"]
    rclone = ["rclone", "--config", os.path.join(args.state, "rclone.conf")]
    big, url = args.big_mib * MIB, apache.url
    small = [f"/dav/small/f{i:04d}.bin" for i in range(args.small_count)]
    small_urls = os.path.join(args.state, "small-urls.txt")
    with open(small_urls, "w") as f:
        f.write("".join(apache.env["APACHE_URL"] + p + "\n" for p in small))
    glob = f"{url}/small/f[0000-{args.small_count - 1:04d}].bin"
    put_file = os.path.join(apache.dav, "put.bin")
    big_name = f"{args.big_mib // 1024}GiB" if args.big_mib % 1024 == 0 else f"{args.big_mib}MiB"

    def get_family(family, name, size):
        path = f"/dav/{name}"
        check = served_get(path, size)
        return (family, size, [
            Tool([f"{family}/ours"], "ours", [client, "get", url + "/" + name], check, ours_said(1, size)),
            Tool([f"{family}/baseline"], "curl", curl + ["-o", "/dev/null", url + "/" + name], check),
            Tool([f"{family}/baseline:rclone"], "rclone cat", rclone + ["cat", f"{REMOTE}:{name}"], check),
        ])

    put_check = stored_put("/dav/put.bin", put_file, big)
    big_path = os.path.join(apache.dav, "big.bin")
    pool = str(args.parallel)
    return [
        get_family(f"HttpGet{big_name}", "big.bin", big),
        get_family("HttpGet64MiB", "m64.bin", 64 * MIB),
        # One set of curl runs stands beside both of ours: a 1 GiB PUT is the slowest run here.
        ("HttpPut" + big_name, big, [
            Tool([f"HttpPut{big_name}/ours"], "ours put-gen",
                 [client, "put-gen", "--size", str(big), url + "/put.bin"], put_check, ours_said(1, big)),
            Tool([f"HttpPut{big_name}File/ours"], "ours put-file",
                 [client, "put-file", "--file", big_path, url + "/put.bin"], put_check, ours_said(1, big)),
            Tool([f"HttpPut{big_name}/baseline", f"HttpPut{big_name}File/baseline"], "curl -T",
                 curl + ["-o", "/dev/null", "-T", big_path, url + "/put.bin"], put_check),
        ]),
        (f"HttpSeqGets{args.small_count}", None, [
            Tool([f"HttpSeqGets{args.small_count}/ours"], "ours seq-gets",
                 [client, "seq-gets", "@" + small_urls], served_small(small),
                 ours_said(args.small_count, 4096 * args.small_count)),
            Tool([f"HttpSeqGets{args.small_count}/baseline"], "curl (one process)",
                 curl + [glob], served_small(small)),
        ]),
        (f"HttpPoolGets{args.small_count}", None, [
            Tool([f"HttpPoolGets{args.small_count}/ours"], f"ours pool-gets --max {pool}",
                 [client, "pool-gets", "--max", pool, "@" + small_urls], served_small(small),
                 ours_said(args.small_count, 4096 * args.small_count)),
            Tool([f"HttpPoolGets{args.small_count}/baseline"], f"curl -Z --parallel-max {pool}",
                 curl + ["-Z", "--parallel-max", pool, glob], served_small(small)),
        ]),
    ]


def entry(name, tool, runs, size, files):
    """The JSON entry of one tool: medians over the measured rounds, or the first failure."""
    base = {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 1,
            "repetition_index": 0, "threads": 1, "iterations": len(runs), "time_unit": "s",
            "label": tool.label}
    failed = [r for r in runs if r.problem]
    if failed or not runs:
        return {**base, "real_time": 0, "cpu_time": 0, "error_occurred": True,
                "error_message": failed[0].problem if failed else "no run"}
    wall = statistics.median(r.wall for r in runs)
    cpu = statistics.median(r.cpu for r in runs)
    out = {**base, "real_time": wall, "cpu_time": cpu, "cpu_s": cpu,
           "peak_rss_mib": statistics.median(r.rss_kib for r in runs) / 1024}
    if size:
        out["mib_per_s"] = size / MIB / wall
    if files:
        out["files_per_s"] = files / wall
    conns = [r.connections for r in runs if r.connections is not None]
    if conns:
        out["connections"] = statistics.median(conns)
    return out


def run_family(family, tools, rounds, apache, env, scratch):
    say(f"{family}: warm-up, then {rounds} rounds of {', '.join(t.label for t in tools)}")
    for t in tools:
        warm = run_tool(t, apache, env, scratch)
        if warm.problem:
            say(f"  warm-up {t.label}: {warm.problem}")
    for rnd in range(rounds):
        for t in tools:
            r = run_tool(t, apache, env, scratch)
            t.runs.append(r)
            note = f" FAILED: {r.problem}" if r.problem else ""
            conns = f" {r.connections} connection(s)" if r.connections is not None else ""
            say(f"  round {rnd + 1} {t.label}: {r.wall:.3f} s, cpu {r.cpu:.2f} s, "
                f"rss {r.rss_kib / 1024:.1f} MiB{conns}{note}")


def summary(family, tools):
    """Per-round ratios to the first tool, as the peer figures quote them."""
    first = tools[0]
    lines = []
    for t in tools:
        walls = [r.wall for r in t.runs if not r.problem]
        if not walls:
            lines.append(f"  {t.label:<32} failed")
            continue
        ratios = [r.wall / f.wall for r, f in zip(t.runs, first.runs) if not r.problem and not f.problem]
        ratio = f"{statistics.median(ratios):.2f}" if ratios else "-"
        lines.append(f"  {t.label:<32} wall median {statistics.median(walls):.3f} s "
                     f"({min(walls):.3f}-{max(walls):.3f}), x {first.label}: {ratio}")
    return f"{family}\n" + "\n".join(lines)


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout
        return out.splitlines()[0] if out else "?"
    except (OSError, subprocess.SubprocessError):
        return "missing"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=int(os.environ.get("HTTP_BENCH_ROUNDS", "5")),
                   help="measured rounds (default 5, or HTTP_BENCH_ROUNDS)")
    p.add_argument("--filter", default="", help="regex: only benchmarks whose JSON name matches")
    p.add_argument("--out", default=os.path.join(ROOT, "build", "release", "bench-results", "bench_http.json"))
    p.add_argument("--client", default=os.path.join(ROOT, "build", "release", "bench", "http", "bench_http_client"))
    p.add_argument("--state", default=os.path.join(ROOT, "build", "release", "bench-http"))
    p.add_argument("--big-mib", type=int, default=1024, help="size of the big file (default 1024 MiB)")
    p.add_argument("--small-count", type=int, default=1000)
    p.add_argument("--parallel", type=int, default=15)
    args = p.parse_args()
    args.state = os.path.abspath(args.state)

    for program in ("curl", "rclone", "bash"):
        if not shutil.which(program):
            say(f"'{program}' is missing (./run bench installs it)")
            return 1
    ours = os.access(args.client, os.X_OK)
    if not ours:
        say(f"no {args.client}: measuring the peers only")

    os.makedirs(args.state, exist_ok=True)
    scratch = os.path.join(args.state, "scratch")
    os.makedirs(scratch, exist_ok=True)
    open(os.path.join(args.state, "rclone.conf"), "w").close()
    need = (args.big_mib * 3 + 64) * MIB + args.small_count * 8192
    tmpdir = None
    if os.path.isdir("/dev/shm"):
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > need:
            tmpdir = "/dev/shm"
    if not tmpdir:
        say("no tmpfs with room at /dev/shm: the files live under TMPDIR or /tmp")

    filt = re.compile(args.filter) if args.filter else None
    apache = Apache(os.path.join(args.state, "apache"), tmpdir)
    # Peers and ours talk to 127.0.0.1 directly, whatever proxy the environment names.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["RCLONE_CONFIG"] = os.path.join(args.state, "rclone.conf")
    global LAUNCHER
    LAUNCHER = build_launcher(args.state)
    results, summaries = [], []
    started = time.monotonic()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        apache.start()
        env[f"RCLONE_CONFIG_{REMOTE.upper()}_TYPE"] = "webdav"
        env[f"RCLONE_CONFIG_{REMOTE.upper()}_URL"] = apache.url + "/"
        env[f"RCLONE_CONFIG_{REMOTE.upper()}_VENDOR"] = "other"
        say(f"making the files in {apache.dav}")
        make_files(apache, args.big_mib * MIB, args.small_count)
        for family, size, tools in benchmarks(args, apache, args.client):
            if not ours:
                tools = [t for t in tools if t.label.split()[0] != "ours"]
            if filt:
                tools = [t for t in tools if any(filt.search(n) for n in t.names)]
            if not tools:
                continue
            run_family(family, tools, args.rounds, apache, env, scratch)
            files = args.small_count if size is None else None
            for t in tools:
                for name in t.names:
                    results.append(entry(name, t, t.runs, size, files))
            summaries.append(summary(family, tools))
            put = os.path.join(apache.dav, "put.bin")
            if os.path.exists(put):
                os.unlink(put)
    finally:
        apache.stop()

    if not results:
        say("no HTTP benchmark matches the filter")
        return 0
    doc = {
        "context": {
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "executable": "bench/http/run_http_bench.py",
            "num_cpus": os.cpu_count(),
            "rounds": args.rounds,
            "method": "whole processes timed from outside, one warm-up round, rounds interleaved, medians",
            "server": tool_version(["/usr/sbin/apache2", "-v"]).split(":", 1)[-1].strip()
                      + ", prefork, 20 children, sendfile on, unlimited keep-alive requests, files on "
                      + (tmpdir or "disk"),
            "curl": tool_version(["curl", "--version"]),
            "rclone": tool_version(["rclone", "version"]),
            "ours": "bench/http/bench_http_client" if ours else "not built",
        },
        "benchmarks": results,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=2)
    print("\n== HTTP benchmarks: wall medians and per-round ratios to the first tool", file=sys.stderr)
    for s in summaries:
        print(s, file=sys.stderr)
    say(f"{len(results)} results in {args.out} ({time.monotonic() - started:.0f} s)")
    failed = [r["name"] for r in results if r.get("error_occurred")]
    if failed:
        say("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
