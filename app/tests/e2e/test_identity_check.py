"""The identity check in the real window: with "verify_on_launch" placed before the start, the check
appears and stays after a page load; wrong answers typed in count down from 2 to 1, and the third
resets the vault (allowed although the application is locked, since the check asked for it) and the
page starts again without the check."""
import os
import unittest

from harness import VAULT, AppTestCase, wait_until


class IdentityCheck(AppTestCase):
    def shown_error(self, app):
        return app.control.eval("return document.querySelector('.identity-error')?.textContent ?? null")

    def answer(self, app, isbn, page1, page2):
        """Submits the answers, again while the failure record's cooldown refuses them (its text is
        shown as it is and counts no wrong answer); the first answer that is not a cooldown."""
        app.fill("#identity-isbn", isbn)
        app.fill("#identity-page1", page1)
        app.fill("#identity-page2", page2)

        def answered():
            # Counts the checks that ended: the button is enabled again after each.
            before = app.control.eval("""
                if (window.checksDone === undefined) {
                    window.checksDone = 0;
                    const button = document.querySelector('button[type=submit]');
                    new MutationObserver(() => { if (!button.disabled) window.checksDone += 1; })
                        .observe(button, { attributes: true, attributeFilter: ['disabled'] });
                }
                return window.checksDone;""")
            app.click("button[type=submit]", "Verify Identity")
            wait_until(lambda: app.control.eval("return window.checksDone") > before, 120, "the check's answer")
            shown = self.shown_error(app)
            return None if shown.startswith("Too many failed attempts") else shown

        return wait_until(answered, 120, "an answer past the cooldown")

    def test_flag_reload_countdown_and_reset(self):
        with self.running() as app:
            app.set_up_vault()
        directory = os.path.join(os.environ["XDG_DATA_HOME"], "Hollistern")
        os.makedirs(directory, exist_ok=True)
        open(os.path.join(directory, "verify_on_launch"), "w").close()

        app = self.launch()
        app.wait_text("Verify Your Identity", 120)
        self.assertFalse(os.path.exists(os.path.join(directory, "verify_on_launch")))
        app.reload_page("#identity-isbn")
        app.screenshot("identity-check")

        wrong_pages = (str(VAULT["page1"] + 1), str(VAULT["page2"]))
        self.assertEqual(self.answer(app, VAULT["isbn"], *wrong_pages),
                         "Incorrect ISBN or page numbers. 2 attempts remaining before vault is cleared.")
        self.assertEqual(self.answer(app, "9780000000002", str(VAULT["page1"]), str(VAULT["page2"])),
                         "Incorrect ISBN or page numbers. 1 attempt remaining before vault is cleared.")
        # The third wrong answer clears the vault and reloads the page, which no longer asks. While the
        # cooldown refuses the answer, it is given again.
        app.fill("#identity-isbn", VAULT["isbn"])
        app.fill("#identity-page1", wrong_pages[0])
        app.fill("#identity-page2", wrong_pages[1])

        def cleared():
            if app.control.invoke("is_enclave_configured") == {"ok": False}:
                return True
            if (self.shown_error(app) or "").startswith("Too many failed attempts") or not cleared.clicked:
                app.click("button[type=submit]", "Verify Identity")
                cleared.clicked = True
            return False

        cleared.clicked = False
        wait_until(cleared, 120, "the vault cleared")
        wait_until(lambda: not app.shows("Verify Your Identity"), 120, "the page started again without the check")
        app.screenshot("identity-check-after-reset")


if __name__ == "__main__":
    unittest.main()
