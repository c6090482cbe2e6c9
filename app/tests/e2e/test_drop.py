"""Drag and drop onto the real window, from a real drag source driven by the real pointer: an address
dragged onto the generator's site field as a browser's address bar offers it becomes its registrable
domain, dragged text is taken as it is, and a dragged file is refused: nothing loads and the field
keeps what it held."""
import os
import unittest

from harness import ROOT, AppTestCase, DragSource, wait_until


class Drop(AppTestCase):
    def test_dragged_addresses_and_text_reach_the_site_field_and_a_dragged_file_does_not(self):
        app = self.launch()
        app.set_up_vault()
        app.click('button.activitybar-btn[data-tooltip="Passwords"]')
        page = app.control.eval("return location.href")

        def site():
            return app.control.eval("return document.getElementById('site').value")

        for kind, text, expected in (("url", "https://www.Example.org/account?next=1", "example.org"),
                                     ("text", "example.net", "example.net")):
            with self.subTest(kind=kind):
                source = self.keep(DragSource(kind, text))
                lines = source.drag(app.element_point("#site"))
                wait_until(lambda: site() == expected, 30, f"the dropped {kind} in the site field ({lines}, {site()!r})")
                source.close()

        # A file, offered as a file manager offers it.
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
