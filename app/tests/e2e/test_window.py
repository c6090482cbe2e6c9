"""The window "main" as the X server and openbox see it: title, fixed size, keep-above state, its
corner, and the page's limits inside it."""
import os
import subprocess
import unittest

from harness import (SCREEN, AppTestCase, client_geometry, frame_rect, net_wm_state, size_hints, wait_until,
                     write_settings, xprop)


def stored_on_disk(text):
    """Whether the web view's storage files hold `text` (SQLite keeps it as UTF-16)."""
    needles = (text.encode("utf-16-le"), text.encode())
    for directory, _, files in os.walk(os.path.join(os.environ["XDG_DATA_HOME"], "hollistern", "webview")):
        for name in files:
            try:
                with open(os.path.join(directory, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                return True
    return False


class Window(AppTestCase):
    def test_title_size_and_keep_above_with_the_defaults(self):
        app = self.launch()
        wid = app.window_id()
        self.assertIn('WM_NAME(UTF8_STRING) = "Hollistern Authenticator"', xprop(wid))
        wait_until(lambda: client_geometry(wid)[2:] == (340, 620), 30, "the client size")
        self.assertEqual(size_hints(wid), ((340, 620), (340, 620)))
        wait_until(lambda: "_NET_WM_STATE_ABOVE" in net_wm_state(wid), 30, "keep-above")
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", net_wm_state(wid))

    def test_without_always_on_top_the_window_leaves_the_above_state_after_start(self):
        write_settings(always_on_top=False)
        app = self.launch()
        wid = app.window_id()
        wait_until(lambda: "_NET_WM_STATE_ABOVE" not in net_wm_state(wid), 30, "keep-above gone")

    def test_the_frame_sits_in_the_corner_of_the_setting(self):
        width, height = SCREEN
        for corner in ("TopLeft", "TopRight", "BottomLeft", "BottomRight"):
            write_settings(window_position=corner)
            with self.subTest(corner=corner), self.running() as app:
                wid = app.window_id()

                def placed():
                    x, y, w, h = frame_rect(wid)
                    want_x = 0 if corner.endswith("Left") else width - w
                    want_y = 0 if corner.startswith("Top") else height - h
                    return (x, y) == (want_x, want_y)

                wait_until(placed, 30, f"the frame in {corner}: {frame_rect(wid)}")
                self.assertEqual(app.quit(), 0)


class PageLimits(AppTestCase):
    def test_policy_blocks_inline_scripts_and_foreign_images_and_allows_data_and_own_images(self):
        app = self.launch()
        page = app.control
        self.assertFalse(page.eval("""
            window.inlineRan = false;
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true;';
            document.body.appendChild(s);
            await new Promise((r) => setTimeout(r, 100));
            return window.inlineRan;"""))
        violation = page.eval("""
            return await new Promise((resolve) => {
              document.addEventListener('securitypolicyviolation',
                (e) => resolve({directive: e.violatedDirective, blocked: e.blockedURI}), {once: true});
              const img = document.createElement('img');
              img.src = 'https://127.0.0.1/never.png';
              document.body.appendChild(img);
            });""")
        self.assertTrue(violation["directive"].startswith("img-src"), violation)
        for source in ("/favicon.svg",
                       "data:image/svg+xml," + "%3Csvg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/%3E"):
            with self.subTest(image=source[:20]):
                self.assertTrue(page.eval(f"""
                    const img = new Image();
                    img.src = {source!r};
                    await img.decode();
                    return img.naturalWidth > 0;"""))

    def test_shell_commands_outside_the_list_are_refused_and_the_window_stays(self):
        app = self.launch()
        wid = app.window_id()
        for name in ("plugin:window|hide", "plugin:window|close", "plugin:notification|notify",
                     "plugin:opener|reveal_item_in_dir"):
            with self.subTest(name=name):
                error = app.control.eval(f"""
                    try {{ await window.__hollistern.invoke({name!r}, {{}}); return null; }}
                    catch (e) {{ return e; }}""")
                self.assertEqual(error, f"Command {name} not allowed")
        self.assertTrue(app.is_mapped())
        self.assertEqual(app.control.eval("""
            try { await window.__hollistern.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'}); }
            catch (e) { return e; }"""), "URL scheme not allowed: file")

    def test_no_navigation_away_from_the_page(self):
        app = self.launch()
        app.control.eval("window.location.href = 'https://127.0.0.1/'; return null;")
        app.control.drain(1)
        self.assertEqual(app.control.eval("return window.location.href"), "holli://app/index.html")
        self.assertIsNone(app.control.eval("return window.open('holli://app/index.html')"))

    def test_the_theme_survives_a_restart(self):
        app = self.launch()
        # The page stores its theme once it has rendered; the change comes after that.
        wait_until(lambda: app.control.eval("return localStorage.getItem('hollistern-theme') !== null"), 60,
                   "the page's own theme stored")
        app.control.eval("localStorage.setItem('hollistern-theme', 'light'); return null;")
        # WebKit writes local storage behind a short delay; the restart is to read it from disk.
        wait_until(lambda: stored_on_disk("light"), 30, "the theme written to disk")
        self.assertEqual(app.quit(), 0)
        app = self.launch()
        self.assertEqual(app.control.eval("return localStorage.getItem('hollistern-theme')"), "light")
        # The page applies it: the dark theme's marker is gone from the root.
        self.assertNotEqual(wait_until(lambda: app.control.eval(
            "return document.documentElement.hasAttribute('data-theme') ? "
            "document.documentElement.getAttribute('data-theme') || 'light' : null"), 30, "the theme applied"),
            "dark")

    def test_after_a_reload_the_bridge_serves_the_new_page_and_answers_for_the_old_one_are_dropped(self):
        app = self.launch()
        # A command still running when its page goes: its answer finds no page and is dropped.
        app.control.eval("""window.__hollistern.invoke('validate_pin', {pin: '000000'}).catch(() => {});
                            setTimeout(() => location.reload(), 0); return null;""")
        wait_until(lambda: app.control.eval("return document.readyState === 'complete' && "
                                            "performance.getEntriesByType('navigation')[0].type === 'reload'"),
                   60, "the reloaded page")
        got = app.control.eval("""
            const arrived = new Promise((resolve) => window.__hollistern.listen('show-password-generator', resolve));
            await window.__hollistern.invoke('show_password_generator', {site: 'example.org'});
            return await arrived;""")
        self.assertEqual(got, {"site": "example.org"})
        self.assertIsNone(app.process.poll())

    def test_focus_reaches_the_page_as_window_focus(self):
        app = self.launch()
        wid = app.window_id()
        subprocess.run(["xdotool", "windowunmap", "--sync", wid], check=True)
        app.control.events.clear()
        subprocess.run(["xdotool", "windowmap", "--sync", wid], check=True)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], check=True)
        self.assertEqual(app.control.wait_event("window-focus"), ("window-focus", None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
