#!/usr/bin/env python3
"""Drives headless chromium over its DevTools pipe through recbin serve's page.

    browser.py URL ARTEFACT_DIR

The index behind URL holds three recordings, the first with a hole between
its blocks.  Checks that the timeline shows three bars and the hole, saves a
screenshot, plays the second recording by a click (its video advances by 2 s
from about the clicked moment) and that a block's thumbnail loads on hover.
Exit status 0 when all hold, 1 with a line on stderr otherwise."""

import base64
import fcntl
import json
import os
import queue
import shutil
import sys
import tempfile
import threading
import time


class Failed(Exception):
    pass


class Browser:
    def __init__(self, program):
        self.profile = tempfile.mkdtemp(prefix="recbin-browser-")
        # the pipe ends the browser gets as fds 3 (commands) and 4 (answers);
        # kept above 4 here so that the dup2 always clears close-on-exec
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        to_r, to_w, from_r, from_w = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                                      for fd in (to_r, to_w, from_r, from_w))
        args = [program, "--headless=new", "--no-sandbox", "--disable-gpu",
                "--remote-debugging-pipe", "--no-first-run", "--disable-extensions",
                "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                "--window-size=1280,800", "--user-data-dir=" + self.profile, "about:blank"]
        actions = [(os.POSIX_SPAWN_DUP2, to_r, 3), (os.POSIX_SPAWN_DUP2, from_w, 4),
                   (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
        self.pid = os.posix_spawn(program, args, os.environ, file_actions=actions)
        os.close(to_r)
        os.close(from_w)
        self.out = to_w
        self.answers = queue.Queue()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, args=(from_r,), daemon=True)
        self.reader.start()
        self.session = None

    def _read(self, fd):
        pending = b""
        while True:
            data = os.read(fd, 65536)
            if not data:
                self.answers.put(None)
                return
            pending += data
            while b"\0" in pending:
                message, pending = pending.split(b"\0", 1)
                self.answers.put(json.loads(message))

    def send(self, method, params=None, timeout=15, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            try:
                answer = self.answers.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise Failed(f"{method}: no answer within {timeout} s")
            if answer is None:
                raise Failed(f"{method}: the browser went away")
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise Failed(f"{method}: {answer['error']}")
                return answer.get("result", {})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise Failed(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=20):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise Failed(f"{what}: not within {timeout} s (last: {value!r})")

    def mouse(self, kind, x, y):
        params = {"type": kind, "x": x, "y": y}
        if kind != "mouseMoved":
            params.update(button="left", clickCount=1)
        self.send("Input.dispatchMouseEvent", params)

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except Failed:
            pass
        for _ in range(50):
            if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                break
            time.sleep(0.1)
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        shutil.rmtree(self.profile, ignore_errors=True)


def check(browser, url, artefacts):
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    browser.session = browser.send("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
    browser.send("Page.enable")
    browser.send("Runtime.enable")
    browser.send("Page.navigate", {"url": url})

    bars = browser.wait_for("document.querySelectorAll('.rec-bar').length === 3 && "
                            "document.querySelectorAll('.rec-bar').length", "three bars")
    holes = browser.wait_for(
        "(() => { const h = document.querySelectorAll('.rec-bar .hole');"
        " return h.length === 1 && h[0].parentElement.dataset.id; })()", "one hole")
    if holes != "first":
        raise Failed(f"the hole is in recording {holes!r}, not in 'first'")
    # recordings are apart: the second bar starts right of the first's end
    rects = browser.evaluate(
        "[...document.querySelectorAll('.rec-bar')].map(b => {"
        " const r = b.getBoundingClientRect();"
        " return {id: b.dataset.id, x: r.left, y: r.top, w: r.width, h: r.height}; })")
    rects.sort(key=lambda r: r["x"])
    if [r["id"] for r in rects] != ["first", "second", "third"]:
        raise Failed(f"bars out of order: {rects}")
    for a, b in zip(rects, rects[1:]):
        if a["x"] + a["w"] >= b["x"]:
            raise Failed(f"no gap between {a['id']} and {b['id']}: {rects}")

    os.makedirs(artefacts, exist_ok=True)
    shot = browser.send("Page.captureScreenshot", {"format": "png"})["data"]
    path = os.path.join(artefacts, "timeline.png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot))
    print(f"screenshot: {path}")

    # a click a quarter into the second recording plays from there
    second = rects[1]
    x, y = second["x"] + second["w"] * 0.25, second["y"] + second["h"] / 2
    browser.mouse("mouseMoved", x, y)
    browser.mouse("mousePressed", x, y)
    browser.mouse("mouseReleased", x, y)
    played = browser.wait_for(
        "(() => { const v = document.getElementById('player');"
        " return v.dataset.id && {id: v.dataset.id, from: Number(v.dataset.from)}; })()",
        "a stream asked for")
    if played["id"] != "second":
        raise Failed(f"the click played {played['id']!r}")
    duration = float(os.environ.get("SECOND_DURATION", "10"))
    if abs(played["from"] - duration * 0.25) > duration * 0.05 + 0.5:
        raise Failed(f"the click at {duration * 0.25:.2f} s played from {played['from']} s")
    first = browser.wait_for(
        "(() => { const v = document.getElementById('player');"
        " return v.error ? 'error ' + v.error.code : v.currentTime > 0 && v.currentTime; })()",
        "the video starts")
    if isinstance(first, str):
        raise Failed(f"the video failed: {first}")
    advanced = browser.wait_for(
        f"(() => {{ const t = document.getElementById('player').currentTime;"
        f" return t - {first} >= 2 && t; }})()", "the video advances by 2 s", timeout=30)
    print(f"played from {played['from']} s: currentTime {first:.2f} -> {advanced:.2f}")

    # hovering over the first bar shows its block and the thumbnail
    bar = rects[0]
    browser.mouse("mouseMoved", bar["x"] + 2, bar["y"] + bar["h"] / 2)
    size = browser.wait_for(
        "(() => { const i = document.getElementById('tip-image');"
        " return !document.getElementById('tip').hidden && i.complete && i.naturalWidth > 0"
        " && [i.naturalWidth, i.naturalHeight]; })()", "a thumbnail")
    text = browser.evaluate("document.getElementById('tip-text').textContent")
    if "block 1" not in text:
        raise Failed(f"the tip does not name the block: {text!r}")
    print(f"thumbnail {size[0]}x{size[1]}; tip: {text!r}")
    shot = browser.send("Page.captureScreenshot", {"format": "png"})["data"]
    path = os.path.join(artefacts, "playing.png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot))
    print(f"screenshot: {path}")


def main():
    url, artefacts = sys.argv[1], sys.argv[2]
    program = shutil.which(os.environ.get("CHROMIUM", "chromium"))
    if not program:
        print("chromium is not installed", file=sys.stderr)
        return 77
    browser = Browser(program)
    try:
        check(browser, url, artefacts)
    except Failed as e:
        print(f"browser: {e}", file=sys.stderr)
        return 1
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
