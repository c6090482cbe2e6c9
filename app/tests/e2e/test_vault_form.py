"""The vault creation form in the real window on a fresh profile: an ISBN without its digits is
refused at its field before anything reaches the daemon; the PIN the form shows for its pages is the
PIN that unlocks."""
import unittest

from harness import PASSPHRASE, START_TIMEOUT, AppTestCase, wait_until

# Real Argon2 runs on both sides, in a sanitizer build.
SETUP_TIMEOUT = 300


def on_step(app, heading):
    app.wait_text(heading, START_TIMEOUT)


class VaultForm(AppTestCase):
    def test_an_isbn_without_its_digits_is_refused_at_its_field(self):
        app = self.launch()
        on_step(app, "Step 1: Book Information")
        app.fill("#setup-isbn", "my favourite novel")
        app.fill("#setup-page1", "12")
        app.fill("#setup-page2", "345")
        app.click("button.btn-primary", "Next")
        wait_until(lambda: app.control.eval("return document.querySelector('#setup-isbn-error')?.textContent ?? null")
                   == "ISBN must have 10-13 digits (with or without hyphens)", 30, "the refusal beside the ISBN")
        app.screenshot("setup-isbn-refused")
        self.assertTrue(app.shows("Step 1: Book Information"))
        # Nothing reached the daemon.
        self.assertEqual(app.control.invoke("is_enclave_configured"), {"ok": False})
        # The refusal goes as the field changes.
        app.fill("#setup-isbn", "978-0-14-303943-3")
        wait_until(lambda: app.control.eval("return document.querySelector('#setup-isbn-error') === null"), 30,
                   "the refusal gone")

    def test_the_pin_shown_for_the_pages_is_the_pin_that_unlocks(self):
        app = self.launch()
        on_step(app, "Step 1: Book Information")
        app.fill("#setup-isbn", "9780143039433")
        app.fill("#setup-page1", "7")
        app.fill("#setup-page2", "42")
        shown = wait_until(lambda: app.control.eval("return document.querySelector('.pin-preview .pin-value')?.textContent"),
                           30, "the PIN the pages make")
        self.assertEqual(shown, "007042")
        app.screenshot("setup-pin-shown")
        app.click("button.btn-primary", "Next")
        on_step(app, "Step 2: Username Template")
        app.fill("textarea.phrase-input", "Tonight may be loud after our choir hums a hymn")
        app.click("button.word-button", "hymn")
        app.click("button.btn-primary", "Next")
        on_step(app, "Step 3: Site Template")
        app.fill("textarea.phrase-input", "Soon after a grey sea, our gull ate!")
        app.click("button.word-button", "gull")
        app.click("button.btn-primary", "Next")
        on_step(app, "Step 4: Diceware Passphrase")
        app.fill("#setup-passphrase", PASSPHRASE)
        app.click("button.btn-primary", "Next")
        on_step(app, "Step 5: Final Settings")
        app.fill("#setup-username", "alex@example.com")
        # Enter submits the step as the button does.
        app.key("Return")
        on_step(app, "Step 6: Verification Photo")
        app.click("button.btn-primary", "Complete Setup")
        wait_until(lambda: app.control.eval("return document.querySelector('.app-shell') !== null"), SETUP_TIMEOUT,
                   "the main shell after set-up")
        app.click("button.lock-btn")
        app.unlock_with_pin(shown)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})



if __name__ == "__main__":
    unittest.main()
