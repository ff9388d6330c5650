"""One running copy per data folder: a second start on the same folder hands over and exits 0; copies with
different data folders run side by side. With a D-Bus session bus the running window comes to the front; without
one the lock file alone keeps the second copy off the database."""

import contextlib
import shutil
import subprocess

import pytest

from conftest import _wait_until, _wait_window, _xdotool, find_window, new_app_folder, start_plain

NO_BUS = "unix:path=/nonexistent/orvessa-test-bus"


@contextlib.contextmanager
def session_bus(kind):
    """The DBUS_SESSION_BUS_ADDRESS for the apps: a private session bus, or one that cannot be reached."""
    if kind == "none":
        yield NO_BUS
        return
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    try:
        yield daemon.stdout.readline().strip()
    finally:
        daemon.terminate()
        daemon.wait(10)


@contextlib.contextmanager
def running(folder, env):
    process = start_plain(folder, env)
    try:
        window = _wait_window(process.pid, "^Orvessa$", timeout=60)
        yield process, window
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(10)


@pytest.fixture
def folders(binary):
    made = [new_app_folder(binary) for _ in range(2)]
    yield made
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("bus", ["none", "session"])
def test_a_second_start_on_the_same_folder_hands_over_and_exits_0(display, folders, bus):
    with session_bus(bus) as address:
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        with running(folders[0], env) as (first, window):
            # Hidden behind the first copy's back: bringing it to the front must show it again.
            _xdotool("windowunmap", "--sync", window)
            assert find_window(first.pid) is None

            second = start_plain(folders[0], env)
            out, err = second.communicate(timeout=60)
            assert second.returncode == 0, err.decode()
            if bus == "none":
                assert err.decode().strip() == "Orvessa 已在运行"
                assert find_window(first.pid) is None  # nobody to tell
            else:
                assert "已在运行" not in err.decode()
                assert _wait_until(lambda: find_window(first.pid) == window, 20, 0.1, "the window to come back")
            assert first.poll() is None
            assert list((folders[0] / "data").iterdir()) != []


@pytest.mark.parametrize("bus", ["none", "session"])
def test_copies_with_different_data_folders_run_side_by_side(display, folders, bus):
    with session_bus(bus) as address:
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        with running(folders[0], env) as (first, _), running(folders[1], env) as (second, _):
            assert first.poll() is None and second.poll() is None


def test_the_data_folder_decides_not_the_executable(display, folders):
    """Two copies of the program given the same ORVESSA_DATA_DIR are one instance."""
    shared = folders[0] / "shared-data"
    env = {"DBUS_SESSION_BUS_ADDRESS": NO_BUS, "ORVESSA_DATA_DIR": str(shared)}
    with running(folders[0], env) as (first, _):
        assert (shared / "meter.db").is_file()
        assert not (folders[0] / "data").exists()
        second = start_plain(folders[1], env)
        _, err = second.communicate(timeout=60)
        assert (second.returncode, err.decode().strip()) == (0, "Orvessa 已在运行")
        assert not (folders[1] / "data").exists()
        assert first.poll() is None


def _refused_start(folder, env):
    """Starts a copy with no display for its start-up dialog (it then only writes stderr); its exit code and stderr."""
    process = start_plain(folder, dict(env, DISPLAY="", DBUS_SESSION_BUS_ADDRESS=NO_BUS))
    _, err = process.communicate(timeout=60)
    return process.returncode, err.decode()


def test_a_lock_file_that_cannot_be_opened_stops_the_start(display, folders):
    """Another user's lock file cannot be opened: without the lock nothing keeps two copies off one ledger."""
    data = folders[0] / "data"
    (data / "orvessa.lock").mkdir(parents=True)  # fails as any user would: root passes permission checks
    code, err = _refused_start(folders[0], {})
    assert code == 1, err
    assert err.startswith(f"无法锁定数据文件夹: {data / 'orvessa.lock'}: Is a directory；"), err
    assert sorted(p.name for p in data.iterdir()) == ["orvessa.lock"]  # no database made


def test_an_unusable_data_folder_is_named_with_its_reason(display, folders):
    blocker = folders[0] / "not-a-folder"
    blocker.write_text("a file")
    chosen = blocker / "data"
    code, err = _refused_start(folders[0], {"ORVESSA_DATA_DIR": str(chosen)})
    assert code == 1, err
    assert err == ("数据库初始化失败: 数据库打开失败: unable to open database file"
                   f"（数据文件夹 {chosen} 不可用: Not a directory；可设置环境变量 ORVESSA_DATA_DIR 指定另一个文件夹）\n")
