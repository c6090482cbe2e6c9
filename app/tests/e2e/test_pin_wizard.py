"""The PIN wizard in the real window: with the vault configured and the key store's "pin-hash"
removed, the next start shows the wizard; its six steps typed and clicked end on the lock screen,
where the typed PIN unlocks both sides."""
import unittest

from harness import PIN, VAULT, AppTestCase, run, wait_until


class PinWizard(AppTestCase):
    def next_step(self, app, title):
        app.click(".wizard-button-primary")
        wait_until(lambda: app.control.eval("return document.querySelector('.wizard-title')?.textContent") == title,
                   30, f"the step {title}")

    def test_wizard_then_lock_screen_and_the_typed_pin(self):
        with self.running() as app:
            app.set_up_vault()
        run(["secret-tool", "clear", "account", "pin-hash"])

        app = self.launch()
        wait_until(lambda: app.control.eval("return document.querySelector('.wizard-title')?.textContent") == "Book ISBN",
                   120, "the PIN wizard")
        app.fill("#wizard-isbn", VAULT["isbn"])
        app.screenshot("pin-wizard-isbn")
        self.next_step(app, "Page Numbers")
        # Three digits each, as the PIN has them.
        app.fill("#wizard-page1", PIN[:3])
        app.fill("#wizard-page2", PIN[3:])
        preview = lambda: app.control.eval("return document.querySelector('.pin-value')?.textContent ?? null")
        wait_until(lambda: preview() == PIN, 30, f"the PIN preview, not {preview()!r}")
        app.screenshot("pin-wizard-pages")
        self.next_step(app, "Passphrase Template 1")
        app.fill("textarea.phrase-input", VAULT["template1"].replace("{username}", "hymn"))
        app.click("button.word-button", "hymn")
        self.next_step(app, "Passphrase Template 2")
        app.fill("textarea.phrase-input", VAULT["template2"].replace("{site}", "gull"))
        app.click("button.word-button", "gull")
        self.next_step(app, "Default Settings")
        app.fill("#wizard-username", VAULT["default_username"])
        app.click("label.radio-option", "32 characters")
        self.next_step(app, "Review & Confirm")
        app.screenshot("pin-wizard-review")
        app.click(".wizard-button-primary")

        wait_until(lambda: app.control.eval("return document.querySelector('.pin-entry-screen') !== null"), 300,
                   "the lock screen after the wizard")
        self.assertEqual(app.control.invoke("is_pin_setup"), {"ok": True})
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})
        app.unlock_with_pin()
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        # The daemon's side is open too: a password comes.
        answer = app.control.invoke("generate_password_v2", {"site": "example.com", "username": "alex", "counter": 0})
        self.assertIn("ok", answer, answer)


if __name__ == "__main__":
    unittest.main()
