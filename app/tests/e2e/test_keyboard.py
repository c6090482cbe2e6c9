"""The page by keyboard and at a glance in the real window: ten Tabs from the main shell leave the
view in place (the closed settings panel takes no focus and nothing scrolls sideways); the vault
form refuses an ISBN without its digits before anything reaches the daemon; the PIN the vault form
shows for its pages is the PIN that unlocks; and screenshots of the screens in both themes."""
import unittest

from harness import PASSPHRASE, START_TIMEOUT, AppTestCase, wait_until

# Real Argon2 runs on both sides, in a sanitizer build.
SETUP_TIMEOUT = 300
# What the page shows of the shell's layout: the view beside the 48 px activity bar, the panel closed.
LAYOUT = """
    const content = document.querySelector('.content-panel').getBoundingClientRect();
    const panel = document.querySelector('.settings-panel');
    return {left: content.left, sideways: document.querySelector('.main-content').scrollLeft,
            panelOpen: panel.classList.contains('open'),
            focusInPanel: panel.contains(document.activeElement)};"""


def on_step(app, heading):
    app.wait_text(heading, START_TIMEOUT)


class Keyboard(AppTestCase):
    def test_ten_tabs_leave_the_view_in_place(self):
        app = self.launch()
        app.set_up_vault()
        app.activate()
        before = app.control.eval(LAYOUT)
        self.assertEqual(before, {"left": 48, "sideways": 0, "panelOpen": False, "focusInPanel": False})
        for n in range(10):
            app.key("Tab")
            with self.subTest(tab=n + 1):
                self.assertFalse(app.control.eval(LAYOUT)["focusInPanel"])
        app.screenshot("shell-after-ten-tabs")
        self.assertEqual(app.control.eval(LAYOUT), before)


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


class Screens(AppTestCase):
    def shot(self, app, name, selector):
        wait_until(lambda: app.control.eval(f"return document.querySelector({selector!r}) !== null"), 60, selector)
        app.screenshot_themes(name)

    def test_every_screen_of_the_shell_in_both_themes(self):
        app = self.launch()
        app.set_up_vault()
        self.shot(app, "shell-totp", ".info-section")
        app.click('.activitybar [data-tooltip="2FA / MFA"]')
        self.shot(app, "shell-2fa-empty", ".empty-state")
        app.click("button.btn-primary", "Add Account")
        self.shot(app, "dialog-add-totp", ".add-totp-modal")
        app.fill("#totp-site", "example.com")
        app.fill("#totp-username", "alex")
        app.fill("#totp-secret", "JBSWY3DPEHPK3PXP")
        app.key("Return")
        self.shot(app, "dialog-add-totp-verify", "#totp-test-code")
        app.key("Escape")
        app.click('.activitybar [data-tooltip="Passwords"]')
        app.fill("#site", "example.com")
        app.key("Return")
        self.shot(app, "shell-generator-password", ".password-result")
        app.click("button.btn-note")
        self.shot(app, "shell-generator-note", ".note-textarea")
        app.click("button.btn-secondary", "SSO Passwords")
        self.shot(app, "shell-generator-sso", ".sso-form")
        app.click('.activitybar [data-tooltip="Passkeys"]')
        self.shot(app, "shell-passkeys", ".passkey-manager-inline")
        app.click('.activitybar [data-tooltip="Settings"]')
        self.shot(app, "shell-settings", ".settings-panel.open .setting-group")
        app.fill("#timeout", "0")
        self.shot(app, "shell-settings-refused", "#timeout-error")
        app.fill("#timeout", "5")
        app.click("button.settings-button", "List Usernames")
        self.shot(app, "dialog-usernames", ".username-dialog")
        app.key("Escape")
        app.click("button.reset-button")
        self.shot(app, "dialog-reset", ".reset-dialog")
        app.key("Escape")
        app.click("button.setup-wizard-button")
        self.shot(app, "install-wizard-from-settings", ".wizard-close")
        app.key("Escape")
        self.shot(app, "shell-after-wizard", ".app-shell")
        app.click("button.lock-btn")
        self.shot(app, "lock-screen", ".pin-entry-screen")


if __name__ == "__main__":
    unittest.main()
