"""The lock screen over the TPM tier (swtpm), in the real window: the first typed PIN asks for the
one-time TPM activation; the typed passphrase opens the main shell with both sides unlocked; the
next typed PIN needs no passphrase. Then the block: twenty wrong PINs on record (nineteen written
into the key store, since their real cooldowns add up to hours; the twentieth through the control
socket) refuse even the right PIN with the blocked text and the passphrase form; a mistyped
passphrase is refused and changes nothing; the right one opens the main shell and empties the
failure record. Runs under scripts/test-env --tpm --x11."""
import json
import os
import unittest

from harness import PASSPHRASE, PIN, AppTestCase, read_entry, wait_until, write_entry

FAILURE_RECORD = "pin-failure-counter"
BLOCKED = "PIN blocked after too many failed attempts. Re-enter your passphrase to reset."


def failure_record():
    return json.loads(read_entry(FAILURE_RECORD) or "{}")


class TpmUnlock(AppTestCase):
    def test_activation_once_then_the_pin_alone(self):
        self.assertIn("TARNWICK_TPM_TCTI", os.environ, "run under scripts/test-env --tpm")
        app = self.launch()
        app.set_up_vault(unlock=False)
        app.screenshot("tpm-lock-screen")

        app.type_pin("012345")
        wait_until(lambda: app.control.eval("return document.querySelector('.passphrase-card-title')?.textContent")
                   == "One-time TPM activation", 120, "the TPM activation card")
        app.screenshot("tpm-activation-card")
        app.click("input.passphrase-input")
        wait_until(lambda: app.control.eval("return document.activeElement?.classList.contains('passphrase-input')"),
                   30, "the passphrase field focused")
        app.type(PASSPHRASE)
        app.click("button.setup-action-button", "Activate TPM")
        wait_until(lambda: app.control.eval("return document.querySelector('.app-shell') !== null"), 300,
                   "the main shell after the activation")
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})

        app.click("button.lock-btn")
        app.unlock_with_pin()
        self.assertFalse(app.shows("One-time TPM activation"))
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})

        # Nineteen failures whose last cooldown has run out, then the twentieth as the page would send it.
        app.click("button.lock-btn")
        wait_until(lambda: app.control.eval("return document.querySelector('.pin-entry-screen') !== null"), 60,
                   "the lock screen")
        write_entry(FAILURE_RECORD, json.dumps({"failure_count": 19, "locked_until_unix": 0}))
        self.assertEqual(app.control.invoke("validate_pin", {"pin": "999999"}), {"ok": False})
        self.assertEqual(failure_record()["failure_count"], 20)

        # Blocked: even the right PIN is refused, and the passphrase form is offered.
        app.type_pin(PIN)
        wait_until(lambda: app.control.eval("return document.querySelector('.passphrase-card-title')?.textContent")
                   == "PIN blocked", 120, "the blocked card")
        self.assertEqual(app.control.eval("return document.querySelector('.error-message')?.textContent"), BLOCKED)
        app.screenshot("tpm-pin-blocked")

        app.fill("input.passphrase-input", "amber violet canyon pebble orchid lagoon")
        app.click("button.setup-action-button", "Unlock")
        app.wait_text("Wrong passphrase", 300)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": False})
        self.assertEqual(failure_record()["failure_count"], 20)
        self.assertEqual(app.control.eval("return document.querySelector('.passphrase-card-title')?.textContent"),
                         "PIN blocked")
        app.screenshot("tpm-pin-blocked-wrong-passphrase")

        app.fill("input.passphrase-input", PASSPHRASE)
        app.click("button.setup-action-button", "Unlock")
        wait_until(lambda: app.control.eval("return document.querySelector('.app-shell') !== null"), 300,
                   "the main shell after the passphrase")
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        record = failure_record()
        self.assertEqual(record.get("failure_count"), 0)
        self.assertFalse(record.get("locked_until_unix"))


if __name__ == "__main__":
    unittest.main()
