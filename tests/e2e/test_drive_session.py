"""Driving a session of the real Claude Code through the control service.

POST /new starts Claude Code in a new tmux session and answers once its SessionStart hook has
named the conversation; a start-up menu without numbers is answered with arrow keys; GET
/state reads the waiting input line as "input"; a /sendkeys
submission types a prompt that the fake Messages API answers, and the reply reaches the
transcript; an uploaded image is pasted with a prompt and Claude Code takes it as an image; a
tool call raises the permission prompt, GET /state reads it as "select" with its options, a
submission is refused while it shows, and answering "1" through /sendkeys lets the tool run.

Run: python3 test_drive_session.py --vorby <path of vorby>   (ctest label e2e)
"""

import base64
import json
import os
import sys
import time
import unittest
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Machine, main, vorby, wait_for  # noqa: E402

REFUSED = "typed-while-a-menu-waits-7f3e"
# A 1×1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def post(m, path, body, content_type="application/json"):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{m.port}{path}", data=data, method="POST",
                                 headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def upload(m, session, name, data):
    boundary = "e2e" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: image/png\r\n\r\n").encode() + data + \
        f"\r\n--{boundary}--\r\n".encode()
    return post(m, "/upload?session=" + session, body,
                "multipart/form-data; boundary=" + boundary)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class DriveSession(unittest.TestCase):
    def test_new_state_send_image_and_permission(self):
        with Machine(vorby()) as m:
            # Claude Code starts in auto mode here, which asks nothing; the default mode asks
            # before running a command. vorby's hook joins this setting in the file.
            os.makedirs(os.path.dirname(m.env["VORBY_CLAUDE_SETTINGS"]), exist_ok=True)
            with open(m.env["VORBY_CLAUDE_SETTINGS"], "w") as f:
                json.dump({"permissions": {"defaultMode": "default"}}, f)
            m.start_serve()
            proj = m.project("proj")
            status, started = post(m, "/new", {"cwd": proj})
            self.assertEqual(status, 200, started)
            name, sid = started["session"], started["session_id"]
            self.assertRegex(name, r"^cc-[0-9a-f]{8}$")
            self.assertTrue(sid, "no session id within the wait: " + m.screen(name))
            self.assertEqual(m.pane_entry(name)["sid"], sid)

            def state():
                return m.get("/state?session=" + name)
            # With the default mode set, Claude Code first asks whether to make auto mode the
            # default: a menu without numbers, driven with arrow keys. The menu may follow the
            # first frames of the input line, later on a busy machine, so the input line counts
            # only once it has held for a few seconds.
            def settled():
                deadline, since = time.time() + 60, None
                while time.time() < deadline:
                    s = state()
                    if s["kind"] == "select":
                        return s
                    if s["kind"] == "input":
                        since = since or time.time()
                        if time.time() - since >= 5:
                            return s
                    else:
                        since = None
                    time.sleep(0.2)
                raise TimeoutError("timed out waiting for Claude Code to settle")
            first = settled()
            if first["kind"] == "select":
                self.assertEqual([o["num"] for o in first["options"]], ["", ""], first)
                if not first["options"][1]["cur"]:
                    self.assertEqual(post(m, "/sendkeys", {"session": name, "keys": ["Down"]}),
                                     (200, {"ok": True}))
                    wait_for(lambda: state()["options"][1]["cur"], 10, what="the cursor to move")
                # Claude Code can drop an Enter that arrives while it redraws the menu on a
                # busy machine; a user would press it again.
                for _ in range(3):
                    self.assertEqual(post(m, "/sendkeys", {"session": name, "keys": ["Enter"]}),
                                     (200, {"ok": True}))
                    try:
                        wait_for(lambda: state()["kind"] != "select", 10, what="the menu to close")
                        break
                    except TimeoutError:
                        pass
            try:
                wait_for(lambda: state()["kind"] == "input", 60, what="the input line")
            except TimeoutError:
                self.fail("state %s, screen:\n%s" % (state(), m.screen(name)))

            # The first prompt of a session that has written nothing yet.
            status, ans = post(m, "/sendkeys", {"session": name, "text": "hello from vorby",
                                                "clear": True, "enter": True})
            self.assertEqual((status, ans), (200, {"ok": True}))
            path = m.transcript(proj, sid)
            wait_for(lambda: "Echo: hello from vorby" in read(path), 60,
                     what="the reply in the transcript")

            # An image: uploaded, pasted, sent with the prompt.
            wait_for(lambda: state()["kind"] == "input", 30, what="the input line again")
            status, up = upload(m, name, "dot.PNG", PNG)
            self.assertEqual(status, 200, up)
            # A random tmux name carries no id prefix: the pane map names the session,
            # whose folder keeps its uploads.
            self.assertEqual(os.path.dirname(up["path"]), os.path.join(proj, ".vorby-uploads"))
            self.assertTrue(up["name"].endswith(".png"))
            status, ans = post(m, "/sendkeys", {"session": name, "text": "what is in it",
                                                "images": [up["path"]], "clear": True,
                                                "enter": True})
            self.assertEqual((status, ans), (200, {"ok": True}))

            def image_sent():
                for line in read(path).splitlines():
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    content = (e.get("message") or {}).get("content")
                    if e.get("type") == "user" and isinstance(content, list) and \
                            any(b.get("type") == "image" for b in content):
                        return True
                return False
            wait_for(image_sent, 60, what="the image in the transcript")
            wait_for(lambda: "Echo: " in read(path).rsplit("what is in it", 1)[-1], 60,
                     what="the reply to the image prompt")

            # A tool call that needs permission: a menu, then "1" lets it run.
            wait_for(lambda: state()["kind"] == "input", 30, what="the input line again")
            status, ans = post(m, "/sendkeys", {"session": name,
                                                "text": "RUN: touch made-by-e2e.txt",
                                                "clear": True, "enter": True})
            self.assertEqual((status, ans), (200, {"ok": True}))
            seen = {}

            def menu_shown():
                seen["state"] = state()
                return seen["state"] if seen["state"]["kind"] == "select" else None
            try:
                menu = wait_for(menu_shown, 60, what="the permission prompt")
            except TimeoutError:
                self.fail("no menu; state %s, screen:\n%s" % (seen.get("state"), m.screen(name)))
            self.assertGreaterEqual(len(menu["options"]), 2, menu)
            self.assertEqual(menu["options"][0]["num"], "1")
            self.assertTrue(menu["options"][0]["cur"])
            status, ans = post(m, "/sendkeys", {"session": name, "text": REFUSED,
                                                "clear": True, "enter": True})
            self.assertEqual((status, ans), (409, {"ok": False, "kind": "select"}))
            # As a person would: Claude Code takes keys for a menu a moment after drawing it.
            time.sleep(1)
            status, ans = post(m, "/sendkeys", {"session": name, "text": "1"})
            self.assertEqual((status, ans), (200, {"ok": True}))
            try:
                wait_for(lambda: os.path.exists(os.path.join(proj, "made-by-e2e.txt")), 60,
                         what="the tool to run")
            except TimeoutError:
                self.fail("the command did not run; state %s, screen:\n%s" %
                          (state(), m.screen(name)))
            wait_for(lambda: "Done." in read(path), 60, what="the answer after the tool")
            self.assertFalse(REFUSED in read(path), "a refused prompt was typed")


if __name__ == "__main__":
    main()
