"""Vault creation on a fresh profile through the real window: the six steps typed and clicked with
xdotool, the photo through the file chooser (answered by HOLLISTERN_TEST_FILE_CHOOSER), then the
main shell with the session unlocked and the photo dated today; the lock screen with the photo; the
typed PIN opens the main shell again; a wrong PIN empties the boxes and a second one meets the
cooldown."""
import datetime
import os
import unittest

from harness import ROOT, START_TIMEOUT, AppTestCase, run, wait_until

ISBN = "9780143039433"
PAGES = ("12", "345")
PIN = "012345"  # the two pages, three digits each
TEMPLATE1 = "Tonight may be loud after our choir hums a hymn"
TEMPLATE2 = "Soon after a grey sea, our gull ate!"
PASSPHRASE = "amber violet canyon pebble orchid dunes"
USERNAME = "alex@example.com"
# Real Argon2 runs on both sides, in a sanitizer build.
SETUP_TIMEOUT = 300


def make_photo():
    path = os.path.join(ROOT, "photo.png")
    run(["convert", "-size", "96x96", "gradient:#3a7bd5-#f2c94c", path])
    return path


def shown_dates():
    """The page's "Dec 27" for today, and for tomorrow in case the test runs across midnight."""
    today = datetime.date.today()
    return {f"{d:%b} {d.day}" for d in (today, today + datetime.timedelta(days=1))}


def next_step(app, heading):
    app.click("button.btn-primary", "Next")
    app.wait_text(heading)


def create_vault(app):
    """The six steps of the vault creation form typed and clicked, the photo chosen (the run's
    HOLLISTERN_TEST_FILE_CHOOSER names it), screenshots of each step, until the main shell shows."""
    app.wait_text("Step 1: Book Information", START_TIMEOUT)
    app.fill("#setup-isbn", ISBN)
    app.fill("#setup-page1", PAGES[0])
    app.fill("#setup-page2", PAGES[1])
    app.screenshot("setup-step1")
    next_step(app, "Step 2: Username Template")

    app.fill("textarea.phrase-input", TEMPLATE1)
    app.click("button.word-button", "hymn")
    app.wait_text("hums a {username}")
    app.screenshot("setup-step2")
    next_step(app, "Step 3: Site Template")

    app.fill("textarea.phrase-input", TEMPLATE2)
    app.click("button.word-button", "gull")
    app.wait_text("our {site} ate")
    app.screenshot("setup-step3")
    next_step(app, "Step 4: Diceware Passphrase")

    app.fill("#setup-passphrase", PASSPHRASE)
    app.wait_text("6 words (8 recommended)")
    app.screenshot("setup-step4")
    next_step(app, "Step 5: Final Settings")

    app.fill("#setup-username", USERNAME)
    app.screenshot("setup-step5")
    next_step(app, "Step 6: Verification Photo")
    app.screenshot("setup-step6")

    # The chooser is answered with the file at once: its preview appears.
    app.click("button.photo-select-btn")
    wait_until(lambda: app.control.eval("return document.querySelector('img.photo-preview')?.complete === true"),
               30, "the photo's preview")
    app.wait_text("Change Photo")
    app.screenshot("setup-step6-photo")

    app.click("button.btn-primary", "Complete Setup")
    wait_until(lambda: app.control.eval("return document.querySelector('.app-shell') !== null"), SETUP_TIMEOUT,
               "the main shell after set-up")


class VaultCreation(AppTestCase):
    def test_six_steps_with_the_photo_then_lock_and_the_typed_pin(self):
        photo = make_photo()
        app = self.launch(env={"HOLLISTERN_TEST_FILE_CHOOSER": photo})
        create_vault(app)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        # The daemon keeps the chosen picture re-encoded as a JPEG of the same size.
        stored = os.path.join(os.environ.get("HOLLISTERN_SCREENSHOT_DIR") or ROOT, "stored-photo.jpg")
        with open(stored, "wb") as f:
            f.write(bytes(app.control.invoke("load_verification_photo")["ok"]))
        self.assertEqual(run(["identify", "-format", "%m %wx%h", stored]), "JPEG 96x96")
        wait_until(lambda: app.control.eval("return document.querySelector('.verification-photo-date')?.textContent")
                   in shown_dates(), 30, "the photo indicator dated today")
        app.screenshot("main-shell-after-setup")

        # The lock button: the lock screen with the photo drawn.
        app.click("button.lock-btn")
        wait_until(lambda: app.control.eval("""
            const canvas = document.querySelector('.lock-verification-photo canvas');
            if (!canvas) return false;
            const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            return pixels.some((value, i) => i % 4 === 3 && value > 0);"""), 60, "the lock screen's photo drawn")
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})
        app.screenshot("lock-screen")

        # Six typed digits submit themselves.
        app.unlock_with_pin(PIN)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})

        # A wrong PIN: the message and empty boxes; another one within the cooldown meets its text.
        app.click("button.lock-btn")
        app.type_pin("999999")
        app.wait_text("Invalid PIN. Please try again.", 120)
        app.type_pin("999998")
        app.wait_text("Too many failed attempts", 60)
        self.assertFalse(app.shows("Invalid PIN. Please try again."))
        app.screenshot("lock-screen-cooldown")
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})


if __name__ == "__main__":
    unittest.main()
