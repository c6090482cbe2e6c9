#!/usr/bin/python3
"""Benchmarks of the page's views in the real application, reported and never asserted:

- the TOTP list with 10, 30 and 50 accounts: the time from the click on the view's button to the
  first full screen of codes painted (every card in the list's viewport shows its digits), and the
  daemon's GetTotpCode records per minute while the view stays open (counted in its audit.log);
- a 1 MiB photo chosen in the settings panel (through the file chooser): the time from the choice
  until the daemon has stored it (its file renamed into place), and until the panel has drawn it
  again;
- the resident and proportional memory of the application and its WebKit processes after a while
  (--memory-seconds, 600 for the ten minutes) with the TOTP view open and 1,000 passkey requests
  created through the control socket and finished (denied through the page's command).

Times are taken inside the page (performance.now). Uses the end-to-end harness; run it on a test
build inside a private environment:

  HOLLISTERN_APP=build/rel/app/hollistern-app \\
  HOLLISTERN_DAEMON=build/rel/tarnwick-enclave/tarnwick-enclave HOLLISTERN_SOURCE_DIR=$PWD \\
  scripts/test-env --x11 -- bash -c 'export HOLLISTERN_TEST_ROOT=$(mktemp -d); \\
      /usr/bin/python3 bench/app_page_views_bench.py [--rate-seconds 60] [--memory-seconds 600] \\
      [--parts totp,photo,memory]'

The page weight (script and stylesheet, raw and Brotli) is bench/page_weight_bench.mjs.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "e2e"))
from harness import ROOT, App, code_requests, wait_until, write_settings  # noqa: E402

SECRET = "JBSWY3DPEHPK3PXP"
TOTP_BUTTON = 'button.activitybar-btn[data-tooltip="2FA / MFA"]'
PHOTO = os.path.join(ROOT, "bench-photo.png")
PHOTO_BYTES = 1024 * 1024
PASSKEY_REQUESTS = 1000

# Records when every card in the list's viewport first shows digits after the click, and the frame
# after that painted.
CODES_WATCH = """
    window.benchMark = { start: null, painted: null };
    const mark = window.benchMark;
    const full = () => {
        const body = document.querySelector('.panel-body');
        if (!body || !document.querySelector('.totp-manager')) return false;
        const view = body.getBoundingClientRect();
        const cards = [...document.querySelectorAll('.totp-account-card')].filter((card) => {
            const r = card.getBoundingClientRect();
            return r.bottom > view.top && r.top < view.bottom;
        });
        return cards.length > 0 && cards.every((card) =>
            /^[0-9]+$/.test(card.querySelector('.totp-code')?.textContent.replace(/\\s/g, '') ?? ''));
    };
    const watch = () => {
        if (mark.start === null || mark.painted !== null || !full()) return;
        mark.painted = -1;
        requestAnimationFrame(() => requestAnimationFrame(() => { mark.painted = performance.now(); }));
    };
    new MutationObserver(watch).observe(document.body, { childList: true, subtree: true, characterData: true });
    document.querySelector(%(button)s).addEventListener('click',
        () => { mark.start = performance.now(); }, { capture: true, once: true });
    return null;"""

# Records the photo's choice (the file input's change, on the wall clock) and the frame after the
# panel drew a photo again; the daemon's store is read off its file (the rename that ends it sets the
# file's change time).
PHOTO_WATCH = """
    window.benchPhoto = { start: null, painted: null };
    const mark = window.benchPhoto;
    const wall = () => performance.timeOrigin + performance.now();
    document.addEventListener('change', (e) => {
        if (e.target.id === 'photo-upload') mark.start = wall();
    }, { capture: true });
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
        draw.apply(this, args);
        if (mark.start !== null && mark.painted === null && this.canvas.classList.contains('settings-photo-canvas')) {
            mark.painted = -1;
            requestAnimationFrame(() => requestAnimationFrame(() => { mark.painted = wall(); }));
        }
    };
    return null;"""


def painted(app, name):
    return wait_until(lambda: (lambda m: m if m and m["painted"] not in (None, -1) else None)(
        app.control.eval(f"return window.{name}")), 300, f"{name} painted")


def add_accounts(app, first, last):
    for n in range(first, last):
        answer = app.control.invoke("add_totp_config", {
            "site": f"site{n:02}.example", "username": "alex", "secret": SECRET, "issuer": f"Site {n:02}",
            "account": "alex", "algorithm": "SHA1", "digits": 6, "period": 30})
        if "ok" not in answer:
            raise AssertionError(f"add_totp_config failed: {answer}")


def totp_list(app, accounts, rate_seconds):
    """(seconds to the first full screen, GetTotpCode records per minute while open)."""
    app.reload_page(".app-shell")
    app.control.eval(CODES_WATCH % {"button": json.dumps(TOTP_BUTTON)})
    opened = time.time()
    app.click(TOTP_BUTTON)
    wait_until(lambda: app.control.eval("return document.querySelectorAll('.totp-account-card').length") == accounts,
               60, f"the {accounts} cards")
    mark = painted(app, "benchMark")
    first_screen = (mark["painted"] - mark["start"]) / 1000.0
    time.sleep(max(0.0, opened + rate_seconds - time.time()))
    count = sum(1 for t in code_requests() if opened - 1 <= t <= opened + rate_seconds)
    return first_screen, count * 60.0 / rate_seconds


def write_photo():
    """A decodable PNG of noise padded after its end to exactly 1 MiB (the largest size allowed)."""
    png = subprocess.run(["convert", "-size", "560x560", "xc:", "+noise", "Random", "-depth", "8", "png:-"], check=True,
                         capture_output=True).stdout
    if len(png) > PHOTO_BYTES:
        raise AssertionError(f"the noise PNG is already {len(png)} bytes")
    with open(PHOTO, "wb") as f:
        f.write(png + bytes(PHOTO_BYTES - len(png)))


def photo(app):
    """(seconds until stored, seconds until drawn again) for the photo chosen in the settings panel."""
    write_photo()
    app.reload_page(".app-shell")
    app.click('button.activitybar-btn[data-tooltip="Settings"]')
    wait_until(lambda: app.control.eval("return document.querySelector('.settings-panel.open .save-button') !== null"),
               60, "the settings panel")
    app.control.eval(PHOTO_WATCH)
    app.click('.settings-photo-row button', 'Add Photo')
    mark = painted(app, "benchPhoto")
    stored = os.stat(os.path.join(os.environ["XDG_DATA_HOME"], "Hollistern", "safety_image.bin")).st_ctime_ns / 1e6
    return (stored - mark["start"]) / 1000.0, (mark["painted"] - mark["start"]) / 1000.0


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(parent, []).append(int(pid))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def memory(pid):
    """(name, Rss kB, Pss kB) of a process."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                values[parts[0]] = int(parts[1])
    return name, values.get("Rss:", 0), values.get("Pss:", 0)


def passkeys_and_memory(app, seconds):
    """1,000 passkey requests created and denied with the TOTP view open, then the memory of the
    application's processes once `seconds` have passed since the view opened."""
    app.reload_page(".app-shell")
    app.click(TOTP_BUTTON)
    opened = time.time()
    for n in range(PASSKEY_REQUESTS):
        answer = app.control.request(passkey_request={
            "kind": "create", "site": "webauthn.example", "rp_id": "webauthn.example", "username": f"user{n}",
            "user_display_name": f"User {n}", "user_handle": list(os.urandom(16)), "challenge": list(os.urandom(32))})
        if "ok" not in answer:
            raise AssertionError(f"passkey_request failed: {answer}")
        denied = app.control.invoke("deny_passkey_request", {"requestId": answer["ok"]})
        if "error" in denied:
            raise AssertionError(f"deny_passkey_request failed: {denied}")
        app.control.events.clear()
    requests_done = time.time() - opened
    # The view is brought back, in case a passkey dialog took its place.
    app.control.eval("document.querySelector('.passkey-modal .passkey-close-btn')?.click(); return null;")
    time.sleep(max(0.0, opened + seconds - time.time()))
    return requests_done, [memory(pid) for pid in process_tree(app.process.pid) if os.path.exists(f"/proc/{pid}")]


def report_memory(app, seconds):
    requests_done, rows = passkeys_and_memory(app, seconds)
    print(f"{PASSKEY_REQUESTS} passkey requests created and denied in {requests_done:.1f} s; memory after "
          f"{seconds:.0f} s with the TOTP view open:")
    for name, rss, pss in rows:
        print(f"  {name:24} RSS {rss / 1024:8.1f} MiB  PSS {pss / 1024:8.1f} MiB")
    print(f"  {'total':24} RSS {sum(r[1] for r in rows) / 1024:8.1f} MiB  PSS {sum(r[2] for r in rows) / 1024:8.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate-seconds", type=float, default=60)
    parser.add_argument("--memory-seconds", type=float, default=600)
    parser.add_argument("--parts", default="totp,photo,memory", help="a comma-separated choice of totp, photo, memory")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    # The runs are long: the session must not lock itself meanwhile.
    write_settings(inactivity_timeout_minutes=60)
    # The photo is picked through the application's file chooser, which a test build answers with this file.
    app = App(env={"HOLLISTERN_TEST_FILE_CHOOSER": PHOTO}).start()
    try:
        app.set_up_vault()
        added = 0
        for accounts in (10, 30, 50) if "totp" in parts else ():
            add_accounts(app, added, accounts)
            added = accounts
            first_screen, per_minute = totp_list(app, accounts, args.rate_seconds)
            print(f"TOTP list, {accounts:2} accounts: first full screen of codes painted {first_screen * 1000:8.1f} ms; "
                  f"GetTotpCode {per_minute:5.1f} per minute (over {args.rate_seconds:.0f} s open)", flush=True)
        if "photo" in parts:
            stored, shown = photo(app)
            print(f"1 MiB photo chosen in settings: stored {stored * 1000:8.1f} ms, drawn again {shown * 1000:8.1f} ms",
                  flush=True)
        if "memory" in parts:
            report_memory(app, args.memory_seconds)
    finally:
        app.close()


if __name__ == "__main__":
    main()
