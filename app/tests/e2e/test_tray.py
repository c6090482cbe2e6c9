"""The tray "main-tray" through a stand-in tray host: the menu's eleven labels in order and what
its items do to the window, the session and the page."""
import unittest

from harness import AppTestCase, TrayHost, wait_until

LABELS = ["Show/Hide", "TOTP View", "Password Generator", "Authenticator", "Push Approvals",
          "🔑 Virtual Security Key", "🔐 Passkey Manager", "Settings", "Setup Wizard", "Lock/Unlock", "Quit"]


class Tray(AppTestCase):
    def start_with_tray(self):
        tray = self.keep(TrayHost())
        app = self.launch()
        tray.wait_item()
        return tray, app

    def test_the_menu_holds_the_eleven_items_in_order(self):
        tray, _ = self.start_with_tray()
        self.assertEqual(tray.labels(), LABELS)

    def test_password_clears_the_panels_shows_the_window_then_names_the_view(self):
        tray, app = self.start_with_tray()
        app.window_id()
        tray.click("Show/Hide")  # hidden first, so that showing it is seen
        wait_until(lambda: not app.is_mapped(), 30, "the window hidden")
        app.control.eval("""window.seenViews = [];
            window.__hollistern.listen('navigate-to-view', (view) => window.seenViews.push(view));
            return null;""")
        app.control.events.clear()
        tray.click("Password Generator")
        app.control.wait_event("navigate-to-view")
        names = [e for e in app.control.events if e[0] in ("clear-panels", "navigate-to-view")]
        self.assertEqual(names, [("clear-panels", None), ("navigate-to-view", "password")])
        wait_until(app.is_mapped, 30, "the window shown")
        # The page got them too, through its listeners.
        self.assertEqual(wait_until(lambda: app.control.eval("return window.seenViews"), 30, "the page's listener"),
                         ["password"])

    def test_show_hides_a_shown_window_and_brings_back_a_hidden_one(self):
        tray, app = self.start_with_tray()
        app.window_id()
        tray.click("Show/Hide")
        wait_until(lambda: not app.is_mapped(), 30, "the window hidden")
        self.assertIsNone(app.process.poll())
        app.control.events.clear()
        tray.click("Show/Hide")
        wait_until(app.is_mapped, 30, "the window shown")
        self.assertEqual(app.control.wait_event("clear-panels"), ("clear-panels", None))

    def test_the_middle_click_acts_as_show(self):
        tray, app = self.start_with_tray()
        app.window_id()
        tray.command("activate-middle")
        wait_until(lambda: not app.is_mapped(), 30, "the window hidden by the middle click")

    def test_lock_locks_and_tells_the_page(self):
        tray, app = self.start_with_tray()
        tray.click("Lock/Unlock")
        self.assertEqual(app.control.wait_event("session-locked"), ("session-locked", None))
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})

    def test_quit_ends_the_application_with_0(self):
        tray, app = self.start_with_tray()
        app.window_id()
        tray.click("Quit")
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
