"""A small DevTools-protocol client for the browser tests: Debian's chromium, headless, driven
over --remote-debugging-pipe (commands are JSON messages ended by a NUL byte, written to the
browser's descriptor 3 and read from its descriptor 4), one page in a flattened session.

    with Browser(profile_dir) as browser:
        page = browser.new_page()
        page.navigate("http://127.0.0.1:8086/")
        page.wait("document.querySelector('#login')", "the login form")
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import threading
import time

DEFAULT_WAIT = 30


class BrowserError(Exception):
    pass


def find_chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def _pipe_fds_in_child(to_browser, from_browser):
    # The browser reads commands from descriptor 3 and writes answers to descriptor 4; the
    # descriptors are moved out of the way first so neither dup2 overwrites the other.
    def arrange():
        import fcntl
        read_end = fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10)
        write_end = fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)
        os.dup2(read_end, 3)
        os.dup2(write_end, 4)
    return arrange


class Browser:
    """One chromium process with its own profile directory; stderr goes to a file in it."""

    def __init__(self, profile_dir, width=1280, height=900):
        binary = find_chromium()
        if not binary:
            raise BrowserError("chromium is not on PATH")
        self.profile_dir = profile_dir
        os.makedirs(profile_dir, exist_ok=True)
        args = [binary, "--headless", "--remote-debugging-pipe", f"--user-data-dir={profile_dir}",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-dev-shm-usage", "--disable-gpu", "--mute-audio", "--password-store=basic",
                "--use-mock-keychain", f"--window-size={width},{height}", "about:blank"]
        # The sandbox needs an unprivileged user; as root chromium refuses to start with it.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        self.log_path = os.path.join(profile_dir, "chromium.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=False,
                                         start_new_session=True, preexec_fn=_pipe_fds_in_child(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._next_id = 0
        self._answers = {}
        self._listeners = []  # (method, session id, callback) run on the reader thread
        self._closed = False
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def _read_loop(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                self._dispatch(json.loads(raw))
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _dispatch(self, msg):
        if "id" in msg:
            with self._cond:
                self._answers[msg["id"]] = msg
                self._cond.notify_all()
            return
        with self._lock:
            listeners = list(self._listeners)
        for method, session, callback in listeners:
            if msg.get("method") == method and msg.get("sessionId") == session:
                callback(msg.get("params", {}))

    def on(self, method, session, callback):
        with self._lock:
            self._listeners.append((method, session, callback))

    def send(self, method, params=None, session=None):
        """Sends a command and returns its id without waiting for the answer."""
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        msg = {"id": ident, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        return ident

    def call(self, method, params=None, session=None, timeout=DEFAULT_WAIT):
        ident = self.send(method, params, session)
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if self._closed:
                    raise BrowserError(f"{method}: the browser went away\n{self.log_tail()}")
                if left <= 0:
                    raise BrowserError(f"{method}: no answer in {timeout} s")
                self._cond.wait(left)
            msg = self._answers.pop(ident)
        if "error" in msg:
            raise BrowserError(f"{method}: {msg['error'].get('message')}")
        return msg.get("result", {})

    def new_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, session)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Browser.close", timeout=5)
            except BrowserError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # Its renderers and helpers share its process group.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._reader.join(timeout=5)


def _js(value):
    return json.dumps(value)


class Page:
    """A page target: navigation, expressions evaluated in the page, real key and mouse input.
    Every wait has a deadline; the confirm() dialogs the console opens are accepted."""

    def __init__(self, browser, session):
        self.browser, self.session = browser, session
        self.dialogs = []
        browser.on("Page.javascriptDialogOpening", session, self._dialog)
        self.call("Page.enable")
        self.call("Runtime.enable")

    def _dialog(self, params):
        self.dialogs.append(params.get("message", ""))
        self.browser.send("Page.handleJavaScriptDialog", {"accept": True}, self.session)

    def call(self, method, params=None, timeout=DEFAULT_WAIT):
        return self.browser.call(method, params, self.session, timeout)

    def evaluate(self, expression):
        """The expression's value (promises awaited), or BrowserError with the page's exception."""
        res = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                             "returnByValue": True, "userGesture": True})
        if "exceptionDetails" in res:
            details = res["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text", "")
            raise BrowserError(f"{expression[:120]}: {text}")
        return res.get("result", {}).get("value")

    def wait(self, expression, what, timeout=DEFAULT_WAIT):
        """Polls the expression until it is truthy and returns its value; a navigation in
        between (no execution context yet) counts as not yet."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                value = self.evaluate(expression)
                if value:
                    return value
                last = value
            except BrowserError as e:
                last = str(e)
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout} s for {what}; last: {last!r}")
            time.sleep(0.05)

    def wait_selector(self, selector, timeout=DEFAULT_WAIT, visible=False):
        expr = f"document.querySelector({_js(selector)})"
        if visible:
            expr = f"(e => !!e && !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length))({expr})"
        else:
            expr = f"!!{expr}"
        self.wait(expr, f"selector {selector}", timeout)

    def wait_text(self, selector, contains, timeout=DEFAULT_WAIT):
        """Waits for an element matching selector whose text contains the given text."""
        expr = (f"[...document.querySelectorAll({_js(selector)})]"
                f".some(e => e.textContent.includes({_js(contains)}))")
        self.wait(expr, f"{selector} with text {contains!r}", timeout)

    def wait_url(self, prefix, timeout=DEFAULT_WAIT):
        return self.wait(f"location.href.startsWith({_js(prefix)}) && document.readyState === 'complete'"
                         f" && location.href", f"the page at {prefix}", timeout)

    def navigate(self, url, timeout=DEFAULT_WAIT):
        res = self.call("Page.navigate", {"url": url}, timeout)
        if res.get("errorText"):
            raise BrowserError(f"navigate {url}: {res['errorText']}")
        self.wait("document.readyState === 'complete'", f"{url} loaded", timeout)

    def reload(self, timeout=DEFAULT_WAIT):
        self.evaluate("window.__vornBeforeReload = true")
        self.call("Page.reload")
        self.wait("!window.__vornBeforeReload && document.readyState === 'complete'", "the reload", timeout)

    def url(self):
        return self.evaluate("location.href")

    def text(self, selector):
        value = self.evaluate(f"(e => e && e.textContent)(document.querySelector({_js(selector)}))")
        if value is None:
            raise AssertionError(f"no element {selector}")
        return value

    def count(self, selector):
        return self.evaluate(f"document.querySelectorAll({_js(selector)}).length")

    def value(self, selector):
        return self.evaluate(f"document.querySelector({_js(selector)}).value")

    def _center(self, selector):
        box = self.evaluate(
            f"(e => {{ if (!e) return null; e.scrollIntoView({{block: 'center', inline: 'center'}});"
            f" const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2,"
            f" r.width * r.height]; }})(document.querySelector({_js(selector)}))")
        if not box or box[2] == 0:
            raise AssertionError(f"{selector} is missing or not shown")
        return box[0], box[1]

    def click(self, selector):
        """A real mouse click at the element's centre (so a hidden or covered element fails)."""
        x, y = self._center(selector)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})

    def click_text(self, selector, contains):
        """Clicks the first element matching selector whose text contains the given text."""
        index = self.evaluate(f"[...document.querySelectorAll({_js(selector)})]"
                              f".findIndex(e => e.textContent.includes({_js(contains)}))")
        if index is None or index < 0:
            raise AssertionError(f"no {selector} with text {contains!r}")
        self.evaluate(f"document.querySelectorAll({_js(selector)})[{index}].setAttribute('data-click', '')")
        try:
            self.click("[data-click]")
        finally:
            self.evaluate("document.querySelector('[data-click]')?.removeAttribute('data-click')")

    def fill(self, selector, text):
        """Focuses the field, selects what it holds and types text over it."""
        found = self.evaluate(f"(e => {{ if (!e) return false; e.focus(); e.select(); return true; }})"
                              f"(document.querySelector({_js(selector)}))")
        if not found:
            raise AssertionError(f"no field {selector}")
        if text:
            self.call("Input.insertText", {"text": text})
        else:
            self.key("Backspace", windows_code=8)

    def key(self, key, code=None, modifiers=0, windows_code=None):
        """Presses and releases a key (modifiers: 2 is Control)."""
        params = {"key": key, "code": code or key, "modifiers": modifiers}
        if windows_code is not None:
            params["windowsVirtualKeyCode"] = windows_code
        self.call("Input.dispatchKeyEvent", {"type": "rawKeyDown", **params})
        self.call("Input.dispatchKeyEvent", {"type": "keyUp", **params})

    def select(self, selector, value=None, label=None):
        """Chooses an option of a <select> by value or by its text, as a user's pick does."""
        pick = f"o.value === {_js(value)}" if label is None else f"o.textContent === {_js(label)}"
        ok = self.evaluate(
            f"(s => {{ const o = s && [...s.options].find(o => {pick}); if (!o) return false;"
            f" s.value = o.value; s.dispatchEvent(new Event('input', {{bubbles: true}}));"
            f" s.dispatchEvent(new Event('change', {{bubbles: true}})); return true; }})"
            f"(document.querySelector({_js(selector)}))")
        if not ok:
            raise AssertionError(f"{selector} has no option {value if label is None else label!r}")

    def set_headers(self, headers):
        """Adds these headers to every request the page makes from now on ({} stops it)."""
        self.call("Network.enable")
        self.call("Network.setExtraHTTPHeaders", {"headers": headers})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
