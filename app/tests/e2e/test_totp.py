"""The TOTP list and its add dialog in the real window: an account added by hand and verified with
oathtool's code is listed with oathtool's code and a running ring; a dialog closed before its
verification leaves no account; a URI import of an 8-digit SHA256 account fills the secret itself
and asks for 8 digits; no expected code is shown anywhere; after the window was hidden across a
period boundary, the cards show the new period's codes once it is shown again."""
import time
import unittest

from harness import App, AppTestCase, run, wait_until

SECRET = "JBSWY3DPEHPK3PXP"
URI_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"


def oathtool(secret, digits=6, algorithm="sha1"):
    return run(["oathtool", f"--totp={algorithm}", "-d", str(digits), "-b", secret]).strip()


class Totp(AppTestCase):
    def open_dialog(self, app):
        app.click('button.btn-add-account, .empty-state button.btn-primary')
        wait_until(lambda: app.control.eval("return document.querySelector('.modal-content') !== null"), 30,
                   "the add dialog")

    def verify_with(self, app, code_of):
        """Types the current code into the verify step (again after a period boundary) until the
        dialog reports the account verified."""
        def verified():
            if app.shows("TOTP account verified and saved"):
                return True
            app.fill("input.code-input", code_of())
            app.click(".modal-content button.btn-primary", "Verify & Save")
            wait_until(lambda: app.control.eval("""
                return !document.querySelector('input.code-input') || !document.querySelector('input.code-input').disabled;"""),
                       60, "the verification answered")
            return app.shows("TOTP account verified and saved")
        wait_until(verified, 180, "the account verified")

    def add(self, app, fields, digits, shot=None):
        """Fills the manual form (field id to text), adds the account and waits for the verify step
        asking for `digits` digits."""
        for field, text in fields.items():
            app.fill(f"#totp-{field}", text)
        if shot:
            app.screenshot_themes(shot)
        app.click(".modal-content button.btn-primary", "Add Account")
        app.wait_text(f"Enter the current {digits}-digit code for")
        self.assertEqual(app.control.eval("return document.querySelector('input.code-input').maxLength"), digits)

    def card_code(self, app, site):
        return app.control.eval(f"""
            const card = [...document.querySelectorAll('.totp-account-card')].find((c) => c.dataset.key.startsWith({site!r}));
            return card ? card.querySelector('.totp-code').textContent.replace(/\\s/g, '') : null;""")

    def test_added_by_hand_uri_import_and_a_closed_dialog(self):
        app = self.launch()
        app.set_up_vault()
        app.click('button.activitybar-btn[data-tooltip="2FA / MFA"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.totp-manager') !== null"), 30,
                   "the accounts view")

        # By hand, verified with oathtool's code.
        self.open_dialog(app)
        self.add(app, {"site": "github.com", "username": "alex", "secret": SECRET, "issuer": "GitHub",
                       "account": "alex@example.com"}, 6, shot="totp-add-dialog")
        self.verify_with(app, lambda: oathtool(SECRET))
        wait_until(lambda: app.control.eval("return document.querySelector('.modal-content') === null"), 30,
                   "the dialog closed")
        wait_until(lambda: self.card_code(app, "github.com") == oathtool(SECRET), 60, "oathtool's code on the card")
        first = app.control.eval("return document.querySelector('.timer-text').textContent")
        wait_until(lambda: app.control.eval("return document.querySelector('.timer-text').textContent") != first, 10,
                   "the ring running")
        app.screenshot_themes("totp-list")

        # Closed before its verification: no account is left.
        self.open_dialog(app)
        self.add(app, {"site": "gitlab.com", "username": "alex", "secret": SECRET}, 6)
        app.click("button.btn-close")
        wait_until(lambda: [a["site"] for a in app.control.invoke("list_totp_accounts")["ok"]] == ["github.com"], 30,
                   "only the verified account stored")

        # A URI import: the secret is filled (masked) from the URI, and 8 digits are asked.
        self.open_dialog(app)
        app.click("button.mode-btn", "Paste URI")
        uri = (f"otpauth://totp/Example:bob@example.com?secret={URI_SECRET}&issuer=Example"
               "&algorithm=SHA256&digits=8&period=30")
        app.fill("#totp-uri", uri)
        app.click(".modal-content button.btn-primary", "Parse")
        app.wait_text("URI parsed successfully")
        self.assertEqual(app.control.eval("return document.getElementById('totp-secret').value"), URI_SECRET)
        self.assertEqual(app.control.eval("return document.getElementById('totp-secret').type"), "password")
        self.add(app, {"site": "example.com", "username": "bob"}, 8)
        self.assertFalse(app.shows("Expected"))
        app.screenshot_themes("totp-verify-8-digits")
        self.verify_with(app, lambda: oathtool(URI_SECRET, 8, "sha256"))
        wait_until(lambda: self.card_code(app, "example.com") == oathtool(URI_SECRET, 8, "sha256"), 60,
                   "the 8-digit code on its card")
        self.assertFalse(app.shows("Expected"))

        # Hidden by the window manager's close across a period boundary, then shown by a second launch.
        wid = app.window_id()

        def hidden():
            if app.is_mapped():
                run(["xdotool", "windowactivate", "--sync", wid, "key", "alt+F4"], check=False)
                try:
                    wait_until(lambda: not app.is_mapped(), 2, "the close")
                except AssertionError:
                    pass  # the key came before the focus it needed: asked again
            return not app.is_mapped()

        wait_until(hidden, 30, "the window hidden")
        period_at_hide = int(time.time()) // 30
        # The boundary passes in real time while the window is hidden.
        wait_until(lambda: int(time.time()) // 30 > period_at_hide, 40, "a period boundary")
        second = self.keep(App(control=False)).start(wait=False)
        self.assertEqual(second.wait_exit(60), 0)
        wait_until(app.is_mapped, 30, "the window shown again")
        wait_until(lambda: self.card_code(app, "github.com") == oathtool(SECRET), 30,
                   "the new period's code after the window came back")


if __name__ == "__main__":
    unittest.main()
