"""The TOTP list with 40 accounts in the real window: the daemon's audit log holds at most 20
GetTotpCode records in any 60 s while the view is open and scrolled through, and every card in view
shows oathtool's code once the budget allows."""
import time
import unittest

from harness import AppTestCase, code_requests, run, wait_until, write_settings

SECRET = "JBSWY3DPEHPK3PXP"
ACCOUNTS = 40
BUDGET = 20
WINDOW_SECONDS = 60


def most_in_any_window(stamps):
    stamps = sorted(stamps)
    return max((sum(1 for t in stamps if start <= t < start + WINDOW_SECONDS) for start in stamps), default=0)


class TotpBudget(AppTestCase):
    def visible_codes(self, app):
        """The codes of the cards that intersect the list's viewport."""
        return app.control.eval("""
            const view = document.querySelector('.panel-body').getBoundingClientRect();
            return [...document.querySelectorAll('.totp-account-card')].filter((card) => {
                const r = card.getBoundingClientRect();
                return r.bottom > view.top && r.top < view.bottom;
            }).map((card) => card.querySelector('.totp-code').textContent.replace(/\\s/g, ''));""")

    def test_forty_accounts_stay_within_the_budget(self):
        # The case runs for more than a minute: the session must not lock itself meanwhile.
        write_settings(inactivity_timeout_minutes=60)
        app = self.launch()
        app.set_up_vault()
        for n in range(ACCOUNTS):
            answer = app.control.invoke("add_totp_config", {
                "site": f"site{n:02}.example", "username": "alex", "secret": SECRET, "issuer": f"Site {n:02}",
                "account": "alex", "algorithm": "SHA1", "digits": 6, "period": 30})
            self.assertIn("ok", answer, answer)
        opened = time.time()
        app.click('button.activitybar-btn[data-tooltip="2FA / MFA"]')
        wait_until(lambda: app.control.eval("return document.querySelectorAll('.totp-account-card').length") == ACCOUNTS,
                   60, "the forty cards")

        def in_view_show_oathtools_code():
            codes = self.visible_codes(app)
            return codes and all(code == run(["oathtool", "--totp", "-b", SECRET]).strip() for code in codes)

        wait_until(in_view_show_oathtools_code, 60, "oathtool's code on every card in view")
        app.screenshot("totp-forty")

        # Scrolled through to the end with the wheel: far more cards come into view than the budget
        # allows; those beyond it wait with dashes.
        x, y = app.element_point(".totp-account-card")
        run(["xdotool", "mousemove", "--sync", str(x), str(y)])

        def at_the_end():
            if app.control.eval("""
                    const body = document.querySelector('.panel-body');
                    return body.scrollTop + body.clientHeight >= body.scrollHeight - 1;"""):
                return True
            run(["xdotool", "click", "--repeat", "3", "--delay", "100", "5"])
            return False

        wait_until(at_the_end, 120, "the list scrolled to its end")
        wait_until(lambda: "------" in self.visible_codes(app), 30, "dashes on the cards past the budget")
        app.screenshot("totp-forty-scrolled")

        # The budget is counted over real time in the real application: the view stays open past a
        # whole window, then every card in view has its code.
        wait_until(lambda: time.time() - opened > WINDOW_SECONDS + 5, WINDOW_SECONDS + 30, "a whole window passed")
        wait_until(in_view_show_oathtools_code, 60, "oathtool's code on every card in view again")
        stamps = code_requests()
        self.assertGreater(len(stamps), 0)
        self.assertLessEqual(most_in_any_window(stamps), BUDGET, sorted(stamps))


if __name__ == "__main__":
    unittest.main()
