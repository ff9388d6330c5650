"""Start-up of the shipped executable on ledgers of 10,000 / 100,000 / 1,000,000 records against a bare window that
loads the same page (every script module) with a stand-in bridge, started in turns under one Xvfb.

    ORVESSA_BINARY=build-test/orvessa python3 bench/page/run_startup_scale.py [N ...] [STARTS=5 in the environment]

Both are started in the same way, by one WebKitWebDriver started once for the run and polled alike; `launch` is the
wall time from asking for the session until the page's script is done (document complete, its login field
focused). Each start of the app gets a fresh copy of the ledger without its backups folder, so that every start is
the first of a day (the day's snapshot is due: the slowest start). `check` is when the app's start-up check and
snapshot ended (its `ledger_check` answered), after the login was up. The two take turns, the one going first
changing each round; prints the medians, their ratio, and the median of each round's own app / bare (a neighbour's
load moves both starts of a round alike)."""

import os
import pathlib
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from selenium import webdriver

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "shell"))
import conftest  # noqa: E402
from run_shell_bench import _BareOptions  # noqa: E402

STARTS = int(os.environ.get("STARTS", "5"))
READY_JS = ("return document.readyState === 'complete' && !!window.__ORVESSA__ && "
            "document.activeElement === document.getElementById('loginPassword');")
COLUMNS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
           "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]
NAMES = ["压力表", "温度计", "流量计", "压力变送器", "万用表", "游标卡尺"]
DEPARTMENTS = ["动力车间", "质检部", "一车间", "仓库", "实验室"]


def rows(n):
    for i in range(n):
        yield (f"{NAMES[i % 6]}-{i}", "指针式", f"Y-{100 + i % 50}", f"C{i:07d}", "1.6级", "0-1.6MPa",
               DEPARTMENTS[i % 5], f"{i % 20}号库", 180 + i % 3 * 185, f"2024-0{1 + i % 9}-15",
               f"2025-0{1 + i % 9}-{10 + i % 18}", "正常" if i % 7 else "偏差超限，已调整", "合格" if i % 11 else "不合格")


def master_ledger(display, binary, n, work):
    """A ledger as the app leaves it (WAL, this version, its password row) with n varied records."""
    chosen = os.environ.pop("ORVESSA_DATA_DIR", None)  # this one start keeps its ledger beside its copy
    try:
        first = conftest.App(display, binary)
    finally:
        if chosen is not None:
            os.environ["ORVESSA_DATA_DIR"] = chosen
    try:
        first.driver.quit()
        conftest._wait_until(lambda: conftest._pid_of(first.executable) is None, 30, 0.1, "the app to end")
        target = work / f"ledger{n}.db"
        shutil.copy2(first.db_path, target)
    finally:
        first.stop()
    with sqlite3.connect(target) as db:
        db.executemany(f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * 13)})", rows(n))
    with sqlite3.connect(target) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return target


def start_app(url, binary, ledger, data):
    shutil.rmtree(data, ignore_errors=True)
    data.mkdir()
    shutil.copy2(ledger, data / "meter.db")
    os.sync()  # the copy's writeback is not the start's
    options = conftest._OrvessaOptions()
    options.binary_location = str(binary)
    t0 = time.monotonic()
    driver = webdriver.Remote(command_executor=url, options=options)
    try:
        conftest._wait_until(lambda: driver.execute_script(READY_JS), 60, 0.01, "the login")
        launch = (time.monotonic() - t0) * 1000
        driver.set_script_timeout(600)
        driver.execute_async_script("const done = arguments[0]; window.__ORVESSA__.invoke('ledger_check')"
                                    ".then(done, done);")
        check = (time.monotonic() - t0) * 1000
        return launch, check
    finally:
        driver.quit()
        conftest._wait_until(lambda: conftest._pid_of(binary) is None, 30, 0.05, "the app to end")


def start_bare(url, build):
    options = _BareOptions()
    options.binary_location = str(build / "bench/shell/orvessa_bare_window")
    options.add_argument("page")
    options.add_argument(str(ROOT / "dist"))
    options.add_argument("3600")  # the session ends it
    os.sync()
    t0 = time.monotonic()
    driver = webdriver.Remote(command_executor=url, options=options)
    try:
        conftest._wait_until(lambda: driver.execute_script(READY_JS), 60, 0.01, "the bare page")
        return (time.monotonic() - t0) * 1000
    finally:
        driver.quit()


def main():
    binary = pathlib.Path(os.environ["ORVESSA_BINARY"]).resolve()
    build = binary.parent
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
    os.environ["BARE_AUTOMATION"] = "1"
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-startup-"))
    # The executable as built, on a data folder of its own: a copy of it beside each start's ledger would be a
    # freshly written 35 MB file at every exec.
    data = work / "data"
    os.environ["ORVESSA_DATA_DIR"] = str(data)
    print(f"load before: {os.getloadavg()}", flush=True)
    print("| records | app launch ms | bare launch ms | app / bare | rounds' app / bare | check and snapshot done ms |\n"
          "|---|---|---|---|---|---|")
    try:
        with conftest.xvfb_display() as display, conftest.webdriver_service(display) as url:
            for n in counts:
                ledger = master_ledger(display, binary, n, work)
                start_app(url, binary, ledger, data)  # warm the file cache for both
                start_bare(url, build)
                app, bare = [], []
                for round_ in range(STARTS):
                    if round_ % 2:
                        bare.append(start_bare(url, build))
                        app.append(start_app(url, binary, ledger, data))
                    else:
                        app.append(start_app(url, binary, ledger, data))
                        bare.append(start_bare(url, build))
                launch = statistics.median(a for a, _ in app)
                check = statistics.median(c for _, c in app)
                floor = statistics.median(bare)
                rounds = statistics.median(a / b for (a, _), b in zip(app, bare))
                print(f"| {n:,} | {launch:.0f} | {floor:.0f} | {launch / floor:.2f} | {rounds:.2f} | {check:.0f} |",
                      flush=True)
                ledger.unlink()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
