"""Drag and drop onto the real window, from a real drag source driven by the real pointer: text
dragged onto the generator's site field is taken, and a dragged file loads nothing and leaves the
field as it was."""
import os
import unittest

from harness import ROOT, AppTestCase, DragSource, wait_until


class Drop(AppTestCase):
    def test_dragged_text_reaches_the_site_field_and_a_dragged_file_loads_nothing(self):
        app = self.launch()
        app.set_up_vault()
        app.click('button.activitybar-btn[data-tooltip="Passwords"]')
        page = app.control.eval("return location.href")

        def site():
            return app.control.eval("return document.getElementById('site').value")

        # A selected word, as a text editor or a page offers it.
        source = self.keep(DragSource("text", "example.net"))
        lines = source.drag(app.element_point("#site"))
        wait_until(lambda: site() == "example.net", 30, f"the dropped text in the site field ({lines}, {site()!r})")
        source.close()

        # A file, offered as a file manager offers it: the page stays, shows nothing of the file and
        # the field keeps what it held.
        dropped = os.path.join(ROOT, "dropped.html")
        with open(dropped, "w") as f:
            f.write("<title>dropped file</title><p>dropped file</p>")
        source = self.keep(DragSource("file", "file://" + dropped))
        source.drag(app.element_point("#site"), until_ended=False)
        app.control.drain(1)
        self.assertEqual(app.control.eval("return location.href"), page)
        self.assertEqual(site(), "example.net")
        self.assertFalse(app.shows("dropped file"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
