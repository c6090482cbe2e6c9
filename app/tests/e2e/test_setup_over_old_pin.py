"""Vault creation over a left-over PIN: a vault whose daemon set-up was cleared while an older
"pin-hash" (of another PIN) stayed in the key store. The six steps in the real window still end in
the main shell with both sides unlocked, the old hash replaced, and the new PIN typed on the lock
screen opens it again."""
import unittest

from harness import PASSPHRASE, PIN, VAULT, AppTestCase, read_entry, write_entry
from test_vault_setup import create_vault, make_photo

OLD_PAGES = {"page1": 111, "page2": 222}


class SetupOverOldPin(AppTestCase):
    def test_vault_creation_replaces_the_old_pin_hash(self):
        with self.running() as app:
            for name, args in (("setup_passphrases", {"data": VAULT}), ("setup_pin", OLD_PAGES),
                               ("unlock_session", {"pepper": PASSPHRASE})):
                answer = app.control.invoke(name, args)
                self.assertNotIn("error", answer, f"{name}: {answer}")
            old_hash = read_entry("pin-hash")
            self.assertTrue(old_hash)
            # The daemon's clear takes its set-up and the PIN's entries; the old hash is put back.
            self.assertEqual(app.control.invoke("clear_enclave_passphrases"), {"ok": None})
            write_entry("pin-hash", old_hash)
            self.assertEqual(app.control.invoke("is_enclave_configured"), {"ok": False})
            self.assertEqual(app.control.invoke("is_pin_setup"), {"ok": True})

        app = self.launch(env={"HOLLISTERN_TEST_FILE_CHOOSER": make_photo()})
        create_vault(app)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        self.assertEqual(app.control.invoke("is_enclave_configured"), {"ok": True})
        self.assertNotEqual(read_entry("pin-hash"), old_hash)
        app.screenshot("setup-over-old-pin")

        app.click("button.lock-btn")
        app.unlock_with_pin(PIN)
        self.assertEqual(app.control.invoke("is_session_unlocked"), {"ok": True})
        answer = app.control.invoke("generate_password_v2", {"site": "example.com", "username": "alex", "counter": 0})
        self.assertIn("ok", answer, answer)


if __name__ == "__main__":
    unittest.main()
