"""The tmux session manager against the real Claude Code.

`vorby serve` installs the SessionStart hook; Claude Code started in a tmux pane runs it and the
pane map records the pane; GET /sessions lists the session live with the pane's size; after
/clear in that pane, a /sse/jsonl stream opened for the old session switches to the new
transcript with a "switched" meta event.

Run: python3 test_tmux_session.py --vorby <path of vorby>   (ctest label e2e)
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PROMPT, Machine, main, vorby, wait_for  # noqa: E402


class TmuxSession(unittest.TestCase):
    def test_hook_list_and_switch_after_clear(self):
        with Machine(vorby()) as m:
            m.start_serve()
            settings = wait_for(lambda: _read(m.env["VORBY_CLAUDE_SETTINGS"]), 15,
                                what="the hook in the settings file")
            command = json.loads(settings)["hooks"]["SessionStart"][0]["hooks"][0]["command"]
            self.assertEqual(command, '"%s" panemap-hook' % os.path.realpath(vorby()))

            proj = m.project("proj")
            m.start_claude("work", proj)
            entry = wait_for(lambda: m.pane_entry("work"), 60, what="the pane map entry")
            sid = entry["sid"]
            self.assertEqual(entry["cwd"], proj)
            m.wait_screen("work", lambda s: PROMPT in s)

            m.type("work", "hello from the test")
            path = m.transcript(proj, sid)
            wait_for(lambda: "Echo: hello from the test" in (_read(path) or ""), 60,
                     what="the reply in the transcript")

            pane_size = m.tmux("display-message", "-p", "-t", "work",
                               "#{window_width} #{window_height} #{status}").split()
            rows = wait_for(lambda: [r for r in m.get("/sessions") if r["session_id"] == sid],
                            10, what="the session in the list")
            row = rows[0]
            self.assertTrue(row["live"], row)
            self.assertEqual(row["tmux"], "work")
            self.assertEqual(row["cols"], int(pane_size[0]))
            self.assertEqual(row["rows"], int(pane_size[1]) + (1 if pane_size[2] == "on" else 0))
            self.assertEqual(row["cwd"], proj)

            stream = m.sse("/sse/jsonl?session=cc-" + sid[:8])
            meta = stream.next()
            self.assertEqual(meta["event"], "meta")
            self.assertEqual(json.loads(meta["data"])["path"], path)
            lines = stream.drain()
            self.assertTrue(any("hello from the test" in e["data"] for e in lines))

            m.type("work", "/clear")
            meta = None
            for _ in range(200):
                e = stream.next(30)
                self.assertIsNotNone(e, "no switch after /clear")
                if e["event"] == "meta":
                    meta = json.loads(e["data"])
                    break
            self.assertTrue(meta["switched"])
            self.assertTrue(meta["fresh"])
            new = m.pane_entry("work")
            self.assertNotEqual(new["sid"], sid)
            self.assertEqual(new["prev"], [sid])
            self.assertEqual(meta["path"], m.transcript(proj, new["sid"]))
            first = stream.next(10)
            self.assertIsNotNone(first)
            self.assertIn(new["sid"], first["data"])
            stream.close()

            # The list follows: the new session is the pane's live one.
            def new_live():
                by_id = {r["session_id"]: r for r in m.get("/sessions")}
                return new["sid"] in by_id and by_id[new["sid"]]["live"] and \
                    not by_id[sid]["live"]
            wait_for(new_live, 10, what="the new session live in the list")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


if __name__ == "__main__":
    main()
