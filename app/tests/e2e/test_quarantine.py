"""A daemon executable that differs from the built one by one byte: the application refuses to start
it, warns with a critical desktop notification, tells the page, and refuses the commands that would
reach the daemon."""
import unittest

from harness import DAEMON, AppTestCase, Notifications, app_dir, wait_until


def changed_daemon():
    with open(DAEMON, "rb") as f:
        data = bytearray(f.read())
    data[-1] ^= 0x01
    return bytes(data)


class Quarantine(AppTestCase):
    def test_a_changed_daemon_puts_the_application_in_quarantine(self):
        notifications = self.keep(Notifications())
        app = self.launch(appdir=app_dir(changed_daemon()))
        event = app.control.wait_event("security-quarantine")
        self.assertIn("message", event[1])
        app.control.wait_event("enclave-ready")
        self.assertTrue(any("critical" in call.lower() or "urgency" in call.lower() or "SECURITY" in call
                            for call in notifications.calls()), notifications.calls())
        refused = app.control.invoke("validate_pin", {"pin": "123456"})
        self.assertIn("SECURITY ALERT", refused.get("error", ""))
        self.assertEqual(app.daemon_pids(), [])
        app.window_id()
        app.control.drain(2)  # the page renders what the events told it
        app.screenshot("quarantine")

    def test_screens_of_a_normal_start(self):
        app = self.launch()
        app.window_id()
        wait_until(lambda: app.control.eval("return document.body.innerText.includes('Starting Hollistern')"), 60,
                   "the starting screen")
        # Two frames later the screen is painted, not only in the document.
        app.control.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;")
        app.screenshot("starting")
        app.control.wait_event("enclave-ready")
        app.control.drain(2)
        app.screenshot("after-start")


if __name__ == "__main__":
    unittest.main(verbosity=2)
