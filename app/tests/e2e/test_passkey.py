"""The passkey dialog in the real window, with the browser's side played through the control
socket: a creation request opens the dialog and a click on the drawn key approves it; a signing
request approved in the window yields a signature that python3-fido2 verifies with the created key;
"Deny" makes a request denied; in the manager, Set Default moves the badge and a deleted passkey
leaves the list."""
import hashlib
import os
import unittest

from fido2.ctap2 import AttestationObject, AuthenticatorData

from harness import AppTestCase, wait_until

RP_ID = "webauthn.example"


def creation(username, handle):
    return {"kind": "create", "site": RP_ID, "rp_id": RP_ID, "username": username, "user_display_name": username.title(),
            "user_handle": list(handle), "challenge": list(os.urandom(32))}


class Passkeys(AppTestCase):
    def play(self, app, request):
        answer = app.control.request(passkey_request=request)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def status(self, app, request_id):
        answer = app.control.request(passkey_status=request_id)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def approve_in_window(self, app, request_id, shown_user):
        app.control.events.clear()
        # The dialog shows the request the page polled; the key approves it.
        wait_until(lambda: app.control.eval(f"""
            return document.querySelector('.passkey-modal .passkey-value')?.textContent === {shown_user!r};"""),
                   60, "the dialog with the request")
        app.screenshot_themes(f"passkey-dialog-{shown_user}")
        app.click(".security-key-visual")
        wait_until(lambda: self.status(app, request_id)["status"] != "pending", 120, "the request decided")
        return self.status(app, request_id)

    def test_create_sign_deny_and_the_manager(self):
        app = self.launch()
        app.set_up_vault()

        # What the control refuses: a creation without its user handle, an unknown request.
        incomplete = {k: v for k, v in creation("alex", b"x").items() if k != "user_handle"}
        self.assertEqual(app.control.request(passkey_request=incomplete)["error"],
                         "A create passkey_request needs site and user_handle")
        self.assertEqual(app.control.request(passkey_status="no-such-request")["error"], "Request not found")

        # Creation: the dialog opens on the page's event; the status answer holds the result.
        handle = os.urandom(16)
        created_id = self.play(app, creation("alex", handle))
        event = app.control.wait_event("passkey-request")
        self.assertEqual(event[1], {"request_id": created_id})
        created = self.approve_in_window(app, created_id, "alex")
        self.assertEqual(created["status"], "approved")
        attestation = AttestationObject(bytes(created["result"]["attestation_object"]))
        credential = attestation.auth_data.credential_data
        self.assertEqual(bytes(credential.credential_id), bytes(created["result"]["credential_id"]))
        self.assertEqual(attestation.auth_data.rp_id_hash, hashlib.sha256(RP_ID.encode()).digest())
        wait_until(lambda: not app.control.eval("return document.querySelector('.passkey-modal') !== null"), 30,
                   "the dialog closed after its success")

        # Signing: the signature over the authenticator data and the challenge verifies with the new key.
        client_data_hash = os.urandom(32)
        sign_id = self.play(app, {"kind": "sign", "rp_id": RP_ID, "username": "alex",
                                  "credential_id": created["result"]["credential_id"],
                                  "challenge": list(client_data_hash)})
        signed = self.approve_in_window(app, sign_id, "alex")
        self.assertEqual(signed["status"], "approved")
        result = signed["result"]
        authenticator_data = bytes(result["authenticator_data"])
        self.assertEqual(AuthenticatorData(authenticator_data).rp_id_hash, hashlib.sha256(RP_ID.encode()).digest())
        credential.public_key.verify(authenticator_data + client_data_hash, bytes(result["signature"]))
        self.assertEqual(bytes(result["signed_user_handle"]), handle)
        wait_until(lambda: not app.control.eval("return document.querySelector('.passkey-modal') !== null"), 30,
                   "the dialog closed after its success")

        # Deny: the shown request is denied.
        denied_id = self.play(app, creation("blair", os.urandom(16)))
        wait_until(lambda: app.control.eval(
            "return document.querySelector('.passkey-modal .passkey-value')?.textContent === 'blair'"), 60,
            "the dialog with the third request")
        app.click("button.passkey-deny-btn")
        wait_until(lambda: self.status(app, denied_id)["status"] == "denied", 60, "the request denied")
        self.assertIsNone(self.status(app, denied_id)["result"])

        # A second account for the same relying party, then the manager.
        second_id = self.play(app, creation("casey", os.urandom(16)))
        self.approve_in_window(app, second_id, "casey")
        wait_until(lambda: not app.control.eval("return document.querySelector('.passkey-modal') !== null"), 30,
                   "the dialog closed after its success")
        app.click('button.activitybar-btn[data-tooltip="Passkeys"]')
        wait_until(lambda: app.control.eval("return document.querySelectorAll('.passkey-account').length") == 2, 60,
                   "both passkeys listed")
        app.screenshot_themes("passkey-manager")
        badge_holder = """
            const holder = [...document.querySelectorAll('.passkey-account')].filter((a) => a.querySelector('.default-badge'));
            return holder.map((a) => a.querySelector('.account-username').getAttribute('data-tooltip'));"""
        row = lambda name: f'.passkey-account:has(.account-username[data-tooltip="{name}"])'
        self.assertEqual(app.control.eval(badge_holder), [])
        app.click(f"{row('casey')} .set-default-button")
        wait_until(lambda: app.control.eval(badge_holder) == ["casey"], 30, "the badge on casey")
        app.click(f"{row('alex')} .set-default-button")
        wait_until(lambda: app.control.eval(badge_holder) == ["alex"], 30, "the badge moved to alex")
        self.assertEqual(app.control.invoke("get_active_passkey_for_rp", {"rpId": RP_ID}),
                         {"ok": created["result"]["credential_id"]})

        # The default deleted: it leaves the list and is no longer the active choice.
        app.click(f"{row('alex')} .delete-icon-button")
        app.click(f"{row('alex')} .delete-confirm-yes")
        wait_until(lambda: app.control.eval("return document.querySelectorAll('.passkey-account').length") == 1, 60,
                   "the deleted passkey gone from the list")
        self.assertEqual(app.control.eval("return document.querySelector('.account-username').getAttribute('data-tooltip')"),
                         "casey")
        self.assertEqual(app.control.invoke("get_active_passkey_for_rp", {"rpId": RP_ID}), {"ok": None})
        app.screenshot("passkey-manager-after-delete")


if __name__ == "__main__":
    unittest.main()
