"""The installation wizard as the user sees it, in the light theme and in the dark one: reached
from the settings panel of the real window, each theme chosen with the status bar's button; the
screenshots of its steps are kept for a look, and the wizard's own colours follow the theme."""
import unittest

from harness import AppTestCase, wait_until


class InstallWizardLook(AppTestCase):
    def wizard_background(self, app):
        return app.control.eval("return getComputedStyle(document.querySelector('.wizard-container')).backgroundColor")

    def walk_steps(self, app, theme):
        """Screenshots of each step the next button allows."""
        for n in range(8):
            title = app.control.eval("return document.querySelector('.wizard-title').textContent")
            app.screenshot(f"install-wizard-{theme}-{n}")
            enabled = app.control.eval("""
                const button = document.querySelector('.wizard-button-primary');
                return button !== null && !button.disabled;""")
            if not enabled:
                return
            app.click(".wizard-button-primary")
            wait_until(lambda: app.control.eval("return document.querySelector('.wizard-title')?.textContent ?? ''")
                       != title or app.control.eval("return document.querySelector('.wizard-container') === null"), 30,
                       "the next step")
            if app.control.eval("return document.querySelector('.wizard-container') === null"):
                return

    def test_light_and_dark(self):
        app = self.launch()
        app.set_up_vault()
        themes = {}
        for theme in ("light", "dark"):
            app.use_theme(theme)
            app.open_install_wizard()
            themes[theme] = self.wizard_background(app)
            self.walk_steps(app, theme)
            app.reload_page(".app-shell")
        self.assertNotEqual(themes["light"], themes["dark"])


if __name__ == "__main__":
    unittest.main()
