#!/usr/bin/env python3
"""Drives the installed /usr/bin/orvessa as an ordinary user: log in, add a record, restart, find it, and check
that the data went to the user's own folder. Run as root by scripts/test-deb.sh after the package is installed:

    deb_roundtrip.py USER PASSWORD
"""

import os
import pathlib
import pwd
import stat
import subprocess
import sys
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import _OrvessaOptions, _Driver, _free_port, _wait_until, invoke, login, xvfb_display  # noqa: E402
from page_helpers import meter  # noqa: E402

EXECUTABLE = "/usr/bin/orvessa"


def webdriver_as(user, display):
    """WebKitWebDriver running as `user` in a clean environment, so the app it starts is that user's."""
    entry = pwd.getpwnam(user)
    port = _free_port()
    env = ["env", "-i", f"HOME={entry.pw_dir}", f"USER={user}", f"LOGNAME={user}", "PATH=/usr/bin:/bin",
           f"DISPLAY={display}", "ORVESSA_AUTOMATION=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"]
    service = subprocess.Popen(["runuser", "-u", user, "--", *env, "WebKitWebDriver", f"--port={port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def ready():
        try:
            with urllib.request.urlopen(url + "/status", timeout=1) as response:
                return response.status == 200
        except OSError:
            return False

    _wait_until(ready, 30, 0.1, "WebKitWebDriver")
    return service, url


def session(url):
    options = _OrvessaOptions()
    options.binary_location = EXECUTABLE
    driver = _Driver(command_executor=url, options=options)
    driver.set_script_timeout(60)
    _wait_until(lambda: driver.execute_script("return document.readyState === 'complete' && !!window.__ORVESSA__"),
                30, 0.05, "the page")
    return driver


def app_running(user):
    return subprocess.run(["pgrep", "-u", user, "-x", "orvessa"], capture_output=True).returncode == 0


def main(user, password):
    home = pathlib.Path(pwd.getpwnam(user).pw_dir)
    data = home / ".local" / "share" / "orvessa"
    with xvfb_display() as display:
        service, url = webdriver_as(user, display)
        try:
            driver = session(url)
            assert login(driver, password), "the initial password was refused"
            added = invoke(driver, "add_meter", {"data": meter(name="安装版压力表", code="DEB-1")})
            assert added.get("ok"), added
            driver.quit()
            _wait_until(lambda: not app_running(user), 20, 0.1, "the app to end")

            driver = session(url)
            assert login(driver, password)
            found = invoke(driver, "get_meters", {"params": {"page": 1, "pageSize": 20, "code": "DEB-1"}})
            assert found.get("ok"), found
            assert [m["name"] for m in found["value"]["data"]] == ["安装版压力表"], found
            driver.quit()
            _wait_until(lambda: not app_running(user), 20, 0.1, "the app to end")
        finally:
            service.terminate()
            service.wait(10)

    info = os.stat(data)
    assert stat.S_IMODE(info.st_mode) == 0o700, oct(info.st_mode)
    assert info.st_uid == pwd.getpwnam(user).pw_uid
    assert (data / "meter.db").is_file()
    assert not pathlib.Path("/usr/bin/data").exists()
    print(f"deb round trip: the record is kept in {data / 'meter.db'}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
