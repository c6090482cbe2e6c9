"""The main shell by keyboard in the real window: ten Tabs from the shell leave the view in place
(the closed settings panel takes no focus and nothing scrolls sideways)."""
import unittest

from harness import AppTestCase

# What the page shows of the shell's layout: the view beside the 48 px activity bar, the panel closed.
LAYOUT = """
    const content = document.querySelector('.content-panel').getBoundingClientRect();
    const panel = document.querySelector('.settings-panel');
    return {left: content.left, sideways: document.querySelector('.main-content').scrollLeft,
            panelOpen: panel.classList.contains('open'),
            focusInPanel: panel.contains(document.activeElement)};"""


class Keyboard(AppTestCase):
    def test_ten_tabs_leave_the_view_in_place(self):
        app = self.launch()
        app.set_up_vault()
        app.activate()
        before = app.control.eval(LAYOUT)
        self.assertEqual(before, {"left": 48, "sideways": 0, "panelOpen": False, "focusInPanel": False})
        for n in range(10):
            app.key("Tab")
            with self.subTest(tab=n + 1):
                self.assertFalse(app.control.eval(LAYOUT)["focusInPanel"])
        app.screenshot("shell-after-ten-tabs")
        self.assertEqual(app.control.eval(LAYOUT), before)



if __name__ == "__main__":
    unittest.main()
