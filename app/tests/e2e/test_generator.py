"""The password generator in the real window: a pasted address becomes its registrable domain;
Generate in the mode "Always" makes one notification and shows the session-code prompt; the typed
code yields the daemon's password; copy puts exactly it on the clipboard; New moves to version 1
with the daemon's password of that version."""
import subprocess
import unittest

from harness import VAULT, AppTestCase, Notifications, run, wait_until, write_settings

SITE = "example.co.uk"


def set_clipboard(text):
    # xclip stays in the background serving the selection until another client takes it.
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True)


def clipboard():
    return run(["xclip", "-o", "-selection", "clipboard"])


class Generator(AppTestCase):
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
        app.click('button[title="Verify TOTP code and generate password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value') !== null"), 60,
                   "the password")
        self.assertEqual(len(notifications.calls()), before + 1)
        self.assertTrue(app.control.eval("return /^•+$/.test(document.querySelector('.password-value').textContent)"))

        expected = app.control.invoke("generate_password_v2", {"site": SITE, "username": username, "counter": 0})
        self.assertIn("ok", expected, expected)
        app.click('button[title="Show password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value').textContent")
                   == expected["ok"], 30, "the revealed password equal to the daemon's")
        app.screenshot("generator-password")

        app.click('button[title="Copy password to clipboard"]')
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
            app.click('button[title="Show password"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.password-value').textContent")
                   == version1["ok"], 30, "the revealed password of version 1")
        app.screenshot("generator-version1")


if __name__ == "__main__":
    unittest.main()
