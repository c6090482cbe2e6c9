"""The password generator in the real window: a pasted address becomes its registrable domain;
Generate in the mode "Always" makes one notification and shows the session-code prompt; the typed
code yields the daemon's password; copy puts exactly it on the clipboard; New moves to version 1
with the daemon's password of that version; a note of 12 typed lines is saved and loads again; a
per-site length of 64 survives a restart; the SSO password is bullets until revealed; a daemon
session locked by another client before Generate returns the page to the lock screen, and the typed
PIN opens both sides again."""
import subprocess
import unittest

from harness import VAULT, AppTestCase, Notifications, run, wait_until, write_settings

NOTE = "\n".join(f"line {n} of the note" for n in range(1, 13))

SITE = "example.co.uk"


def set_clipboard(text):
    # xclip stays in the background serving the selection until another client takes it.
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True)


def clipboard():
    return run(["xclip", "-o", "-selection", "clipboard"])


class Generator(AppTestCase):
    def shown_password(self, app):
        return app.control.eval("return document.querySelector('.password-value')?.textContent ?? null")

    def pass_prompt(self, app):
        """Generate, then the shown session code typed back; the password is shown."""
        app.click("button.btn-generate")
        wait_until(lambda: app.control.eval("return document.querySelector('.totp-validation .totp-code') !== null"),
                   60, "the session-code prompt")
        code = app.control.eval("return document.querySelector('.totp-validation .totp-code').textContent")
        wait_until(lambda: app.control.eval("return document.activeElement?.id === 'totp-input'"), 30,
                   "the code field focused")
        app.type(code.replace(" ", ""))
        app.click('button[aria-label="Verify TOTP code and generate password"]')
        wait_until(lambda: self.shown_password(app) is not None, 60, "the password")

    def open_site(self, app, site):
        app.click('button.activitybar-btn[data-tooltip="Passwords"]')
        app.fill("#site", site)
        app.key("Tab")
        wait_until(lambda: app.control.eval("return document.getElementById('username').value") != "", 30,
                   "the username")

    def test_pasted_address_prompt_code_password_copy_and_new(self):
        write_settings(totp_frequency_mode="Always")
        notifications = self.keep(Notifications())
        app = self.launch()
        app.set_up_vault()
        app.click('button.activitybar-btn[data-tooltip="Passwords"]')
        app.element_point("#site")

        set_clipboard("https://WWW.Example.co.uk/login")
        app.click("#site")
        wait_until(lambda: app.control.eval("return document.activeElement?.id === 'site'"), 30, "the site field focused")
        app.key("ctrl+v")
        wait_until(lambda: app.control.eval("return document.getElementById('site').value") == SITE, 30,
                   "the pasted address normalised")
        username = VAULT["default_username"]
        wait_until(lambda: app.control.eval("return document.getElementById('username').value") == username, 30,
                   "the default username")

        before = len(notifications.calls())
        app.click("button.btn-generate")
        wait_until(lambda: app.control.eval("return document.querySelector('.totp-validation .totp-code') !== null"),
                   60, "the session-code prompt")
        wait_until(lambda: len(notifications.calls()) == before + 1, 30, "one notification")
        code = app.control.eval("return document.querySelector('.totp-validation .totp-code').textContent")
        digits = code.replace(" ", "")
        self.assertRegex(digits, r"^[0-9]{6}$")
        app.screenshot("generator-prompt")

        wait_until(lambda: app.control.eval("return document.activeElement?.id === 'totp-input'"), 30,
                   "the code field focused")
        app.type(digits)
        app.click('button[aria-label="Verify TOTP code and generate password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value') !== null"), 60,
                   "the password")
        self.assertEqual(len(notifications.calls()), before + 1)
        self.assertTrue(app.control.eval("return /^•+$/.test(document.querySelector('.password-value').textContent)"))

        expected = app.control.invoke("generate_password_v2", {"site": SITE, "username": username, "counter": 0})
        self.assertIn("ok", expected, expected)
        app.click('button[aria-label="Show password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value').textContent")
                   == expected["ok"], 30, "the revealed password equal to the daemon's")
        app.screenshot("generator-password")

        app.click('button[aria-label="Copy password to clipboard"]')
        app.wait_text("Copied")
        wait_until(lambda: clipboard() == expected["ok"], 30, "exactly the password on the clipboard")

        app.click("button.btn-secondary", "New")
        app.wait_text("Version: 1")
        version1 = app.control.invoke("generate_password_v2", {"site": SITE, "username": username, "counter": 1})
        self.assertNotEqual(version1["ok"], expected["ok"])
        wait_until(lambda: app.control.eval("""
            const shown = document.querySelector('.password-value');
            return shown === null ? null : shown.textContent;""") in (version1["ok"], "•" * 16), 60,
                   "the password of version 1")
        if app.control.eval("return document.querySelector('.password-value').textContent") != version1["ok"]:
            app.click('button[aria-label="Show password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value').textContent")
                   == version1["ok"], 30, "the revealed password of version 1")
        app.screenshot("generator-version1")

        # A note of twelve typed lines, saved, and loaded again after a page load.
        app.click("button.btn-note")
        app.click("textarea.note-textarea")
        for n, line in enumerate(NOTE.split("\n")):
            if n:
                app.key("Return")
            app.type(line)
        typed = lambda: app.control.eval("return document.querySelector('textarea.note-textarea').value")
        wait_until(lambda: typed() == NOTE, 30, f"the typed note, not {typed()!r}")
        app.click("button.btn-note-save")
        wait_until(lambda: app.control.eval("return document.querySelector('button.btn-note-save').disabled"), 30,
                   "the note saved")
        self.assertEqual(app.control.invoke("load_site_note", {"key": f"{SITE}#{username}"}), {"ok": NOTE})
        app.screenshot("generator-note")
        app.reload_page(".app-shell")
        self.open_site(app, SITE)
        self.pass_prompt(app)
        app.wait_text("Note ●")
        app.click("button.btn-note")
        wait_until(lambda: app.control.eval("return document.querySelector('textarea.note-textarea')?.value") == NOTE,
                   30, "the note loaded again")
        app.click("button.btn-note-back")

        # A per-site length of 64, then a restart of the application.
        app.click("button.customize-toggle-btn")
        app.click("label.customize-option", "64")
        self.pass_prompt(app)
        app.click('button[aria-label="Show password"]')
        wait_until(lambda: len(self.shown_password(app) or "") == 64, 30, "a 64-character password")
        self.assertEqual(app.quit(), 0)
        app = self.launch()
        wait_until(lambda: app.control.eval("return document.querySelector('.pin-entry-screen') !== null"), 120,
                   "the lock screen after the restart")
        app.unlock_with_pin()
        self.open_site(app, SITE)
        self.pass_prompt(app)
        app.click('button[aria-label="Show password"]')
        wait_until(lambda: len(self.shown_password(app) or "") == 64, 30, "the site's 64 characters after the restart")

        # The SSO tab: bullets until revealed.
        app.click("button.btn-secondary", "SSO Passwords")
        app.fill("#sso-username", "alex@gmail.com")
        app.click("button.btn-primary", "Generate SSO Password")
        wait_until(lambda: app.control.eval("return document.querySelector('.sso-password .password-value') !== null"),
                   60, "the SSO password")
        sso = "return document.querySelector('.sso-password .password-value').textContent"
        self.assertRegex(app.control.eval(sso), r"^•+$")
        app.screenshot("generator-sso")
        app.click('.sso-password button[aria-label="Show password"]')
        wait_until(lambda: app.control.eval(sso).strip("•") != "", 30, "the SSO password revealed")

        # The daemon's session lapses behind the application's back; Generate meets it.
        app.click("button.btn-secondary", "Generator")
        app.element_point("button.btn-generate")
        self.assertEqual(app.daemon_command('{"type":"LockSession"}'), {"type": "SessionLocked"})
        app.click("button.btn-generate")
        on_lock_screen = "return document.querySelector('.pin-entry-screen') !== null"
        prompt = "return document.querySelector('.totp-validation .totp-code')?.textContent ?? null"
        wait_until(lambda: app.control.eval(on_lock_screen) or app.control.eval(prompt), 60,
                   "the session-code prompt or the lock screen")
        if not app.control.eval(on_lock_screen):
            # The prompt comes before the daemon is asked: its code typed back sends the generation.
            code = app.control.eval(prompt)
            wait_until(lambda: app.control.eval("return document.activeElement?.id === 'totp-input'"), 30,
                       "the code field focused")
            app.type(code.replace(" ", ""))
            app.click('button[aria-label="Verify TOTP code and generate password"]')
        wait_until(lambda: app.control.eval(on_lock_screen), 60, "the lock screen after the lapsed session")
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})
        app.screenshot("generator-session-lapsed")
        app.unlock_with_pin()
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        answer = app.control.invoke("generate_password_v2", {"site": SITE, "username": "alex", "counter": 0})
        self.assertIn("ok", answer, answer)


if __name__ == "__main__":
    unittest.main()
