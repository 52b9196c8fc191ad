#!/usr/bin/env python3
"""The member layer's own cost, against a private Apache on loopback.

Usage: run_qz_bench.py [--rounds N] [--filter REGEX] [--out FILE] [--client EXE] [--http-client EXE]
                       [--state DIR] [--big-mib N] [--small-count N]

Starts Apache the way bench/http/run_http_bench.py does (its machinery is reused: files, timed
whole processes, checks against Apache's access log, medians) and measures:

  QZTransactionGets      every small file (4 KiB) GET twice, each GET an asynchronous transaction
                         told to a delegate in the creating thread (bench_qz_client
                         pool-transactions), beside the same requests without transactions
                         (bench_http_client pool-gets): the transaction's own cost
  QZDownload1GiB         a synchronous transaction of the online-disk GET of big.bin: the body
                         goes to a temporary file and is handed out mapped (bench_qz_client
                         download), beside curl -o FILE in the same folder

Ratios: "X/ours" beside "X/baseline" in bench/report.py. Only 127.0.0.1 is contacted.
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "http"))
import run_http_bench as hb  # noqa: E402

MIB = 1024 * 1024


def say(text):
    print(f"qz-bench: {text}", file=sys.stderr, flush=True)


def downloaded_file_gone(folder):
    """The download's temporary file is deleted with the data that mapped it."""
    def check(stdout):
        left = [n for n in os.listdir(folder) if n.startswith(".QZ_")]
        if left:
            return f"temporary files left in {folder}: {left[:3]}"
        if not re.search(r"responses=1 bytes=\d+", stdout):
            return f"bench_qz_client said {stdout.strip()!r}"
        return None
    return check


def benchmarks(args, apache, download_dir):
    curl = ["curl", "-sS", "--noproxy", "*"]
    small = [f"/dav/small/f{i:04d}.bin" for i in range(args.small_count)] * 2
    small_urls = os.path.join(args.state, "qz-small-urls.txt")
    with open(small_urls, "w") as f:
        f.write("".join(apache.env["APACHE_URL"] + p + "\n" for p in small))
    big = args.big_mib * MIB
    big_name = f"{args.big_mib // 1024}GiB" if args.big_mib % 1024 == 0 else f"{args.big_mib}MiB"
    count = len(small)
    return [
        (f"QZTransactionGets{count}", None, count, [
            hb.Tool([f"QZTransactionGets{count}/ours"], "transactions --max 15",
                    [args.client, "pool-transactions", "--max", "15", "@" + small_urls], hb.served_small(small),
                    hb.ours_said(count, 4096 * count)),
            hb.Tool([f"QZTransactionGets{count}/baseline"], "bare requests --max 15",
                    [args.http_client, "pool-gets", "--max", "15", "@" + small_urls], hb.served_small(small),
                    hb.ours_said(count, 4096 * count)),
        ]),
        (f"QZDownload{big_name}", big, None, [
            hb.Tool([f"QZDownload{big_name}/ours"], "transaction download",
                    [args.client, "download", apache.url + "/big.bin"], hb.served_get("/dav/big.bin", big),
                    downloaded_file_gone(download_dir)),
            hb.Tool([f"QZDownload{big_name}/baseline"], "curl -o FILE",
                    curl + ["-o", os.path.join(download_dir, "curl.bin"), apache.url + "/big.bin"],
                    hb.served_get("/dav/big.bin", big)),
        ]),
    ]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=int(os.environ.get("HTTP_BENCH_ROUNDS", "5")))
    p.add_argument("--filter", default="")
    p.add_argument("--out", default=os.path.join(ROOT, "build", "release", "bench-results", "bench_qz.json"))
    p.add_argument("--client", default=os.path.join(ROOT, "build", "release", "bench", "qz", "bench_qz_client"))
    p.add_argument("--http-client",
                   default=os.path.join(ROOT, "build", "release", "bench", "http", "bench_http_client"))
    p.add_argument("--state", default=os.path.join(ROOT, "build", "release", "bench-qz"))
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--small-count", type=int, default=1000)
    args = p.parse_args()
    args.state = os.path.abspath(args.state)
    for exe in (args.client, args.http_client):
        if not os.access(exe, os.X_OK):
            say(f"no {exe}: build the benchmarks first (./run bench)")
            return 1
    if not shutil.which("curl"):
        say("'curl' is missing (./run bench installs it)")
        return 1

    os.makedirs(args.state, exist_ok=True)
    scratch = os.path.join(args.state, "scratch")
    os.makedirs(scratch, exist_ok=True)
    need = (args.big_mib * 3 + 64) * MIB + args.small_count * 8192
    tmpdir = None
    if os.path.isdir("/dev/shm"):
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > need:
            tmpdir = "/dev/shm"
    # Both downloads write to the same file system: a tmpfs when there is room, as the server's files.
    download_dir = os.path.join(tmpdir or args.state, f"qz-bench-downloads-{os.getpid()}")
    os.makedirs(download_dir, exist_ok=True)

    filt = re.compile(args.filter) if args.filter else None
    apache = hb.Apache(os.path.join(args.state, "apache"), tmpdir)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["TMPDIR"] = download_dir
    hb.LAUNCHER = hb.build_launcher(args.state)
    results, summaries = [], []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        apache.start()
        say(f"making the files in {apache.dav}")
        hb.make_files(apache, args.big_mib * MIB, args.small_count)
        for family, size, files, tools in benchmarks(args, apache, download_dir):
            if filt:
                tools = [t for t in tools if any(filt.search(n) for n in t.names)]
            if not tools:
                continue
            hb.run_family(family, tools, args.rounds, apache, env, scratch)
            for t in tools:
                for name in t.names:
                    results.append(hb.entry(name, t, t.runs, size, files))
            summaries.append(hb.summary(family, tools))
            curl_file = os.path.join(download_dir, "curl.bin")
            if os.path.exists(curl_file):
                os.unlink(curl_file)
    finally:
        apache.stop()
        shutil.rmtree(download_dir, ignore_errors=True)

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "executable": "run_qz_bench.py",
                               "curl": hb.tool_version(["curl", "--version"])},
                   "benchmarks": results}, f, indent=1)
    print("\n".join(summaries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
