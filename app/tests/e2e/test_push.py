"""The push approvals dialog in the real window, over the application's push client: a local
request made through the page's command opens the dialog on its event, the card counts down from
five minutes, and "Deny" in the window makes the request denied while the other one stays pending
and shown; light and dark screenshots of the dialog are kept for a look."""
import re
import unittest

from harness import AppTestCase, wait_until

# Five minutes, as the push client gives a local request.
LIFETIME = 300


class PushApprovals(AppTestCase):
    def trigger(self, app, **fields):
        answer = app.control.invoke("trigger_local_push_request", fields)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def status(self, app, request_id):
        answer = app.control.invoke("get_push_approval_status", {"requestId": request_id})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def cards(self, app):
        return app.control.eval("""
            return [...document.querySelectorAll('.push-approval-modal .request-card')].map((card) => ({
                site: card.querySelector('.request-header h3').textContent,
                timer: card.querySelector('.timer').textContent,
            }));""")

    def seconds(self, app, site):
        timer = next(card["timer"] for card in self.cards(app) if card["site"] == site)
        match = re.fullmatch(r"(\d+)s", timer)
        self.assertIsNotNone(match, timer)
        return int(match.group(1))

    def test_requests_countdown_and_deny(self):
        app = self.launch()
        app.set_up_vault()

        # Two requests: the first opens the dialog on the page's event, the second joins the list on a poll.
        first = self.trigger(app, site="login.example", username="alex@example.com", ipAddress="203.0.113.7",
                             userAgent="Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", location="Lisbon, PT")
        event = app.control.wait_event("push-request")
        self.assertEqual(event[1]["request_id"], first)
        self.assertEqual(event[1]["site"], "login.example")
        second = self.trigger(app, site="mail.example", username="sam@example.com")
        self.assertEqual(self.status(app, first), "pending")
        wait_until(lambda: [card["site"] for card in self.cards(app)] == ["login.example", "mail.example"], 60,
                   "both requests in the dialog")
        self.assertTrue(app.shows("Lisbon, PT"))
        self.assertTrue(app.shows("203.0.113.7"))
        # Two cards are taller than the window: the list scrolls, the dialog does not, and its "Close"
        # stays in view.
        self.assertEqual(app.control.eval("""
            const modal = document.querySelector('.push-approval-modal');
            const list = modal.querySelector('.requests-list');
            const close = modal.querySelector('.modal-footer .secondary-button').getBoundingClientRect();
            return { dialogScrolls: modal.scrollHeight > modal.clientHeight, listScrolls: list.scrollHeight > list.clientHeight,
                     closeInView: close.top >= 0 && close.bottom <= window.innerHeight };"""),
            {"dialogScrolls": False, "listScrolls": True, "closeInView": True})

        # The countdown: close to five minutes and going down in place.
        start = self.seconds(app, "login.example")
        self.assertLessEqual(start, LIFETIME)
        self.assertGreater(start, LIFETIME - 60)
        wait_until(lambda: self.seconds(app, "login.example") < start, 30, "the countdown going down")
        app.screenshot_themes("push-dialog")

        # "Deny" in the window on the first card: denied; the second stays pending and in the dialog.
        app.click(".request-card:first-child .deny-button")
        wait_until(lambda: self.status(app, first) != "pending", 60, "the request decided")
        self.assertEqual(self.status(app, first), "denied")
        wait_until(lambda: [card["site"] for card in self.cards(app)] == ["mail.example"], 30,
                   "the denied request out of the dialog")
        self.assertEqual(self.status(app, second), "pending")
        self.assertEqual(app.control.invoke("get_pending_push_requests")["ok"][0]["request_id"], second)
        app.screenshot_themes("push-dialog-one-left")


if __name__ == "__main__":
    unittest.main()
