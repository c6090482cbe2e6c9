"""The one harness of the application's end-to-end tests. Each test runs inside scripts/test-env
--x11 (private home, bus, keyring, Xvfb with openbox); the harness starts the real hollistern-app of
a test build with its control socket, the real daemon beside it (through $APPDIR), and optionally a
stand-in tray host and dbusmock's notification daemon, and reads the X server with xprop, xwininfo
and xdotool and ImageMagick's import.

Environment (set by ctest): HOLLISTERN_APP, HOLLISTERN_DAEMON, HOLLISTERN_SOURCE_DIR, and
HOLLISTERN_TEST_CALLER, the daemon tests' stand-in application (named as the daemon admits), through
which a test sends the daemon a command of its own.
"""
import contextlib
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

APP = os.environ["HOLLISTERN_APP"]
DAEMON = os.environ["HOLLISTERN_DAEMON"]
SOURCE_DIR = os.environ["HOLLISTERN_SOURCE_DIR"]
ROOT = os.environ["HOLLISTERN_TEST_ROOT"]
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-gi and python3-dbusmock
TITLE = "Hollistern Authenticator"
# A sanitizer build with a fresh web process takes a while to show its page.
START_TIMEOUT = 90
SCREEN = (1024, 768)
# Page source that waits until the entrance animations have ended and the last change is painted
# (endless animations, such as a spinner, are not waited for). A colour animating on a parent starts
# new ones on its children, hence the rounds; a view that keeps starting short animations (a
# countdown ring each second) is given up on after a few seconds.
SETTLE = """
    const settleEnd = performance.now() + 3000;
    while (performance.now() < settleEnd) {
        const running = document.getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
        if (running.length === 0) break;
        await Promise.race([Promise.all(running.map((a) => a.finished.catch(() => null))),
                            new Promise((r) => setTimeout(r, settleEnd - performance.now()))]);
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
"""
# The set-up answers of the tests' vault.
VAULT = {"isbn": "9780143039433", "page1": 12, "page2": 345,
         "template1": "Tonight may be loud after our choir hums a {username}",
         "template2": "Soon after a grey sea, our {site} ate!", "default_username": "alex@example.com",
         "password_length": 32}
PASSPHRASE = "amber violet canyon pebble orchid dunes"
PIN = "012345"


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def expired(self):
        return time.monotonic() >= self.end


def wait_until(predicate, seconds=30, what="condition"):
    """Polls `predicate` until it gives a true value (returned) or the time is up (failure): for
    states of other processes that no event announces, such as a window manager's property."""
    deadline = Deadline(seconds)
    while True:
        value = predicate()
        if value:
            return value
        if deadline.expired():
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def runtime_dir():
    return os.environ.get("XDG_RUNTIME_DIR")


def token_file():
    return os.path.join(runtime_dir(), "hollistern", "ws_auth_token")


def fallback_socket():
    return f"/tmp/hollistern-{os.getuid()}/ipc.sock"


def app_dir(daemon_bytes=None):
    """An $APPDIR whose usr/bin holds the daemon: the built one, or the bytes given."""
    directory = tempfile.mkdtemp(prefix="appdir-", dir=ROOT)
    os.makedirs(os.path.join(directory, "usr", "bin"))
    target = os.path.join(directory, "usr", "bin", "tarnwick-enclave")
    if daemon_bytes is None:
        shutil.copy2(DAEMON, target)
    else:
        with open(target, "wb") as f:
            f.write(daemon_bytes)
        os.chmod(target, 0o755)
    return directory


# Every entry of the application and the daemon: service "hollistern", the entry's name as its
# account, and the schema libsecret matches in their look-ups.
KEYSTORE_ATTRIBUTES = ["xdg:schema", "com.hollistern.Secret", "service", "hollistern"]


def read_entry(name):
    """The text of the test key store's entry `name`, or None when it is missing."""
    result = subprocess.run(["secret-tool", "lookup"] + KEYSTORE_ATTRIBUTES + ["account", name], capture_output=True,
                            text=True)
    return result.stdout if result.returncode == 0 else None


def write_entry(name, text):
    """Writes (or replaces) the test key store's entry `name`, as the programs' own writes do."""
    result = subprocess.run(["secret-tool", "store", f"--label={name}"] + KEYSTORE_ATTRIBUTES + ["account", name],
                            input=text, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"secret-tool store failed: {result.stderr}")


def code_requests():
    """The Unix seconds of the daemon's GetTotpCode records in its audit log."""
    stamps = []
    for path in glob.glob(os.path.join(os.environ["XDG_CONFIG_HOME"], "*", "audit.log")):
        with open(path) as f:
            for line in f:
                record = json.loads(line)
                if record["event"]["type"] == "get_totp_code":
                    stamps.append(record["ts"])
    return stamps


def write_settings(**values):
    """The settings file with the defaults changed by `values`."""
    directory = os.path.join(os.environ["XDG_CONFIG_HOME"], "hollistern")
    os.makedirs(directory, exist_ok=True)
    settings = {"inactivity_timeout_minutes": 5, "lock_on_system_sleep": True, "lock_on_screen_lock": True,
                "lock_on_user_switch": True, "pin_attempts_before_lockout": 5, "lockout_duration_seconds": 30,
                "totp_frequency_mode": "Always", "totp_validity_minutes": 15,
                "window_position": "TopRight", "always_on_top": True}
    settings.update(values)
    with open(os.path.join(directory, "settings.json"), "w") as f:
        json.dump(settings, f)


class Control:
    """The test control socket: one JSON object a line, answers matched by id, events kept."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.answers = {}

    def close(self):
        self.sock.close()

    def _read_line(self, deadline):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.sock], [], [], deadline.left())
            if not ready:
                raise AssertionError("the application did not answer in time")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the control socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def _pump(self, deadline):
        message = self._read_line(deadline)
        if "event" in message:
            self.events.append((message["event"], message["payload"]))
        else:
            self.answers[message["id"]] = message

    def request(self, timeout=60, **fields):
        self.next_id += 1
        request_id = self.next_id
        self.sock.sendall((json.dumps({"id": request_id, **fields}) + "\n").encode())
        deadline = Deadline(timeout)
        while request_id not in self.answers:
            self._pump(deadline)
        return self.answers.pop(request_id)

    def invoke(self, name, args=None):
        """{"ok": value} or {"error": text}."""
        answer = self.request(invoke=name, args=args or {})
        answer.pop("id")
        return answer

    def eval(self, source):
        answer = self.request(eval=source)
        if "error" in answer:
            raise AssertionError(f"page evaluation failed: {answer['error']}")
        return answer["ok"]

    def wait_event(self, name, timeout=60):
        deadline = Deadline(timeout)
        while True:
            for event in self.events:
                if event[0] == name:
                    return event
            self._pump(deadline)

    def drain(self, seconds=0.5):
        """Reads what arrives within `seconds` (events already on their way)."""
        deadline = Deadline(seconds)
        try:
            while not deadline.expired():
                self._pump(deadline)
        except AssertionError:
            pass


def mark_installed():
    """Makes the home look like a current installation (a host in ~/.local/bin and the set-up marker
    of this release), so that the page goes straight to the vault instead of the installation wizard."""
    home = os.environ["HOME"]
    bin_dir = os.path.join(home, ".local", "bin")
    host = os.path.join(bin_dir, "hollistern-host")
    if not os.path.exists(host):
        os.makedirs(bin_dir, exist_ok=True)
        with open(host, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(host, 0o755)
    marker_dir = os.path.join(os.environ.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share"), "hollistern")
    os.makedirs(marker_dir, exist_ok=True)
    with open(os.path.join(marker_dir, ".setup_complete"), "w") as f:
        f.write("0.6.0")


class App:
    """One run of hollistern-app."""

    def __init__(self, env=None, control=True, appdir=None, installed=True):
        if installed:
            mark_installed()
        self.env = dict(os.environ)
        self.env["APPDIR"] = appdir or app_dir()
        if control:
            self.control_path = os.path.join(tempfile.mkdtemp(prefix="control-", dir=ROOT), "control.sock")
            self.env["HOLLISTERN_TEST_CONTROL"] = self.control_path
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.stderr_path = tempfile.mktemp(prefix="app-stderr-", dir=ROOT)
        self.control = None
        self.process = None

    def start(self, wait=True):
        self.stderr_file = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([APP], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        if wait:
            self.wait_ready()
        return self

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr_lines(self):
        return [line for line in self.stderr().splitlines() if line.startswith("[Hollistern] ")]

    def wait_ready(self):
        """The control socket listens and the page has loaded."""
        wait_until(lambda: "Test control listening on" in self.stderr() or self.process.poll() is not None,
                   START_TIMEOUT, "the control socket")
        if self.process.poll() is not None:
            raise AssertionError(f"the application ended with {self.process.returncode}:\n{self.stderr()}")
        self.control = Control(self.control_path)
        self.control.request(events=True)
        wait_until(lambda: self.control.eval("return document.readyState === 'complete' && "
                                             "document.getElementById('root') !== null"),
                   START_TIMEOUT, "the page")
        return self

    def wait_exit(self, timeout=60):
        try:
            return self.process.wait(timeout)
        finally:
            self.stderr_file.close()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait_exit(timeout)

    def quit(self):
        self.control.request(quit=True)
        return self.wait_exit()

    def close(self):
        """Ends the run as the session would (SIGTERM), so that it cleans up; kills it if it hangs."""
        if self.control:
            self.control.close()
            self.control = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.wait_exit(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.wait_exit()

    def daemon_pids(self):
        """Processes of the daemon started by this run (its executable under our $APPDIR)."""
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe.startswith(self.env["APPDIR"]):
                pids.append(int(pid))
        return pids

    def daemon_command(self, line):
        """Sends the command `line` (one line of JSON) to this run's daemon as a second client would,
        over its private socket with the secret the application keeps in the key store; the reply."""
        pids = self.daemon_pids()
        if len(pids) != 1:
            raise AssertionError(f"expected one daemon of this run, found {pids}")
        with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
            argv = f.read().decode().split("\0")
        token = argv[argv.index("--pipe-token") + 1]
        socket_path = os.path.join(runtime_dir(), f"hollistern-enclave-{token}.sock")
        secret = read_entry("ipc_shared_secret")
        if not secret:
            raise AssertionError("no daemon secret in the key store")
        lines = run([os.environ["HOLLISTERN_TEST_CALLER"], "--socket", socket_path, "--secret", secret.strip(),
                     line]).splitlines()
        if len(lines) != 2 or "authenticated" not in lines[0]:
            raise AssertionError(f"the daemon did not take the command: {lines}")
        return json.loads(lines[1])

    # ---- The window, as the X server and the window manager have it --------------------------

    def window_id(self, timeout=START_TIMEOUT):
        return wait_until(lambda: find_window(visible_only=True), timeout, "the window")

    def any_window_id(self):
        """The window, mapped or not."""
        return find_window(visible_only=False)

    def is_mapped(self):
        wid = self.any_window_id()
        return wid is not None and "IsViewable" in run(["xwininfo", "-id", wid])

    def screenshot(self, name):
        """The window's part of the screen as a PNG (the whole screen when the window is not
        found); kept under $HOLLISTERN_SCREENSHOT_DIR when set."""
        directory = os.environ.get("HOLLISTERN_SCREENSHOT_DIR") or ROOT
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name + ".png")
        if self.control:
            # Entrance animations end and what the page last changed is painted first.
            self.control.eval(SETTLE + "return null;")
        wid = find_window(visible_only=True)
        crop = []
        if wid:
            x, y, w, h = frame_rect(wid)
            crop = ["-crop", f"{w}x{h}+{max(0, x)}+{max(0, y)}", "+repage"]
        run(["import", "-window", "root"] + crop + [path])
        return path

    # ---- A vault set up through the control socket -----------------------------------------

    def set_up_vault(self, unlock=True):
        """The daemon's set-up answers and the PIN (pages 12 and 345: PIN 012345), then the session
        unlocked with the passphrase when `unlock`; the page is loaded again so that its start-up
        sequence sees the new state."""
        for name, args in (("setup_passphrases", {"data": VAULT}), ("setup_pin", {"page1": 12, "page2": 345})) + (
                (("unlock_session", {"pepper": PASSPHRASE}),) if unlock else ()):
            answer = self.control.invoke(name, args)
            if "error" in answer:
                raise AssertionError(f"{name} failed: {answer['error']}")
        self.reload_page(".app-shell" if unlock else ".pin-entry-screen")

    def reload_page(self, shown, seconds=START_TIMEOUT):
        """Loads the page again and waits until the new document shows `shown` (a selector). An
        evaluation that the navigation cuts short counts as not yet."""
        self.control.request(eval="window.beforeReload = true; setTimeout(() => window.location.reload(), 0); return null;")

        def loaded():
            answer = self.control.request(eval=f"""
                return window.beforeReload !== true && document.readyState === 'complete' &&
                    document.querySelector({json.dumps(shown)}) !== null;""")
            return answer.get("ok") is True

        wait_until(loaded, seconds, f"{shown} after a page load")

    def screenshot_themes(self, name):
        """Screenshots in the dark and the light theme ("{name}-dark", "{name}-light"), the page left
        in the theme it had. The theme is switched on the page's root as its status bar button does,
        without the button, which a dialog may cover."""
        theme = "return document.documentElement.getAttribute('data-theme')"
        had = self.control.eval(theme)
        for shown, attribute in (("dark", "dark"), ("light", "")):
            self.control.eval(f"document.documentElement.setAttribute('data-theme', {json.dumps(attribute)}); return null;")
            self.screenshot(f"{name}-{shown}")
        self.control.eval(f"document.documentElement.setAttribute('data-theme', {json.dumps(had)}); return null;")

    def theme(self):
        """The page's theme, "dark" or "light"."""
        return self.control.eval(
            "return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light'")

    def use_theme(self, theme):
        """Switches to `theme` with the status bar's button, as the user does."""
        if self.theme() != theme:
            self.click("button.statusbar-btn", "Light" if theme == "light" else "Dark")
            wait_until(lambda: self.theme() == theme, 30, f"the {theme} theme")

    def open_install_wizard(self):
        """The installation wizard, opened from the settings panel."""
        self.click('button.activitybar-btn[data-tooltip="Settings"]')
        self.click("button.setup-wizard-button")
        wait_until(lambda: self.control.eval("return document.querySelector('.wizard-container') !== null"), 60,
                   "the installation wizard")

    # ---- The page through real input: the pointer and the keyboard of the X server ------------

    def activate(self):
        """Makes the window the active one (keyboard focus), retrying: a loaded window manager can
        drop a request."""
        wid = self.window_id()
        asked = [None]

        def active():
            if run(["xdotool", "getactivewindow"], check=False).strip() == wid:
                return True
            # Asked again only after a second: a request every poll would queue up behind a busy
            # window manager instead of reaching it.
            if asked[0] is None or time.monotonic() - asked[0] >= 1:
                run(["xdotool", "windowactivate", wid], check=False)
                asked[0] = time.monotonic()
            return False

        wait_until(active, 60, "the window active")
        return wid

    def element_point(self, selector, text=None, seconds=30):
        """The screen point at the centre of the first visible element matching `selector` (and
        holding `text`), once the page shows it and has settled; it is scrolled into view first."""
        source = f"""
            const text = {json.dumps(text)};
            const found = [...document.querySelectorAll({json.dumps(selector)})].find((e) =>
                e.getClientRects().length > 0 && (text === null || e.textContent.includes(text)));
            if (!found) return null;
            found.scrollIntoView({{block: 'nearest', inline: 'nearest'}});
            {SETTLE}
            const r = found.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) return null;
            return [r.left + r.width / 2, r.top + r.height / 2];"""
        where = wait_until(lambda: self.control.eval(source), seconds, f"{selector} {text or ''} on the page")
        x, y, _, _ = client_geometry(self.window_id())
        return round(x + where[0]), round(y + where[1])

    def click(self, selector, text=None):
        """A real click of the left button on the element."""
        self.activate()
        x, y = self.element_point(selector, text)
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def type(self, text):
        """Real key presses into whatever has the keyboard focus."""
        run(["xdotool", "type", "--delay", "15", "--", text])

    def key(self, *names):
        run(["xdotool", "key", "--delay", "15", "--"] + list(names))

    def fill(self, selector, text):
        """Clicks the field, waits until it has the focus, selects what it holds and types `text`."""
        self.click(selector)
        wait_until(lambda: self.control.eval(f"return document.activeElement?.matches({json.dumps(selector)}) ?? false"),
                   30, f"the focus in {selector}")
        self.key("ctrl+a")
        self.type(text)
        wait_until(lambda: self.control.eval("return document.activeElement.value") == text, 30,
                   f"{text!r} in {selector}")

    def type_pin(self, pin):
        """Types `pin` on the lock screen once its six boxes are empty and the first has the focus."""
        self.activate()
        wait_until(lambda: self.control.eval("""
            const boxes = [...document.querySelectorAll('.pin-digit')];
            return boxes.length === 6 && boxes.every((b) => b.value === '' && !b.disabled) &&
                document.activeElement === boxes[0];"""), 60, "the empty PIN boxes with the focus")
        self.type(pin)

    def unlock_with_pin(self, pin=PIN):
        """The typed PIN, then the main shell."""
        self.type_pin(pin)
        wait_until(lambda: self.control.eval("return document.querySelector('.app-shell') !== null"), 120,
                   "the main shell after the PIN")

    def shows(self, text):
        """Whether the page's visible text holds `text`."""
        return self.control.eval(f"return document.body.innerText.includes({json.dumps(text)})")

    def wait_text(self, text, seconds=60):
        wait_until(lambda: self.shows(text), seconds, f"{text!r} on the page")


def run(argv, check=True):
    result = subprocess.run(argv, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv[0]} failed: {result.stderr}")
    return result.stdout


def find_window(visible_only):
    """The application's window "main": titled so and of the application's class (the tray's
    stand-in icon carries the title too)."""
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", f"^{TITLE}$"]
    for wid in run(argv, check=False).split():
        if '"hollistern-app"' in run(["xprop", "-id", wid, "WM_CLASS"], check=False):
            return wid
    return None


def xprop(window_id):
    return run(["xprop", "-id", window_id])


def net_wm_state(window_id):
    line = [l for l in xprop(window_id).splitlines() if l.startswith("_NET_WM_STATE(ATOM)")]
    return line[0].split("=", 1)[1].replace(" ", "").split(",") if line else []


def size_hints(window_id):
    text = xprop(window_id)
    minimum = re.search(r"program specified minimum size: (\d+) by (\d+)", text)
    maximum = re.search(r"program specified maximum size: (\d+) by (\d+)", text)
    return (tuple(map(int, minimum.groups())) if minimum else None,
            tuple(map(int, maximum.groups())) if maximum else None)


def client_geometry(window_id):
    text = run(["xwininfo", "-id", window_id])
    value = lambda key: int(re.search(key + r":\s+(-?\d+)", text).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def frame_rect(window_id):
    """The outer frame: the client's rectangle grown by _NET_FRAME_EXTENTS."""
    x, y, w, h = client_geometry(window_id)
    match = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", xprop(window_id))
    left, right, top, bottom = map(int, match.groups()) if match else (0, 0, 0, 0)
    return x - left, y - top, w + left + right, h + top + bottom


class TrayHost:
    """The stand-in StatusNotifierWatcher of test-support."""

    def __init__(self):
        script = os.path.join(SOURCE_DIR, "test-support", "app", "python", "fake_sni_watcher.py")
        self.process = subprocess.Popen([PYTHON, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        assert self.read() == "ready"
        self.items = []

    def read(self, timeout=30):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("the tray host did not answer")
        return self.process.stdout.readline().rstrip("\n")

    def wait_item(self, timeout=START_TIMEOUT):
        line = self.read(timeout)
        assert line.startswith("item "), line
        self.items.append(line)
        return line

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.read()
        if answer.startswith("error"):
            raise AssertionError(answer)
        return answer

    def labels(self):
        return json.loads(self.command("labels"))

    def click(self, label):
        self.command(f"click {label}")

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


class DragSource:
    """test-support's drag source window at the screen's top left corner, offering `text` under the
    targets of `kind` ("text", "url" or "file"); drag() drags it with the real pointer onto a point."""

    def __init__(self, kind, text):
        script = os.path.join(SOURCE_DIR, "test-support", "app", "python", "drag_source.py")
        self.process = subprocess.Popen([PYTHON, script, kind, text, "0", "0"], stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        self.window = self.read()
        self.lines = []

    def read(self, timeout=30):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("the drag source did not answer")
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the drag source ended")
        return line.rstrip("\n")

    def drag(self, to, attempts=3, until_ended=True):
        """Presses in the middle of the source, moves in steps (past GTK's drag threshold, then as XDND
        motion over the target) onto `to` and releases there; the lines the source printed for this
        drag ("sent TARGET"..., "ended") are returned once it has ended, or without `until_ended`
        those of the first seconds after the release (a target that refuses a drop may leave the drag
        unfinished). A gesture that started no drag (on a busy machine the source can miss the press)
        leaves no line and is made again."""
        wait_until(lambda: "IsViewable" in run(["xwininfo", "-id", self.window]), 30, "the drag source shown")
        for _ in range(attempts):
            x, y, w, h = client_geometry(self.window)
            start = (x + w // 2, y + h // 2)
            run(["xdotool", "mousemove", "--sync", str(start[0]), str(start[1])])
            time.sleep(0.2)
            run(["xdotool", "mousedown", "1"])
            steps = 20
            for i in range(1, steps + 1):
                px = start[0] + (to[0] - start[0]) * i // steps
                py = start[1] + (to[1] - start[1]) * i // steps
                run(["xdotool", "mousemove", "--sync", str(px), str(py)])
                time.sleep(0.05)
            # A last small move on the target, so the target has answered a position there.
            run(["xdotool", "mousemove", "--sync", str(to[0] + 1), str(to[1])])
            time.sleep(0.3)
            run(["xdotool", "mouseup", "1"])
            lines = []
            if not until_ended:
                deadline = Deadline(3)
                while not deadline.expired() and select.select([self.process.stdout], [], [], deadline.left())[0]:
                    lines.append(self.read())
                if lines:
                    return lines
                continue
            try:
                while not lines or lines[-1] != "ended":
                    lines.append(self.read(15))
            except AssertionError:
                if lines:
                    raise
                continue
            return lines
        raise AssertionError(f"no drag started in {attempts} gestures")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()


class Notifications:
    """dbusmock's notification daemon, recording every Notify call."""

    def __init__(self):
        self.log = tempfile.mktemp(prefix="notify-", dir=ROOT)
        self.process = subprocess.Popen([PYTHON, "-m", "dbusmock", "--session", "--template", "notification_daemon",
                                         "-l", self.log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run(["gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"])

    def calls(self):
        try:
            with open(self.log) as f:
                return [line for line in f if "Notify" in line]
        except FileNotFoundError:
            return []

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class AppTestCase(unittest.TestCase):
    """Closes whatever a test started, even when it fails."""

    def setUp(self):
        self.started = []

    def tearDown(self):
        for thing in reversed(self.started):
            try:
                thing.close()
            except Exception:  # a test that failed midway may leave a half-started helper
                pass

    def keep(self, thing):
        self.started.append(thing)
        return thing

    def launch(self, **kwargs):
        return self.keep(App(**kwargs)).start()

    @contextlib.contextmanager
    def running(self, **kwargs):
        """A run that ends with the block, so that the next one in a loop is a first instance again."""
        app = App(**kwargs)
        try:
            yield app.start()
        finally:
            app.close()
