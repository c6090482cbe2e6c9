"""The push client in the real window against a local push service: the signed register frame
arrives within 10 s of the vault's set-up, a request from the service opens the approvals dialog,
and "Approve" there sends the service the answer keyed with the token it issued."""
import hashlib
import hmac
import os
import sys
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from harness import ROOT, AppTestCase, wait_until

sys.path.insert(0, os.path.join(os.environ["HOLLISTERN_SOURCE_DIR"], "test-support", "app", "python"))
from push_peer import PushPeer  # noqa: E402

TOKEN = "e2e-token"


class PushService(AppTestCase):
    def cards(self, app):
        return app.control.eval("""
            return [...document.querySelectorAll('.push-approval-modal .request-card .request-header h3')]
                .map((title) => title.textContent);""")

    def test_a_service_request_approved_in_the_window(self):
        peer = self.keep(PushPeer(ROOT))
        app = self.launch(env=peer.environment())
        app.set_up_vault()
        register = peer.wait_frame("register", timeout=10)
        text = "\n".join([register["device_id"], register["device_name"], "0.6.0", str(register["timestamp"])])
        scheme, public_key, signature = register["signature"].split(":")
        self.assertEqual(scheme, "ed25519")
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_key)).verify(bytes.fromhex(signature), text.encode())

        peer.send({"type": "register_success", "device_id": register["device_id"], "registration_token": TOKEN,
                   "server_version": "1", "expires_at": int(time.time()) + 3600})
        added = app.control.invoke("add_totp_config", {
            "site": "login.example", "username": "alex", "secret": "JBSWY3DPEHPK3PXP", "issuer": "Example",
            "account": "alex", "algorithm": "SHA1", "digits": 6, "period": 30})
        self.assertEqual(added, {"ok": None})
        peer.send({"type": "push_request", "request_id": "svc-1", "site": "login.example", "username": "alex",
                   "ip_address": "198.51.100.4", "location": "Porto, PT", "user_agent": "Firefox",
                   "challenge": "c-123", "timestamp": int(time.time()), "expires_in": 120})
        self.assertEqual(app.control.wait_event("push-request")[1]["request_id"], "svc-1")
        wait_until(lambda: self.cards(app) == ["login.example"], 60, "the request in the dialog")
        self.assertTrue(app.shows("Porto, PT"))

        app.click(".request-card .approve-button")
        approval = peer.wait_frame("push_approval")
        self.assertEqual(approval["request_id"], "svc-1")
        self.assertTrue(approval["approved"])
        answered = f"svc-1\n{register['device_id']}\ntrue\nc-123"
        self.assertEqual(approval["challenge_response"],
                         hmac.new(TOKEN.encode(), answered.encode(), hashlib.sha256).hexdigest())
        wait_until(lambda: app.control.invoke("get_push_approval_status", {"requestId": "svc-1"}) == {"ok": "approved"},
                   30, "the request answered")


if __name__ == "__main__":
    unittest.main()
