#!/usr/bin/python3
"""Benchmarks of the application's window, reported and never asserted: launch to the window mapped,
to the page's first paint and to "enclave-ready" (medians of ten launches); resident and
proportional memory of the application and its WebKit processes 60 s after a start; the page's
`invoke` round trip (median and 99th percentile) and an event's way from the application to a
listener of the page. Uses the end-to-end harness; run it on a test build (it needs the control
socket) inside a private environment:

  HOLLISTERN_APP=build/plain/app/hollistern-app \\
  HOLLISTERN_DAEMON=build/plain/tarnwick-enclave/tarnwick-enclave HOLLISTERN_SOURCE_DIR=$PWD \\
  scripts/test-env --x11 -- /usr/bin/python3 bench/app_shell_window_bench.py [--launches N] [--settle S]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "e2e"))
from harness import App, find_window, wait_until  # noqa: E402


def launch_times(launches):
    mapped, painted, ready = [], [], []
    for _ in range(launches):
        started_wall = time.time()
        started = time.monotonic()
        app = App().start(wait=False)
        try:
            wait_until(lambda: find_window(visible_only=True), 120, "the window")
            mapped.append(time.monotonic() - started)
            app.wait_ready()
            app.control.wait_event("enclave-ready", 120)
            ready.append(time.monotonic() - started)
            # The page's own first paint, on the wall clock, against the launch.
            paint = app.control.eval("""
                const entry = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
                  || performance.getEntriesByType('paint')[0];
                return entry ? performance.timeOrigin + entry.startTime : null;""")
            if paint is not None:
                painted.append(paint / 1000.0 - started_wall)
        finally:
            app.close()
    return mapped, painted, ready


def memory_of(pid):
    """(rss, pss) in KiB from smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                values[key] = int(rest.split()[0])
    return values.get("Rss", 0), values.get("Pss", 0)


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                children.append(int(entry))
        except OSError:
            continue
    return children + [d for c in children for d in descendants(c)]


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def memory_after(settle):
    app = App().start()
    try:
        app.control.wait_event("enclave-ready", 120)
        time.sleep(settle)  # the measurement is of the settled application, not a test's wait
        rows = [("hollistern-app", *memory_of(app.process.pid))]
        for child in descendants(app.process.pid):
            name = process_name(child)
            if name.startswith("WebKit"):
                rows.append((name, *memory_of(child)))
        return rows
    finally:
        app.close()


def page_timings(rounds):
    app = App().start()
    try:
        app.control.wait_event("enclave-ready", 120)
        result = {}
        for command in ("get_quarantine_status", "is_enclave_configured"):
            result[command] = app.control.eval(f"""
                const times = [];
                for (let i = 0; i < {rounds}; ++i) {{
                  const t = performance.now();
                  try {{ await window.__hollistern.invoke('{command}', {{}}); }} catch (e) {{ }}
                  times.push(performance.now() - t);
                }}
                times.sort((a, b) => a - b);
                return [times[Math.floor(times.length / 2)], times[Math.floor(times.length * 0.99)]];""")
        result["event"] = app.control.eval(f"""
            const times = [];
            for (let i = 0; i < {rounds}; ++i) {{
              let stop;
              const arrived = new Promise((resolve) => {{ stop = window.__hollistern.listen('show-password-generator', resolve); }});
              const t = performance.now();
              await window.__hollistern.invoke('show_password_generator', {{ site: 'bench.example' }});
              await arrived;
              times.push(performance.now() - t);
              stop();
            }}
            times.sort((a, b) => a - b);
            return [times[Math.floor(times.length / 2)], times[Math.floor(times.length * 0.99)]];""")
        return result
    finally:
        app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launches", type=int, default=10)
    parser.add_argument("--settle", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=500)
    args = parser.parse_args()

    mapped, painted, ready = launch_times(args.launches)
    print(f"launch to window mapped:   median {statistics.median(mapped) * 1000:8.1f} ms ({len(mapped)} launches)")
    if painted:
        print(f"launch to first paint:     median {statistics.median(painted) * 1000:8.1f} ms")
    print(f"launch to enclave-ready:   median {statistics.median(ready) * 1000:8.1f} ms")

    for name, rss, pss in memory_after(args.settle):
        print(f"memory {args.settle:.0f} s after start, {name:22s} RSS {rss / 1024:8.1f} MiB  PSS {pss / 1024:8.1f} MiB")

    for name, (median, p99) in page_timings(args.rounds).items():
        label = "event to listener (with its command)" if name == "event" else f"invoke {name}"
        print(f"{label:40s} median {median:7.3f} ms  p99 {p99:7.3f} ms")


if __name__ == "__main__":
    main()
