"""End-to-end fixtures: the real orvessa executable under Xvfb, driven over WebDriver (WebKitWebDriver).

Environment: ORVESSA_BINARY (the executable; default build/orvessa) and ORVESSA_TEST_PASSWORD (the initial
password it was built with; default 246810). scripts/test-e2e.sh sets both.

Session fixtures
  display        an Xvfb server on a free display, 1920x1080x24, no window manager; also put in os.environ["DISPLAY"].
  binary         absolute path of the executable under test.
  password       the initial password.

Module fixtures (one app start per test module: its tests share the app and its database, so keep them
independent of each other's records, or use `fresh_app` for a test that needs its own)
  app            an App started from a fresh folder (a copy of the binary, so data/ is new) by its own
                 WebKitWebDriver (started with ORVESSA_AUTOMATION=1 so the app accepts automation, and without the
                 *_proxy variables so update checks reach local test servers directly), page loaded.
                 Fields: folder, data_dir, db_path, driver, pid, window (X window id, decimal string); stop().
  driver         app.driver (a selenium WebDriver); script timeout 120 s. Its screenshots keep a 1-pixel mark at
                 the top-left corner flickering while they are taken (software rendering paints only on change).

Function fixtures
  fresh_app      a factory: fresh_app() starts another App the same way; it is stopped after the test.
                 App(display, binary, folder) starts in a folder made by new_app_folder that holds a ledger already.
  invoke         invoke(name, args=None) on the module's app, see invoke() below.

Helpers (import them: `from conftest import invoke, login, ...`)
  invoke(driver, name, args=None)  -> {"ok": True, "value": v} or {"error": message}; a rejection that is not a
                                      string comes back as {"error": ..., "not_string": True}. ArrayBuffer results
                                      come back as Python bytes.
  start_invoke(driver, name, args) -> handle; finish_invoke(driver, handle, timeout) -> as invoke(). For calls that
                                      open a dialog: start, drive the dialog, then finish.
  login(driver, password)          types the password into the page's login box, presses 登 录 and returns
                                   True once the login overlay is hidden (False when it stays).
  open_dialog_pick(app, path)      in the open-file dialog: ctrl+L, type the path, Enter.
  save_dialog_choose(app, path)    in the save-file dialog: replace the name with the full path, Enter.
  dialog_cancel(app, title)        Escape in the dialog titled "打开文件" or "保存文件".
  find_window(pid, name)           the visible X window of a process with that title (regex), or None.
  close_window(window)             asks the window to close as the window manager's close button does.
  start_plain(folder, env=None)    starts the copied binary in folder without WebDriver (a subprocess.Popen).
  new_app_folder(binary)           a fresh temp folder holding a copy of the binary.
  xvfb_display(), webdriver_service(display)   the context managers behind the fixtures (the benchmarks use them).
"""

import base64
import contextlib
import ctypes
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options as WebKitGTKOptions

ROOT = pathlib.Path(__file__).resolve().parents[2]
OPEN_TITLE = "打开文件"
SAVE_TITLE = "保存文件"


# ----------------------------------------------------------------------------- processes and X

def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_until(predicate, timeout, interval=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def x_client(*args, check=True, timeout=30):
    """Runs an X client (xdotool, xclip, xprop, ...) and returns its output as text. Xvfb now and then drops a new
    connection while other clients come and go; a run refused that way never reached the server, so it runs again."""
    for attempt in range(1, 6):
        result = subprocess.run(args, capture_output=True, timeout=timeout)
        stderr = result.stderr.decode(errors="replace")
        if result.returncode == 0 or "open display" not in stderr.lower() or attempt == 5:
            break
        time.sleep(0.05 * attempt)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {stderr}")
    return result.stdout.decode(errors="replace")


def _xdotool(*args, check=True):
    return x_client("xdotool", *args, check=check).strip()


def find_window(pid, name="^Orvessa$"):
    out = _xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", name, check=False)
    windows = out.split()
    return windows[-1] if windows else None


def _wait_window(pid, name, timeout=20):
    return _wait_until(lambda: find_window(pid, name), timeout, 0.1, f"window {name!r} of pid {pid}")


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does (Xvfb has no window manager)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert dpy, "cannot open the X display"
    try:
        event = _XClientMessage()
        event.type = 33  # ClientMessage
        event.send_event = 1
        event.window = int(window)
        event.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)


def _pid_of(executable):
    """The process running this exact executable file (each app runs its own copy)."""
    target = str(executable)
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == target:
                return int(entry.name)
        except OSError:
            continue
    return None


def new_app_folder(binary):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-e2e-"))
    shutil.copy2(binary, folder / "orvessa")
    return folder


def start_plain(folder, env=None):
    """Starts folder/orvessa directly (no WebDriver, automation off unless env says otherwise)."""
    child_env = {k: v for k, v in os.environ.items() if k != "ORVESSA_AUTOMATION"}
    child_env.update(env or {})
    return subprocess.Popen([str(folder / "orvessa")], cwd=folder, env=child_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# ----------------------------------------------------------------------------- the bridge from a test

_INVOKE_JS = r"""
const done = arguments[arguments.length - 1];
const [name, args] = arguments;
const toBase64 = (buffer) => {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
};
window.__ORVESSA__.invoke(name, args === null ? undefined : args).then(
  (v) => done(v instanceof ArrayBuffer ? { ok: true, bytes: toBase64(v) } : { ok: true, value: v }),
  (e) => done(typeof e === 'string' ? { error: e } : { error: String(e), not_string: true }));
"""

_START_JS = r"""
const [name, args] = arguments;
window.__e2eCalls = window.__e2eCalls || [];
const slot = { done: false };
window.__e2eCalls.push(slot);
window.__ORVESSA__.invoke(name, args === null ? undefined : args).then(
  (v) => { slot.result = v instanceof ArrayBuffer ? { ok: true, size: v.byteLength } : { ok: true, value: v }; slot.done = true; },
  (e) => { slot.result = typeof e === 'string' ? { error: e } : { error: String(e), not_string: true }; slot.done = true; });
return window.__e2eCalls.length - 1;
"""


def _decode(result):
    if result.get("ok") and "bytes" in result:
        return {"ok": True, "value": base64.b64decode(result["bytes"])}
    return result


def invoke(driver, name, args=None):
    """Calls window.__ORVESSA__.invoke in the page and waits for it to settle."""
    return _decode(driver.execute_async_script(_INVOKE_JS, name, args))


def start_invoke(driver, name, args=None):
    """Starts a call without waiting (a dialog it opens can then be driven); returns a handle for finish_invoke."""
    return driver.execute_script(_START_JS, name, args)


def finish_invoke(driver, handle, timeout=30):
    slot = _wait_until(lambda: (s := driver.execute_script("return window.__e2eCalls[arguments[0]];", handle))
                       and s["done"] and s, timeout, 0.05, "the call to settle")
    return slot["result"]


def login(driver, password, timeout=10):
    """Logs in through the page's own login box; True when the login overlay goes away, False when the page
    shows its error line instead."""
    field = driver.find_element("id", "loginPassword")
    field.clear()
    field.send_keys(password)
    driver.find_element("css selector", ".login-btn").click()
    overlay = driver.find_element("id", "loginOverlay")
    error = driver.find_element("id", "loginError")
    _wait_until(lambda: not overlay.is_displayed() or error.is_displayed(), timeout, 0.05, "the login to settle")
    return not overlay.is_displayed()


# ----------------------------------------------------------------------------- GTK file dialogs

def _dialog(app, title):
    window = _wait_window(app.pid, f"^{title}$")
    # No window manager: give the dialog the keyboard focus directly.
    _xdotool("windowfocus", "--sync", window, check=False)
    time.sleep(0.3)
    return window


def accept_dialog(app, window, title, key="Return"):
    """Presses Return (or the key given) in a file dialog until it closes. On a busy machine the location entry's
    completion popup can open after the path was typed and take the first key for itself, leaving the dialog open."""
    def closed():
        return window not in _xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name",
                                      f"^{title}$", check=False).split()

    _xdotool("key", key)
    for attempt in range(5):
        try:
            _wait_until(closed, 2 + 2 * attempt, 0.1, f"the {title} dialog to close")
            return
        except TimeoutError:
            # Sent to the dialog itself, so that a dialog closing meanwhile lets no key reach the page.
            _xdotool("key", "--window", window, key, check=False)
    _wait_until(closed, 20, 0.1, f"the {title} dialog to close")


def open_dialog_pick(app, path):
    window = _dialog(app, OPEN_TITLE)
    _xdotool("key", "--window", window, "--clearmodifiers", "ctrl+l")
    time.sleep(0.2)
    _xdotool("type", "--delay", "5", str(path))
    time.sleep(0.2)
    accept_dialog(app, window, OPEN_TITLE)


def save_dialog_choose(app, path):
    window = _dialog(app, SAVE_TITLE)
    _xdotool("key", "--window", window, "--clearmodifiers", "ctrl+a")
    _xdotool("type", "--delay", "5", str(path))
    time.sleep(0.2)
    accept_dialog(app, window, SAVE_TITLE)


def dialog_cancel(app, title):
    accept_dialog(app, _dialog(app, title), title, "Escape")


# ----------------------------------------------------------------------------- fixtures

@contextlib.contextmanager
def xvfb_display():
    """An Xvfb server on a free display, set as DISPLAY while it runs."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    name = ":" + number.decode().strip()
    previous = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = name
    try:
        yield name
    finally:
        server.terminate()
        server.wait(10)
        if previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = previous


@contextlib.contextmanager
def webdriver_service(display):
    """A WebKitWebDriver on a free port; yields its URL."""
    port = _free_port()
    # No proxy: the apps' update checks go straight to the test's own server.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(ORVESSA_AUTOMATION="1", DISPLAY=display)
    service = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def ready():
        try:
            with urllib.request.urlopen(url + "/status", timeout=1) as response:
                return response.status == 200
        except OSError:
            return False

    try:
        _wait_until(ready, 20, 0.1, "WebKitWebDriver")
        yield url
    finally:
        service.terminate()
        service.wait(10)


@pytest.fixture(scope="session")
def display():
    with xvfb_display() as name:
        yield name


@pytest.fixture(scope="session")
def binary():
    path = pathlib.Path(os.environ.get("ORVESSA_BINARY", ROOT / "build" / "orvessa")).resolve()
    if not path.is_file():
        pytest.fail(f"no executable at {path}: build it or set ORVESSA_BINARY")
    return path


@pytest.fixture(scope="session")
def password():
    return os.environ.get("ORVESSA_TEST_PASSWORD", "246810")


class _Driver(webdriver.Remote):
    """WebDriver's screenshot waits for the web view's next paint, and with software rendering (the app's
    choice) a page where nothing changes never paints again: keep a 1-pixel mark flickering meanwhile."""

    _FLICKER = """
        const mark = document.createElement('div');
        mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
        document.documentElement.appendChild(mark);
        let on = false;
        const step = () => { if (!mark.isConnected) return; on = !on;
            mark.style.background = on ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'; requestAnimationFrame(step); };
        requestAnimationFrame(step);
        window.__e2eFlicker = mark;"""

    def get_screenshot_as_base64(self):
        self.execute_script(self._FLICKER)
        try:
            return super().get_screenshot_as_base64()
        finally:
            self.execute_script("if (window.__e2eFlicker) { window.__e2eFlicker.remove(); delete window.__e2eFlicker; }")


class _OrvessaOptions(WebKitGTKOptions):
    @property
    def default_capabilities(self):
        return {"browserName": "Orvessa"}


class App:
    """The app started from a fresh folder under its own WebKitWebDriver (which drives one session at a time)."""

    def __init__(self, display, binary, folder=None):
        self.folder = folder or new_app_folder(binary)
        self.executable = self.folder / "orvessa"
        self.data_dir = self.folder / "data"
        self.db_path = self.data_dir / "meter.db"
        self._service = webdriver_service(display)
        url = self._service.__enter__()
        try:
            options = _OrvessaOptions()
            options.binary_location = str(self.executable)
            self.driver = _Driver(command_executor=url, options=options)
            self.driver.set_script_timeout(120)
            _wait_until(lambda: self.driver.execute_script(
                "return document.readyState === 'complete' && !!window.__ORVESSA__"), 20, 0.05, "the page")
            self.pid = _wait_until(lambda: _pid_of(self.executable), 10, 0.05, "the app's process")
            self.window = _wait_window(self.pid, "^Orvessa$")
        except BaseException:
            self._service.__exit__(None, None, None)
            raise

    def stop(self):
        try:
            self.driver.quit()
        except Exception:  # the app may be gone already (a test closed it)
            pass
        if _pid_of(self.executable) == self.pid:
            os.kill(self.pid, 9)
        self._service.__exit__(None, None, None)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="module")
def app(display, binary):
    started = App(display, binary)
    yield started
    started.stop()


@pytest.fixture(scope="module")
def driver(app):
    return app.driver


@pytest.fixture
def fresh_app(display, binary):
    apps = []

    def start():
        apps.append(App(display, binary))
        return apps[-1]

    yield start
    for started in apps:
        started.stop()


@pytest.fixture(name="invoke")
def invoke_fixture(driver):
    return lambda name, args=None: invoke(driver, name, args)
