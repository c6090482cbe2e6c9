#!/usr/bin/python3
"""The idle window, reported and never asserted: the real application with its vault unlocked and
the main shell shown, left alone, beside its floors in the same run: bench/bare_webview_window (one
GTK window with one WebKitWebView on a static page, with the application's web view settings and
window size), and the same page rewriting one line of text once a second, the work of the main
shell's auto-lock countdown. For each, after a settle time: the CPU time of the program and every
process below it (its WebKit web and network processes) over --idle seconds, as a share of one
core, and then the resident (RSS) and proportional (PSS) memory of those processes, summed. RSS is
the figure to compare: PSS divides every shared page among all the processes of the machine that
map it, so it moves with whatever else runs (another WebKit program elsewhere halves a shared
library's share). The daemon is the application's peer, not one of its processes: its figures are
shown on a line of their own. The windows are measured one after the other, so that none covers
another. The application's push client retries an unreachable push service with a growing pause
(at most a minute): a settle time of 30 s or more leaves at most one retry in a minute's idle.
Run on a test build (it needs the control socket) inside a private environment:

  HOLLISTERN_APP=build/rel/app/hollistern-app HOLLISTERN_DAEMON=build/rel/tarnwick-enclave/tarnwick-enclave \\
  HOLLISTERN_BARE_WINDOW=build/rel/bench/bare_webview_window HOLLISTERN_SOURCE_DIR=$PWD \\
  scripts/test-env --x11 -- /usr/bin/python3 bench/app_shell_idle_bench.py [--runs 3] [--idle 60] [--settle 30]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "e2e"))
from harness import PASSPHRASE, ROOT, App, wait_until  # noqa: E402
from app_shell_window_bench import descendants, memory_of, process_name  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User and system time of every thread of `pid`, alive or ended, in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def tree(pid, left_out):
    return [p for p in [pid] + descendants(pid) if p not in left_out]


def idle_figures(pid, idle, left_out=()):
    """(share of a core in percent over `idle` seconds, rows of (name, share, rss KiB, pss KiB)) for
    `pid` and the processes below it but those `left_out` and theirs."""
    left_out = set(left_out) | {d for p in left_out for d in descendants(p)}
    before = {p: cpu_ticks(p) for p in tree(pid, left_out)}
    started = time.monotonic()
    time.sleep(idle)
    elapsed = time.monotonic() - started
    after = {p: cpu_ticks(p) for p in tree(pid, left_out)}

    def share_of(ticks):
        return 100.0 * ticks / TICKS_PER_SECOND / elapsed

    rows = [(process_name(p), share_of(after[p] - before.get(p, 0)), *memory_of(p)) for p in after]
    return sum(r[1] for r in rows), rows


def print_figures(label, share, rows):
    rss = sum(r[2] for r in rows)
    pss = sum(r[3] for r in rows)
    print(f"  {label:16s} CPU {share:6.3f} % of a core   RSS {rss / 1024:7.1f} MiB   PSS {pss / 1024:7.1f} MiB")
    for name, one_share, one_rss, one_pss in rows:
        print(f"    {name:16s} CPU {one_share:6.3f} %   RSS {one_rss / 1024:7.1f} MiB   PSS {one_pss / 1024:7.1f} MiB")
    return rss, pss


def bare_window(settle, idle, tick=False):
    data = tempfile.mkdtemp(prefix="bare-window-", dir=ROOT)
    process = subprocess.Popen([os.environ["HOLLISTERN_BARE_WINDOW"], data] + (["tick"] if tick else []),
                               stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        if process.stdout.readline().strip() != "ready":
            raise AssertionError("the bare window did not load its page")
        time.sleep(settle)
        return idle_figures(process.pid, idle)
    finally:
        process.terminate()
        process.wait(30)


def application(settle, idle, first, env=None):
    """The application with the vault set up (first run) or unlocked again (later runs, the vault
    being kept in the private home), the main shell shown, the control socket quiet."""
    app = App(env=env).start()
    try:
        app.control.wait_event("enclave-ready", 120)
        if first:
            app.set_up_vault(unlock=True)
        else:
            answer = app.control.invoke("unlock_session", {"pepper": PASSPHRASE})
            if "error" in answer:
                raise AssertionError(f"unlock_session failed: {answer['error']}")
            app.reload_page(".app-shell")
        wait_until(lambda: app.control.eval("return document.querySelector('.app-shell') !== null"), 60,
                   "the main shell")
        time.sleep(settle)
        daemon = app.daemon_pids()
        share, rows = idle_figures(app.process.pid, idle, left_out=daemon)
        return share, rows, [(process_name(p), *memory_of(p)) for p in daemon]
    finally:
        app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=30.0)
    args = parser.parse_args()
    for run in range(args.runs):
        print(f"run {run + 1}: idle {args.idle:.0f} s after {args.settle:.0f} s of settling")
        bare_share, bare_rows = bare_window(args.settle, args.idle)
        bare_rss, bare_pss = print_figures("bare window", bare_share, bare_rows)
        tick_share, tick_rows = bare_window(args.settle, args.idle, tick=True)
        print_figures("bare, ticking", tick_share, tick_rows)
        share, rows, daemon = application(args.settle, args.idle, first=run == 0)
        rss, pss = print_figures("application", share, rows)
        for name, daemon_rss, one_pss in daemon:
            print(f"    (the daemon {name}: RSS {daemon_rss / 1024:.1f} MiB, PSS {one_pss / 1024:.1f} MiB, not counted)")
        print(f"  application / bare window: RSS {rss / bare_rss:.2f}x, PSS {pss / bare_pss:.2f}x, CPU {share:.3f} % against {bare_share:.3f} % "
              f"({tick_share:.3f} % with a line rewritten once a second)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
