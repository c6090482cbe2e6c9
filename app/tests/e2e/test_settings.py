"""The settings panel in the real window: "Bottom Left" and Save move the window to the bottom-left
corner and the saved settings read back; 0 minutes is refused with the range text; a photo one byte
over 1 MiB, picked through the file chooser, is refused; the username dialog lists ids in ascending
order; "Rotate Signing Key" shows its message and the key store holds a new key."""
import json
import os
import unittest

from harness import ROOT, SCREEN, AppTestCase, frame_rect, run, wait_until, write_settings

CHOSEN = os.path.join(ROOT, "chosen-photo.png")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PHOTO_LIMIT = 1024 * 1024


def signing_key():
    return run(["secret-tool", "lookup", "account", "ed25519_signing_key"], check=False).strip()


class Settings(AppTestCase):
    def open_settings(self, app):
        app.click('button.activitybar-btn[data-tooltip="Settings"]')
        wait_until(lambda: app.control.eval("return document.querySelector('.settings-panel.open .save-button') !== null"),
                   60, "the settings panel")

    def save(self, app):
        app.click("button.save-button")
        wait_until(lambda: app.control.eval("return document.querySelector('.save-message')?.textContent ?? null"), 60,
                   "the save message")
        return app.control.eval("return document.querySelector('.save-message').textContent")

    def test_corner_range_photo_usernames_and_signing_key(self):
        write_settings(window_position="TopRight")
        app = self.launch(env={"HOLLISTERN_TEST_FILE_CHOOSER": CHOSEN})
        app.set_up_vault()
        wid = app.window_id()
        self.open_settings(app)
        app.screenshot_themes("settings-panel")

        # The corner: chosen in the list with the keyboard, saved, the window moved.
        app.click("#window-position")
        app.key("Escape")
        wait_until(lambda: app.control.eval("return document.activeElement?.id === 'window-position'"), 30,
                   "the corner list focused")

        def bottom_left_chosen():
            if app.control.eval("return document.getElementById('window-position').value") == "BottomLeft":
                return True
            app.key("Down")
            return False

        wait_until(bottom_left_chosen, 30, "Bottom Left chosen")
        self.assertEqual(self.save(app), "✓ Settings saved successfully")
        width, height = SCREEN

        def bottom_left():
            x, y, _, h = frame_rect(wid)
            return (x, y) == (0, height - h)

        wait_until(bottom_left, 30, f"the frame bottom left: {frame_rect(wid)}")
        self.assertEqual(app.control.invoke("get_session_settings")["ok"]["window_position"], "BottomLeft")
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "hollistern", "settings.json")) as f:
            self.assertEqual(json.load(f)["window_position"], "BottomLeft")

        # 0 minutes: refused beside the field as it is typed, Save waits, nothing stored.
        app.click("#timeout")
        app.key("ctrl+a")
        app.type("0")
        wait_until(lambda: app.control.eval("return document.querySelector('#timeout-error')?.textContent ?? null")
                   == "Enter a number from 1 to 60", 30, "the range refusal beside the field")
        self.assertTrue(app.control.eval("return document.querySelector('.save-button').disabled"))
        self.assertEqual(app.control.invoke("get_session_settings")["ok"]["inactivity_timeout_minutes"], 5)
        app.screenshot("settings-refused")
        app.fill("#timeout", "5")

        # A photo one byte over the limit, through the real chooser: refused by the page's check, in
        # the section (never in the web view's own box).
        with open(CHOSEN, "wb") as f:
            f.write(PNG_SIGNATURE + bytes(PHOTO_LIMIT + 1 - len(PNG_SIGNATURE)))
        before = app.control.invoke("load_verification_photo")
        app.click(".settings-photo-row button.settings-button")
        wait_until(lambda: app.control.eval("return document.querySelector('.settings-inline-error')?.textContent ?? null")
                   == "Photo must be less than 1MB", 30, "the size refusal")
        self.assertEqual(app.control.invoke("load_verification_photo"), before)

        # Twelve usernames: ids past 9 still come in ascending order.
        for n in range(12):
            answer = app.control.invoke("register_username", {"username": f"user{n}@example.com"})
            self.assertIn("ok", answer, answer)
        app.click("button.settings-button", "List Usernames")
        wait_until(lambda: app.control.eval("return document.querySelectorAll('.username-table tbody tr').length") >= 12,
                   30, "the username table")
        ids = app.control.eval("return [...document.querySelectorAll('.username-table tbody tr td:first-child')]"
                               ".map((cell) => Number(cell.textContent))")
        self.assertEqual(ids, sorted(ids))
        self.assertGreater(ids[-1], 9)
        app.screenshot_themes("settings-usernames")
        app.click(".username-dialog .settings-dialog-footer button.settings-button")
        wait_until(lambda: app.control.eval("return document.querySelector('.username-dialog') === null"), 30,
                   "the username dialog closed")

        # A new signing key.
        old_key = signing_key()
        self.assertNotEqual(old_key, "")
        app.click("button.settings-button", "Rotate Signing Key")
        app.wait_text("Signing key rotated. The extension will receive the new key on next use.")
        new_key = signing_key()
        self.assertNotEqual(new_key, "")
        self.assertNotEqual(new_key, old_key)


if __name__ == "__main__":
    unittest.main()
