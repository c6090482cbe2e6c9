"""The lock screen over the TPM tier (swtpm), in the real window: the first typed PIN asks for the
one-time TPM activation; the typed passphrase opens the main shell with both sides unlocked; the
next typed PIN needs no passphrase. Runs under scripts/test-env --tpm --x11."""
import os
import unittest

from harness import PASSPHRASE, AppTestCase, wait_until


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


if __name__ == "__main__":
    unittest.main()
