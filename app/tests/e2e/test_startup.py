"""Start-up and exit of the real application: the standard-error lines, the token file, a second
launch, the configuration failure, and the ends by "Quit" and by signals with their clean-up."""
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import (App, AppTestCase, app_dir, fallback_socket, mark_installed, runtime_dir, token_file, wait_until)

START_LINES = [
    "[Hollistern] Hollistern Authenticator v0.6.0 starting...",
    "[Hollistern] Initializing enclave client...",
    "[Hollistern] Starting IPC server...",
    "[Hollistern] Starting passphrase enclave...",
    "[Hollistern] Showing window",
]


def read_token():
    with open(token_file()) as f:
        return f.read()


def files_named(name, top):
    found = []
    for directory, _, files in os.walk(top):
        found += [os.path.join(directory, f) for f in files if f == name]
    return found


class StartUp(AppTestCase):
    def test_writes_its_lines_in_order_and_a_fresh_token_file_each_start(self):
        tokens = []
        for _ in range(2):
            with self.running() as app:
                self.check_start(app, tokens)
        self.assertNotEqual(tokens[0], tokens[1])

    def check_start(self, app, tokens):
        lines = app.stderr_lines()
        self.assertEqual([l for l in lines if l in START_LINES], START_LINES)
        token = read_token()
        self.assertRegex(token, r"\A[0-9a-f]{64}\Z")
        self.assertEqual(stat.S_IMODE(os.stat(token_file()).st_mode), 0o600)
        tokens.append(token)
        app.window_id()
        self.assertEqual(app.quit(), 0)
        self.assertFalse(os.path.exists(token_file()))

    def test_the_start_line_tells_a_first_run_and_an_upgrade_and_the_page_follows(self):
        host = os.path.join(os.environ["HOME"], ".local", "bin", "hollistern-host")
        marker = os.path.join(os.environ["XDG_DATA_HOME"], "hollistern", ".setup_complete")
        for path in (host, marker):
            if os.path.exists(path):
                os.remove(path)
        try:
            with self.running(installed=False) as app:
                self.assertIn("[Hollistern] First run detected — showing setup wizard", app.stderr_lines())
                self.assertNotIn("[Hollistern] Showing window", app.stderr_lines())
                wait_until(lambda: app.control.eval("return document.querySelector('.wizard-container') !== null"),
                           60, "the installation wizard on a first run")
                self.assertEqual(app.quit(), 0)
            # An installed host without this release's marker: the page upgrades it quietly.
            os.makedirs(os.path.dirname(host), exist_ok=True)
            with open(host, "w") as f:
                f.write("an older host")
            os.chmod(host, 0o755)
            with self.running(installed=False) as app:
                self.assertIn("[Hollistern] Upgrade detected — showing setup wizard", app.stderr_lines())
                wait_until(lambda: os.path.exists(marker), 60, "the silent upgrade's marker")
                with open(marker) as f:
                    self.assertEqual(f.read(), "0.6.0")
                with open(host, "rb") as f:
                    self.assertNotEqual(f.read(), b"an older host", "the build's host replaced the old one")
                self.assertEqual(app.quit(), 0)
        finally:
            for path in (host, marker):
                if os.path.exists(path):
                    os.remove(path)
            mark_installed()

    def test_an_old_token_file_is_replaced_and_made_private(self):
        os.makedirs(os.path.dirname(token_file()), exist_ok=True)
        with open(token_file(), "w") as f:
            f.write("stale content from an unclean end, longer than any token " * 3)
        os.chmod(token_file(), 0o644)
        self.launch()
        self.assertRegex(read_token(), r"\A[0-9a-f]{64}\Z")
        self.assertEqual(stat.S_IMODE(os.stat(token_file()).st_mode), 0o600)

    def test_without_a_usable_runtime_directory_no_token_file_is_written_and_the_window_shows(self):
        for value in (None, ""):
            with self.subTest(XDG_RUNTIME_DIR=value), self.running(env={"XDG_RUNTIME_DIR": value}) as app:
                app.window_id()
                self.assertEqual(files_named("ws_auth_token", os.environ["HOLLISTERN_TEST_ROOT"]), [])
                self.assertEqual(files_named("ws_auth_token", f"/tmp/hollistern-{os.getuid()}"), [])
                self.assertTrue(os.path.exists(fallback_socket()))
                self.assertEqual(app.quit(), 0)
                self.assertFalse(os.path.exists(fallback_socket()))

    def test_a_planted_fallback_folder_stops_only_the_bridge_and_the_tray_image_is_in_the_cache(self):
        planted = os.path.dirname(fallback_socket())
        shutil.rmtree(planted, ignore_errors=True)
        elsewhere = tempfile.mkdtemp(prefix="planted-", dir=os.environ["HOLLISTERN_TEST_ROOT"])
        os.symlink(elsewhere, planted)  # refused like a folder someone else made: not ours to use
        try:
            with self.running(env={"XDG_RUNTIME_DIR": None}) as app:
                app.window_id()
                image = os.path.join(os.environ["XDG_CACHE_HOME"], "hollistern", "hollistern-tray.png")
                self.assertTrue(os.path.isfile(image))
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertTrue(any(line.startswith("[Hollistern] IPC server failed to start:")
                                    for line in app.stderr_lines()), app.stderr())
                self.assertNotIn("Failed to create the tray", app.stderr())
                self.assertEqual(app.quit(), 0)
        finally:
            os.unlink(planted)
            shutil.rmtree(elsewhere, ignore_errors=True)

    def test_a_failing_configuration_ends_with_101_before_any_window(self):
        app = self.keep(App(env={"HOLLISTERN_TEST_FAIL_CONFIG": "1"})).start(wait=False)
        self.assertEqual(app.wait_exit(), 101)
        self.assertIn("[Hollistern] Failed to build the application configuration:", app.stderr())
        self.assertIsNone(app.any_window_id())


class SecondLaunch(AppTestCase):
    def test_hands_over_keeps_the_first_token_and_shows_the_first_window(self):
        first = self.launch()
        token = read_token()
        wid = first.window_id()
        subprocess.run(["xdotool", "windowunmap", "--sync", wid], check=True)
        self.assertFalse(first.is_mapped())

        started = time.monotonic()
        second = self.keep(App(control=False)).start(wait=False)
        self.assertEqual(second.wait_exit(5), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(read_token(), token)
        wait_until(first.is_mapped, 30, "the first window shown again")


class Exit(AppTestCase):
    def test_quit_and_signals_end_with_0_removing_the_files_and_the_daemon(self):
        ends = [("quit", None), ("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]
        socket_path = os.path.join(runtime_dir(), "hollistern", "ipc.sock")
        for name, sig in ends:
            with self.subTest(end=name), self.running() as app:
                app.control.wait_event("enclave-ready")
                daemons = wait_until(app.daemon_pids, 30, "the spawned daemon")
                self.assertTrue(os.path.exists(token_file()))
                self.assertTrue(os.path.exists(socket_path))
                status = app.quit() if sig is None else app.stop(sig)
                self.assertEqual(status, 0, app.stderr())
                self.assertFalse(os.path.exists(token_file()))
                self.assertFalse(os.path.exists(socket_path))
                wait_until(lambda: not any(os.path.exists(f"/proc/{p}") and not is_zombie(p) for p in daemons),
                           10, "the daemon to end")

    def test_a_killed_application_leaves_no_daemon_behind(self):
        # Every run starts its daemon from the same $APPDIR, so its processes are every run's daemons.
        appdir = app_dir()
        for _ in range(5):
            app = App(appdir=appdir)
            try:
                app.start()
                app.control.wait_event("enclave-ready")
                wait_until(app.daemon_pids, 30, "the spawned daemon")
            finally:
                app.stop(signal.SIGKILL)
        with self.running(appdir=appdir) as last:
            last.control.wait_event("enclave-ready")
            live = lambda: [p for p in last.daemon_pids() if not is_zombie(p)]
            wait_until(lambda: len(live()) == 1, 15, "one daemon, the last run's")
            self.assertEqual(len(live()), 1)
            # The one left serves the last run.
            self.assertIn("ok", last.control.invoke("is_enclave_configured"))

    def test_closing_the_window_hides_it_and_the_process_lives(self):
        app = self.launch()
        wid = app.window_id()
        # Through the window manager's own binding, as a user's close would come.
        # A loaded machine can let the key reach the server before the window
        # manager has taken the focus it was asked for, so the close is asked
        # again while the window is still shown.
        def closed():
            if app.is_mapped():
                subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "alt+F4"], check=True)
                time.sleep(1)
            return not app.is_mapped()
        wait_until(closed, 30, "the window hidden")
        self.assertIsNone(app.process.poll())
        self.assertEqual(app.control.invoke("is_enclave_startup_done").keys(), {"ok"})


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return re.search(r"\) (\w)", f.read()).group(1) == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
