"""Screenshots of the main shell's screens, dialogs and panel in both themes, taken in the real
window through real input, for a look at alignment, clipped text and contrast."""
import unittest

from harness import AppTestCase, wait_until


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
        # The session code gate asks first; its code typed back and Enter make the password.
        self.shot(app, "shell-generator-prompt", "#totp-input")
        code = app.control.eval("return document.querySelector('.totp-validation .totp-code').textContent")
        wait_until(lambda: app.control.eval("return document.activeElement?.id === 'totp-input'"), 30, "the code field focused")
        app.type(code)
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
