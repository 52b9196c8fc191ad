#!/usr/bin/env python3
"""ListMembers of a 10,000-entry folder on a private Apache, beside curl, davix-ls and rclone.

Usage: run_listmembers_bench.py [--rounds N] [--filter REGEX] [--out FILE] [--client EXE]
                                [--state DIR] [--entries N]

Starts Apache (mod_dav, prefork) the way bench/http/run_http_bench.py does, makes the folder
/dav/many/ with N files (default 10,000) directly in the served tree, then runs each tool once
as a warm-up and N rounds interleaved (ours, curl, davix, rclone, ours, ...), each a whole
process timed from outside (wall, CPU, peak RSS from wait4). Medians go to a
Google-Benchmark-style JSON file for bench/report.py:

  ListMembers10000/ours              bench_listmembers_client: KVX_DAVListMembers of the folder
  ListMembers10000/baseline          curl -X PROPFIND -H 'Depth: 1' (allprop), body discarded
  ListMembers10000/baseline:davix    davix-ls -l dav://.../many/
  ListMembers10000/baseline:curl_same_body
                                     curl sending our PROPFIND body: the server's own pace for the
                                     properties we ask for, the floor of ours
  ListMembers10000/baseline:rclone   rclone lsjson remote:many (two Depth-1 PROPFINDs)

Each run is checked: Apache must have logged a 207 PROPFIND of the folder, and ours, davix and
rclone must have listed every entry. "response_mib" is the PROPFIND body the tool made Apache
send (all its PROPFINDs together). Only 127.0.0.1 is contacted; every run has a time limit.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "http"))
import run_http_bench as hb  # noqa: E402  (the Apache, launcher and round machinery)

MIB = 1024 * 1024
FOLDER = "many"
# What KVX_DAVListMembers sends: the common properties, as the library writes them.
COMMON_PROPS = ("getlastmodified", "getcontentlength", "getcontenttype", "lockdiscovery", "resourcetype",
                "displayname")
OUR_BODY = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
            + "".join(f"  <x0:{p}/>\n" for p in COMMON_PROPS) + " </x0:prop>\n</x0:propfind>")


def say(text):
    print(f"listmembers-bench: {text}", file=sys.stderr, flush=True)


def make_folder(apache, entries):
    """entries small files in the served tree, owned like the rest of it."""
    folder = os.path.join(apache.dav, FOLDER)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    st = os.stat(apache.dav)
    for i in range(entries):
        path = os.path.join(folder, f"f{i:05d}.txt")
        with open(path, "w") as f:
            f.write(f"entry {i}\n")
        if os.geteuid() == 0:
            os.chown(path, st.st_uid, st.st_gid)
    if os.geteuid() == 0:
        os.chown(folder, st.st_uid, st.st_gid)


def stdout_text(scratch):
    with open(os.path.join(scratch, "stdout"), errors="replace") as f:
        return f.read()


def listed(entries, scratch, count_entries):
    """Apache logged a 207 PROPFIND of the folder, and the tool's output names every entry."""
    def check(lines, run):
        finds = [l for l in lines if l[4] == "PROPFIND" and l[5].rstrip("/") == f"/dav/{FOLDER}"]
        if not finds or any(l[2] != 207 for l in finds):
            return f"Apache did not log a 207 PROPFIND of /dav/{FOLDER}/ (saw {finds[-1:] or 'nothing'})"
        run.response_bytes = sum(l[3] for l in finds)
        if count_entries:
            got = count_entries(stdout_text(scratch))
            if got != entries:
                return f"listed {got} entries, not {entries}"
        return None
    return check


def ours_count(text):
    m = re.search(r"members=(\d+)", text)
    return int(m[1]) if m else -1


def davix_count(text):
    return sum(1 for line in text.splitlines() if re.search(r"\bf\d{5}\.txt$", line))


def rclone_count(text):
    try:
        return sum(1 for item in json.loads(text) if not item.get("IsDir"))
    except ValueError:
        return -1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=int(os.environ.get("HTTP_BENCH_ROUNDS", "5")),
                   help="measured rounds (default 5, or HTTP_BENCH_ROUNDS)")
    p.add_argument("--filter", default="", help="regex: only tools whose JSON name matches")
    p.add_argument("--out", default=os.path.join(ROOT, "build", "release", "bench-results", "bench_listmembers.json"))
    p.add_argument("--client", default=os.path.join(ROOT, "build", "release", "bench", "dav",
                                                    "bench_listmembers_client"))
    p.add_argument("--state", default=os.path.join(ROOT, "build", "release", "bench-listmembers"))
    p.add_argument("--entries", type=int, default=10000)
    args = p.parse_args()
    args.state = os.path.abspath(args.state)

    for program in ("curl", "davix-ls", "rclone", "bash"):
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
    tmpdir = "/dev/shm" if os.path.isdir("/dev/shm") else None
    filt = re.compile(args.filter) if args.filter else None
    apache = hb.Apache(os.path.join(args.state, "apache"), tmpdir)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["RCLONE_CONFIG"] = os.path.join(args.state, "rclone.conf")
    hb.LAUNCHER = hb.build_launcher(args.state)
    family = f"ListMembers{args.entries}"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    results = []
    try:
        apache.start()
        remote = hb.REMOTE.upper()
        env[f"RCLONE_CONFIG_{remote}_TYPE"] = "webdav"
        env[f"RCLONE_CONFIG_{remote}_URL"] = apache.url + "/"
        env[f"RCLONE_CONFIG_{remote}_VENDOR"] = "other"
        say(f"making {args.entries} files in {apache.dav}/{FOLDER}")
        make_folder(apache, args.entries)
        url = f"{apache.url}/{FOLDER}/"
        body_file = os.path.join(args.state, "propfind-body.xml")
        with open(body_file, "w") as f:
            f.write(OUR_BODY)
        dav_url = "dav://" + url.split("://", 1)[1]
        n = args.entries
        tools = [
            hb.Tool([f"{family}/ours"], "ours KVX_DAVListMembers", [args.client, url],
                    listed(n, scratch, ours_count)),
            hb.Tool([f"{family}/baseline"], "curl PROPFIND Depth 1",
                    ["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-X", "PROPFIND", "-H", "Depth: 1", url],
                    listed(n, scratch, None)),
            hb.Tool([f"{family}/baseline:davix"], "davix-ls -l", ["davix-ls", "-l", dav_url],
                    listed(n, scratch, davix_count)),
            hb.Tool([f"{family}/baseline:curl_same_body"], "curl PROPFIND, our body",
                    ["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-X", "PROPFIND", "-H", "Depth: 1",
                     "-H", "Content-Type: text/xml", "--data-binary", "@" + body_file, url],
                    listed(n, scratch, None)),
            hb.Tool([f"{family}/baseline:rclone"], "rclone lsjson",
                    ["rclone", "--config", env["RCLONE_CONFIG"], "lsjson", f"{hb.REMOTE}:{FOLDER}"],
                    listed(n, scratch, rclone_count)),
        ]
        if not ours:
            tools = tools[1:]
        if filt:
            tools = [t for t in tools if any(filt.search(name) for name in t.names)]
        if not tools:
            say("no ListMembers tool matches the filter")
            return 0
        hb.run_family(family, tools, args.rounds, apache, env, scratch)
        for t in tools:
            e = hb.entry(t.names[0], t, t.runs, None, None)
            if not e.get("error_occurred"):
                e["entries_per_s"] = n / e["real_time"]
                sizes = [r.response_bytes for r in t.runs if getattr(r, "response_bytes", None)]
                if sizes:
                    e["response_mib"] = statistics.median(sizes) / MIB
            results.append(e)
        summary = hb.summary(family, tools)
    finally:
        apache.stop()

    doc = {
        "context": {
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "executable": "bench/dav/run_listmembers_bench.py",
            "num_cpus": os.cpu_count(),
            "rounds": args.rounds,
            "entries": args.entries,
            "method": "whole processes timed from outside, one warm-up round, rounds interleaved, medians",
            "server": hb.tool_version(["/usr/sbin/apache2", "-v"]).split(":", 1)[-1].strip()
                      + ", prefork, files on " + (tmpdir or "disk"),
            "curl": hb.tool_version(["curl", "--version"]),
            "davix": hb.tool_version(["davix-ls", "--version"]),
            "rclone": hb.tool_version(["rclone", "version"]),
        },
        "benchmarks": results,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=2)
    print("\n== ListMembers benchmark: wall medians and per-round ratios to the first tool", file=sys.stderr)
    print(summary, file=sys.stderr)
    failed = [r["name"] for r in results if r.get("error_occurred")]
    if failed:
        say("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
