"""The shell end to end: window, embedded page, bridge, dialogs, file read, page confinement, start and exit."""

import base64
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import (OPEN_TITLE, ROOT, SAVE_TITLE, accept_dialog, close_window, dialog_cancel, finish_invoke,
                      find_window, invoke, new_app_folder, open_dialog_pick, save_dialog_choose, start_invoke,
                      start_plain, x_client, _free_port, _wait_until, _xdotool)

START_URI = "orvessa://app/index.html"


# ----------------------------------------------------------------------------- window

def _window_facts(window):
    info = x_client("xwininfo", "-id", window)
    # The format makes xprop print the icon's numbers instead of a picture of it.
    props = x_client("xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", " = $0+\n", "WM_NAME", "_NET_WM_NAME",
                     "WM_WINDOW_ROLE", "WM_CLASS", "_NET_WM_ICON")
    return info, props


def test_window_title_size_role_and_icon(app):
    info, props = _window_facts(app.window)
    assert re.search(r"Width: 1400\b", info) and re.search(r"Height: 900\b", info), info
    assert '_NET_WM_NAME(UTF8_STRING) = "Orvessa"' in props
    assert 'WM_WINDOW_ROLE(STRING) = "main"' in props
    assert '"orvessa"' in props.split("WM_CLASS", 1)[1].splitlines()[0]
    icon = props.split("_NET_WM_ICON(CARDINAL) = ", 1)[1]
    values = [int(v) for v in re.findall(r"\d+", icon)]
    assert values[:2] == [32, 32]
    pixels = values[2:2 + 32 * 32]
    assert pixels[0] == 0xFF4A90D9 and pixels[-1] == 0xFF4A90D9  # blue edge to edge, opaque
    assert pixels[16 * 32 + 16] == 0xFF4A90D9  # the inside of the O
    # The letter's left stroke on the middle row: white at its core, blended into the blue at its edges.
    row = pixels[16 * 32:17 * 32]
    assert 0xFFFFFFFF in row[7:12] or max(row[7:12]) >= 0xFFF0F0F0
    assert any(0xFF4A90D9 < p < 0xFFF0F0F0 for p in row)


def test_window_is_resizable(app):
    _xdotool("windowsize", "--sync", app.window, "900", "600")
    info, _ = _window_facts(app.window)
    try:
        assert re.search(r"Width: 900\b", info) and re.search(r"Height: 600\b", info), info
        # The X server has the size; the web view sees it a moment later.
        _wait_until(lambda: app.driver.execute_script("return [innerWidth, innerHeight]") == [900, 600], 15, 0.05,
                    "the page to see 900 x 600")
    finally:
        _xdotool("windowsize", "--sync", app.window, "1400", "900")
        _wait_until(lambda: app.driver.execute_script("return innerWidth") == 1400, 15, 0.05,
                    "the page to see 1400 wide again")


# ----------------------------------------------------------------------------- the bridge

def test_bridge_exists_before_the_page_script_and_is_frozen(driver):
    facts = driver.execute_script("""
        const d = Object.getOwnPropertyDescriptor(window, '__ORVESSA__');
        let replaced = false;
        try { window.__ORVESSA__ = {}; window.__ORVESSA__.invoke = null; } catch (e) {}
        replaced = typeof window.__ORVESSA__.invoke !== 'function';
        return { frozen: Object.isFrozen(window.__ORVESSA__), writable: d.writable, configurable: d.configurable,
                 replaced, pageBound: typeof invoke === 'function' && invoke === window.__ORVESSA__.invoke };
    """)
    assert facts == {"frozen": True, "writable": False, "configurable": False, "replaced": False, "pageBound": True}


def test_a_result_resolves_with_parsed_json(driver):
    assert invoke(driver, "get_app_version") == {"ok": True, "value": "1.0.0"}
    assert invoke(driver, "get_app_version", {"extra": [1, 2]}) == {"ok": True, "value": "1.0.0"}


@pytest.mark.parametrize("typed, expected", [
    ("<initial>", True),
    ("000000", False),
    ("", False),
    ("<initial> ", False),
])
def test_login_through_the_bridge(driver, password, typed, expected):
    assert invoke(driver, "verify_password", {"pwd": typed.replace("<initial>", password)}) == \
        {"ok": True, "value": expected}


@pytest.mark.parametrize("name", ["nope", "Verify_password", "get_meters ", "", "shell.nope", "shell.read_files",
                                  "未知命令"])
def test_an_unknown_name_is_rejected_as_not_found(driver, name):
    assert invoke(driver, name) == {"error": "未找到命令: " + name}


@pytest.mark.parametrize("name, args, message", [
    ("verify_password", {}, "命令 verify_password 缺少参数 pwd"),
    ("verify_password", {"pwd": 246810}, "命令 verify_password 的参数 pwd 无效: 应为字符串"),
    ("delete_meter", {"id": "5"}, "命令 delete_meter 的参数 id 无效: "),
    ("shell.read_file", {}, "命令 shell.read_file 缺少参数 path"),
    ("shell.read_file", {"path": 5}, "命令 shell.read_file 的参数 path 无效: 应为字符串"),
    ("shell.open_dialog", {"filters": "xlsx"}, "命令 shell.open_dialog 的参数 filters 无效: "),
    ("shell.open_dialog", {"filters": [{"name": "Excel"}]}, "命令 shell.open_dialog 缺少参数 extensions"),
    ("shell.save_dialog", {"defaultPath": 1}, "命令 shell.save_dialog 的参数 defaultPath 无效: 应为字符串"),
])
def test_argument_errors_reject_with_the_message(driver, name, args, message):
    result = invoke(driver, name, args)
    assert set(result) == {"error"} and result["error"].startswith(message), result


def test_a_command_failure_rejects_with_its_message_string_and_the_next_call_works(driver):
    result = invoke(driver, "restore_backup", {"name": "no-such-backup"})
    assert set(result) == {"error"} and result["error"].startswith("恢复失败: "), result
    assert invoke(driver, "get_app_version")["ok"]


def test_arguments_that_are_not_json_reject_with_a_string(driver):
    result = driver.execute_async_script("""
        const done = arguments[0];
        window.__ORVESSA__.invoke('get_app_version', { n: 1n }).then(
            (v) => done({ value: v }), (e) => done({ type: typeof e, error: String(e) }));
    """)
    assert result["type"] == "string" and result["error"].startswith("参数无法转换为 JSON: ")


def test_a_large_answer_arrives_whole(driver):
    # Over 1 MiB of JSON, so the answer takes the large-payload path.
    count = 3000
    long_text = "规格" * 100
    records = [{"name": f"压力表{i}", "type": "压力", "model": "Y-100", "code": f"BIG-{i:05d}", "precision_val": "1.6",
                "specification": long_text, "department": "计量室", "location": "A-1", "cycle_days": 365,
                "last_calibration_date": "2024-01-05", "next_calibration_date": "2025-01-05", "result": "正常",
                "conclusion": "合格"} for i in range(count)]
    assert invoke(driver, "import_meters", {"dataList": records}) == {"ok": True, "value": [count, 0]}
    result = driver.execute_async_script("""
        const done = arguments[0];
        window.__ORVESSA__.invoke('get_meters', { params: { page: 1, pageSize: 100000, code: 'BIG-' } }).then(
            (v) => done({ size: JSON.stringify(v).length, total: v.total, rows: v.data.length,
                          last: v.data[v.data.length - 1], first: v.data[0] }),
            (e) => done({ error: String(e) }));
    """)
    assert result["size"] > (1 << 20)
    assert result["total"] == count and result["rows"] == count
    assert result["first"]["code"] == f"BIG-{count - 1:05d}" and result["first"]["specification"] == long_text
    assert result["last"]["name"] == "压力表0" and result["last"]["cycle_days"] == 365


class _StallingServer:
    """Accepts connections on the update port and answers nothing until released."""

    def __init__(self, port):
        self.listener = socket.create_server(("", port), family=socket.AF_INET6, dualstack_ipv6=True)
        self.accepted = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept() so that the port is free again
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)
        for connection in self.accepted:
            connection.close()


@pytest.fixture
def stalling_server():
    # The end-to-end build points the update check at localhost:18443 (scripts/test.sh).
    try:
        server = _StallingServer(18443)
    except OSError:
        pytest.skip("port 18443 is busy")
    yield server
    server.close()  # again, for a test that failed before closing it


def _start_check(driver, server):
    """Starts check_update and waits until it has connected to the stalling server; returns the call's handle."""
    handle = start_invoke(driver, "check_update")
    _wait_until(lambda: server.accepted, 10, 0.05, "the update check to connect")
    return handle


def test_a_background_command_does_not_hold_up_other_calls(driver, stalling_server):
    server = stalling_server
    try:
        handle = _start_check(driver, server)
        started = time.monotonic()
        for _ in range(3):
            assert invoke(driver, "get_app_version") == {"ok": True, "value": "1.0.0"}
        assert time.monotonic() - started < 5  # served while the check waits, not after its 10 s limit
        assert driver.execute_script("return window.__e2eCalls[arguments[0]].done", handle) is False
    finally:
        server.close()
    result = finish_invoke(driver, handle, 20)
    assert set(result) == {"error"} and result["error"].startswith("网络请求失败: "), result


def test_a_second_update_check_while_one_runs_shares_its_answer(driver, stalling_server):
    server = stalling_server
    try:
        first = _start_check(driver, server)
        second = start_invoke(driver, "check_update")
        invoke(driver, "get_app_version")  # the second call has reached the shell by now
        time.sleep(0.5)  # room for a second connection, were one made
        assert len(server.accepted) == 1
    finally:
        server.close()
    answers = [finish_invoke(driver, handle, 20) for handle in (first, second)]
    assert answers[0] == answers[1] and answers[0]["error"].startswith("网络请求失败: "), answers


# ----------------------------------------------------------------------------- dialogs and the file read

@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "picked.bin"
    path.write_bytes(bytes(range(256)) * 40 + b"\x00end")
    return path


def test_reading_a_file_not_picked_is_refused(driver, sample):
    result = invoke(driver, "shell.read_file", {"path": str(sample)})
    assert set(result) == {"error"} and result["error"].startswith("读取文件被拒绝: "), result


def test_open_dialog_picks_a_file_which_can_then_be_read(app, driver, sample):
    sibling = sample.with_name("other.bin")
    sibling.write_bytes(b"not picked")
    handle = start_invoke(driver, "shell.open_dialog",
                          {"filters": [{"name": "数据文件", "extensions": ["bin"]}], "multiple": False})
    open_dialog_pick(app, sample)
    assert finish_invoke(driver, handle) == {"ok": True, "value": str(sample)}
    assert invoke(driver, "shell.read_file", {"path": str(sample)}) == {"ok": True, "value": sample.read_bytes()}
    # The permission is for that path as picked, nothing beside it.
    assert invoke(driver, "shell.read_file", {"path": str(sibling)})["error"].startswith("读取文件被拒绝: ")
    assert invoke(driver, "shell.read_file", {"path": f"{sample.parent}/./{sample.name}"})["error"] \
        .startswith("读取文件被拒绝: ")
    # A picked file that went away afterwards is a read failure, not a crash.
    sample.unlink()
    assert invoke(driver, "shell.read_file", {"path": str(sample)})["error"].startswith("读取文件失败: ")


def test_open_dialog_with_multiple_answers_a_list(app, driver, sample):
    handle = start_invoke(driver, "shell.open_dialog", {"multiple": True})
    open_dialog_pick(app, sample)
    assert finish_invoke(driver, handle) == {"ok": True, "value": [str(sample)]}


@pytest.mark.parametrize("name, title", [("shell.open_dialog", OPEN_TITLE), ("shell.save_dialog", SAVE_TITLE)])
def test_a_cancelled_dialog_answers_null(app, driver, name, title):
    handle = start_invoke(driver, name, {})
    dialog_cancel(app, title)
    assert finish_invoke(driver, handle) == {"ok": True, "value": None}


def test_save_dialog_answers_the_chosen_path_and_creates_no_file(app, driver, tmp_path):
    chosen = tmp_path / "ledger-export.xlsx"
    handle = start_invoke(driver, "shell.save_dialog", {
        "defaultPath": "计量器具台账_2024-01-05.xlsx",
        "filters": [{"name": "Excel 文件", "extensions": ["xlsx"]}]})
    save_dialog_choose(app, chosen)
    assert finish_invoke(driver, handle) == {"ok": True, "value": str(chosen)}
    assert not chosen.exists() and list(tmp_path.iterdir()) == []


def test_save_dialog_offers_the_default_file_name(app, driver, tmp_path):
    default = tmp_path / "计量器具台账_2024-01-05.xlsx"
    handle = start_invoke(driver, "shell.save_dialog", {"defaultPath": str(default)})
    window = _wait_until(lambda: find_window(app.pid, f"^{SAVE_TITLE}$"), 20, 0.1, "the save dialog")
    _xdotool("windowfocus", "--sync", window, check=False)
    time.sleep(0.3)
    accept_dialog(app, window, SAVE_TITLE)
    assert finish_invoke(driver, handle) == {"ok": True, "value": str(default)}
    assert not default.exists()


# ----------------------------------------------------------------------------- the page stays the page

@pytest.mark.parametrize("script", [
    "location.href = 'https://example.com/'",
    "location.href = 'http://127.0.0.1:9/'",
    "location.href = 'file:///etc/hostname'",
    "location.href = 'about:blank'",
    "document.body.insertAdjacentHTML('beforeend', '<a id=e2eOut href=\"https://example.com/\">x</a>');"
    " document.getElementById('e2eOut').click(); document.getElementById('e2eOut').remove()",
    "window.__e2eOpened = window.open('https://example.com/')",
])
def test_navigation_away_from_the_page_is_refused(driver, script):
    driver.execute_script("window.__e2eMarker = 42;")
    driver.execute_script(script)
    time.sleep(0.6)
    assert driver.execute_script("return [location.href, window.__e2eMarker, !!window.__ORVESSA__,"
                                 " window.__e2eOpened || null]") == [START_URI, 42, True, None]
    assert driver.window_handles == [driver.current_window_handle]


# ----------------------------------------------------------------------------- embedded assets

_FETCH_JS = """
const [path, done] = arguments;
fetch(path).then(async (r) => {
  const bytes = new Uint8Array(await r.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  done({ status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
         body: btoa(text) });
}, (e) => done({ failed: String(e) }));
"""


PAGE_MODULES = sorted(p.name for p in (ROOT / "dist/assets/js").glob("*.js"))


@pytest.mark.parametrize("path, source, content_type, csp", [
    ("index.html", "dist/index.html", "text/html", "script-src 'self'"),
    ("assets/css/style.css", "dist/assets/css/style.css", "text/css", None),
] + [(f"assets/js/{name}", f"dist/assets/js/{name}", "text/javascript", None) for name in PAGE_MODULES])
def test_assets_are_served_byte_for_byte(driver, path, source, content_type, csp):
    result = driver.execute_async_script(_FETCH_JS, path)
    assert result["status"] == 200 and result["csp"] == csp
    assert result["type"].split(";")[0] == content_type
    assert base64.b64decode(result["body"]) == (ROOT / source).read_bytes()


@pytest.mark.parametrize("path", ["assets/other.js", "window-icon.png", "__bridge__/0123456789abcdef",
                                  "orvessa://app/", "orvessa://other/index.html"])
def test_nothing_else_is_served(driver, path):
    assert "failed" in driver.execute_async_script(_FETCH_JS, path)


# ----------------------------------------------------------------------------- start and exit

def test_closing_the_window_ends_the_process_with_status_0(display, binary):
    folder = new_app_folder(binary)
    port = _free_port()
    # Without ORVESSA_AUTOMATION the app must not open the inspector server that WebKit would start for this.
    process = start_plain(folder, {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"})
    try:
        window = _wait_until(lambda: find_window(process.pid), 30, 0.1, "the window")
        assert (folder / "data" / "meter.db").is_file()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        close_window(window)
        assert process.wait(20) == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()


def test_closing_the_window_during_an_update_check_ends_the_process_at_once(fresh_app, stalling_server):
    app = fresh_app()
    _start_check(app.driver, stalling_server)
    close_window(app.window)
    # The check would wait up to 10 s; the closed app cancels it.
    stat = _wait_until(lambda: _ended(app.pid), 5, 0.05, "the app to end")
    if stat is not True:  # not yet reaped by its parent: a normal return from main leaves status 0
        assert stat[49] == "0", stat


def _ended(pid):
    """True when the process is gone, its stat fields (after the name) while it is a zombie, else False."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            fields = file.read().rsplit(")", 1)[1].split()
    except OSError:
        return True
    return fields if fields[0] == "Z" else False


def test_without_a_display_the_start_fails_with_a_message(binary):
    folder = new_app_folder(binary)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([str(folder / "orvessa")], cwd=folder, env=env, capture_output=True, timeout=60)
    assert result.returncode != 0
    assert "启动应用失败" in result.stderr.decode()
    assert (folder / "data" / "meter.db").is_file()  # the database comes first
