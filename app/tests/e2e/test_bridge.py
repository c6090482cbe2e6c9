"""The browser bridge inside the running application: a request through the real socket, with the
real token file, brings the window to the corner of the setting; the files go at exit."""
import json
import os
import stat
import sys
import unittest

from harness import SCREEN, AppTestCase, frame_rect, run, token_file, wait_until, write_settings

sys.path.insert(0, os.path.join(os.environ["HOLLISTERN_SOURCE_DIR"], "test-support", "app", "python"))
from bridge_client import Connection, open_frame, seal, session_key  # noqa: E402


def bridge_socket():
    return os.path.join(os.path.dirname(token_file()), "ipc.sock")


def ask(request):
    """One sealed request on a fresh authenticated connection; the opened reply."""
    with open(token_file()) as f:
        token = f.read()
    key = session_key(token)
    conn = Connection(bridge_socket())
    conn.handshake()
    conn.send(0x1, json.dumps({"type": "auth", "token": token}).encode())
    conn.send(0x1, seal(key, json.dumps(request)).encode())
    opcode, payload = conn.receive(30)
    assert opcode == 0x1, f"reply opcode {opcode}"
    return json.loads(open_frame(key, payload.decode()))


class Bridge(AppTestCase):
    def test_show_authenticator_brings_the_window_to_its_corner_and_exit_removes_the_files(self):
        write_settings(window_position="BottomLeft")
        app = self.launch()
        wid = app.window_id()
        width, height = SCREEN
        self.assertEqual(stat.S_IMODE(os.stat(token_file()).st_mode), 0o600)
        wait_until(lambda: os.path.exists(bridge_socket()), 30, "the bridge socket")
        self.assertEqual(stat.S_IMODE(os.stat(bridge_socket()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(bridge_socket())).st_mode), 0o700)

        def bottom_left():
            x, y, _, h = frame_rect(wid)
            return (x, y) == (0, height - h)

        wait_until(bottom_left, 30, f"the frame bottom left at start: {frame_rect(wid)}")
        run(["xdotool", "windowmove", str(wid), str(width // 3), "100"])
        wait_until(lambda: not bottom_left(), 30, "the frame moved away")
        self.assertEqual(ask({"type": "show_authenticator", "site": None})["type"], "authenticator_shown")
        wait_until(bottom_left, 30, f"the frame bottom left again: {frame_rect(wid)}")

        self.assertEqual(app.quit(), 0)
        self.assertFalse(os.path.exists(token_file()))
        self.assertFalse(os.path.exists(bridge_socket()))


if __name__ == "__main__":
    unittest.main()
