#!/usr/bin/python3
"""Benchmarks of the page's unlock and set-up in the real application, reported and never asserted:
the vault creation form's completion (its five commands with the Argon2id runs on both sides, from
the click on "Complete Setup" to the main shell painted; once, on a fresh profile), and the PIN
typed on the lock screen to the main shell painted (median of ten, from the sixth digit's key
press). Times are taken inside the page (performance.now), so the X server's and the harness's
delays do not count. Uses the end-to-end harness; run it on a test build inside a private
environment:

  HOLLISTERN_APP=build/rel/app/hollistern-app \\
  HOLLISTERN_DAEMON=build/rel/tarnwick-enclave/tarnwick-enclave HOLLISTERN_SOURCE_DIR=$PWD \\
  scripts/test-env --x11 -- bash -c 'export HOLLISTERN_TEST_ROOT=$(mktemp -d); \\
      /usr/bin/python3 bench/app_page_unlock_bench.py [--unlocks N]'
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "e2e"))
from harness import PASSPHRASE, PIN, VAULT, App, wait_until  # noqa: E402

# Records, in the page, when `selector` first shows after `start` and the frame after it is painted.
WATCH = """
    window.benchMark = { start: null, painted: null };
    const mark = window.benchMark;
    const watch = () => {
        if (mark.start === null || mark.painted !== null || !document.querySelector(%(selector)s)) return;
        requestAnimationFrame(() => requestAnimationFrame(() => { mark.painted = performance.now(); }));
        mark.painted = -1;
    };
    new MutationObserver(watch).observe(document.body, { childList: true, subtree: true });
    %(start)s
    return null;"""


def measured(app):
    mark = wait_until(lambda: (lambda m: m if m and m["painted"] not in (None, -1) else None)(
        app.control.eval("return window.benchMark")), 600, "the main shell painted")
    return (mark["painted"] - mark["start"]) / 1000.0


def vault_creation(app):
    """Fills the six steps through the page's own fields, then times the completion."""
    app.wait_text("Step 1: Book Information", 120)
    fields = [("#setup-isbn", VAULT["isbn"]), ("#setup-page1", str(VAULT["page1"])), ("#setup-page2", str(VAULT["page2"]))]
    for selector, text in fields:
        app.fill(selector, text)
    steps = [("Step 2: Username Template", VAULT["template1"].replace("{username}", "hymn"), "hymn"),
             ("Step 3: Site Template", VAULT["template2"].replace("{site}", "gull"), "gull")]
    app.click("button.btn-primary", "Next")
    for heading, text, word in steps:
        app.wait_text(heading)
        app.fill("textarea.phrase-input", text)
        app.click("button.word-button", word)
        app.click("button.btn-primary", "Next")
    app.wait_text("Step 4: Diceware Passphrase")
    app.fill("#setup-passphrase", PASSPHRASE)
    app.click("button.btn-primary", "Next")
    app.wait_text("Step 5: Final Settings")
    app.fill("#setup-username", VAULT["default_username"])
    app.click("button.btn-primary", "Next")
    app.wait_text("Step 6: Verification Photo")
    app.control.eval(WATCH % {"selector": "'.app-shell'", "start": """
        document.querySelector('.button-group .btn-primary').addEventListener('click',
            () => { mark.start = performance.now(); }, { capture: true, once: true });"""})
    app.click("button.btn-primary", "Complete Setup")
    return measured(app)


def pin_unlocks(app, unlocks):
    times = []
    for _ in range(unlocks):
        app.click("button.lock-btn")
        wait_until(lambda: app.control.eval("""
            const boxes = [...document.querySelectorAll('.pin-digit')];
            return boxes.length === 6 && document.activeElement === boxes[0];"""), 60, "the lock screen")
        app.control.eval(WATCH % {"selector": "'.app-shell'", "start": """
            const last = document.querySelectorAll('.pin-digit')[5];
            last.addEventListener('keydown', () => { mark.start = performance.now(); }, { capture: true, once: true });"""})
        app.activate()
        app.type(PIN)
        times.append(measured(app))
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unlocks", type=int, default=10)
    args = parser.parse_args()
    app = App().start()
    try:
        setup = vault_creation(app)
        print(f"vault creation completed to main shell painted: {setup * 1000:8.1f} ms (once, fresh profile)")
        times = pin_unlocks(app, args.unlocks)
        print(f"PIN typed to main shell painted:    median {statistics.median(times) * 1000:8.1f} ms "
              f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, {len(times)} unlocks)")
    finally:
        app.close()


if __name__ == "__main__":
    main()
