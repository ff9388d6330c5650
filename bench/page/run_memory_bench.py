"""Memory over a session: the real application's process tree through twenty workbook jobs, against a bare window
measured at the same moments.

    ORVESSA_BINARY=build-test/orvessa /usr/bin/python3 bench/page/run_memory_bench.py [N]    (default 100000)

Needs a build with -DORVESSA_BUILD_BENCH=ON (bench/shell/orvessa_bare_window beside the executable). Under one Xvfb
it starts the floor, `orvessa_bare_window page dist/` (a bare GTK + WebKitGTK window on the same page, every script
module, with a stand-in bridge), and the application, both by WebKitWebDriver. It logs in, fills the ledger with N
records through SQLite, and runs JOBS jobs (default 20) through the page's bridge, in turns `export_meters_file`
of the whole ledger and `import_meters_file` of that workbook (every record updates its own code), each followed by
the page's own list reload. When the tree is idle after each job (SETTLE seconds, default 3) it samples PSS, summed
over each tree (the UI process and its WebKit web and network processes; pages shared between processes are divided
between them, so both trees are sampled within the same moment).

Printed per sample: app tree, bare tree, app - bare, and the app's processes apart (`ui`, `web`, `net`), the UI
process's anonymous memory split into glibc's main heap, thread arenas (anonymous mappings at a 64 MB boundary)
and the rest, and the web process's anonymous part. The figure that matters is the growth of app - bare from the login to the last job.
Set APP_ENV="NAME=VALUE ..." to start the app (and its WebKit processes) with more environment, e.g.
APP_ENV="GLIBC_TUNABLES=glibc.malloc.arena_max=1" to try a malloc setting without a rebuild.
"""

import os
import pathlib
import shutil
import sys
import tempfile
import time

from selenium import webdriver

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "shell"))
sys.path.insert(0, str(HERE))
import conftest  # noqa: E402
from run_shell_bench import _BareOptions  # noqa: E402
from run_workbook_bench import allow_path, fill_ledger, tree  # noqa: E402

JOBS = int(os.environ.get("JOBS", "20"))
SETTLE = float(os.environ.get("SETTLE", "3"))
ARENA_ALIGN = 64 << 20

JOB_JS = r"""
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__ORVESSA__.invoke(arguments[0], arguments[1])
  .then(r => window.loadData().then(() => done({ ok: true, ms: performance.now() - t0 })))
  .catch(e => done({ ok: false, r: String(e) }));
"""


def process_kind(pid):
    try:
        comm = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None
    return "web" if comm.startswith("WebKitWebProc") else "net" if comm.startswith("WebKitNetwork") else "ui"


def pss_kb(pid, field="Pss:"):
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith(field):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def anon_split(pid):
    """The process's anonymous PSS (kB) as glibc's main heap, thread arenas and other anonymous mappings."""
    split = {"heap": 0, "arenas": 0, "anon": 0}
    current = None
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps").read_text()
    except OSError:
        return split
    for line in text.splitlines():
        head = line.split()
        if "-" in head[0] and not head[0].endswith(":"):
            start = int(head[0].split("-")[0], 16)
            name = head[5] if len(head) > 5 else ""
            current = ("heap" if name == "[heap]" else "arenas" if not name and start % ARENA_ALIGN == 0
                       and "rw" in head[1] else "anon" if not name else None)
        elif head[0] == "Pss:" and current:
            split[current] += int(head[1])
    return split


def sample(app_pid, bare_pid):
    app = {"ui": 0, "web": 0, "net": 0, "web_anon": 0}
    for pid in tree(app_pid):
        kind = process_kind(pid)
        if kind:
            app[kind] += pss_kb(pid)
        if kind == "web":
            app["web_anon"] += pss_kb(pid, "Pss_Anon:")
    bare = sum(pss_kb(pid) for pid in tree(bare_pid))
    split = anon_split(app_pid)
    mb = lambda kb: kb / 1024  # noqa: E731
    return {"app": mb(app["ui"] + app["web"] + app["net"]), "bare": mb(bare), **{k: mb(v) for k, v in app.items()},
            **{k: mb(v) for k, v in split.items()}}


def start_bare(url, build, folder):
    # A copy of its own, so that its process is told apart from any other bare window on the machine.
    binary = folder / "orvessa_bare_window"
    shutil.copy2(build / "bench/shell/orvessa_bare_window", binary)
    options = _BareOptions()
    options.binary_location = str(binary)
    options.add_argument("page")
    options.add_argument(str(ROOT / "dist"))
    options.add_argument("36000")  # the session ends it
    driver = webdriver.Remote(command_executor=url, options=options)
    conftest._wait_until(lambda: driver.execute_script("return document.readyState === 'complete';"), 60, 0.05,
                         "the bare page")
    pid = conftest._wait_until(lambda: conftest._pid_of(binary), 10, 0.05, "the bare window's process")
    return driver, pid


def main():
    binary = pathlib.Path(os.environ["ORVESSA_BINARY"]).resolve()
    build = binary.parent
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    for pair in os.environ.get("APP_ENV", "").split():
        name, _, value = pair.partition("=")
        os.environ[name] = value
    os.environ["BARE_AUTOMATION"] = "1"
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-memory-"))
    print(f"{n:,} records, {JOBS} jobs, settle {SETTLE} s, APP_ENV={os.environ.get('APP_ENV', '')!r}, "
          f"load before {os.getloadavg()}", flush=True)
    print("| after | job ms | app tree MB | bare tree MB | app - bare | ui | web (anon) | net | ui heap | ui arenas | "
          "ui other anon |\n|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    rows = []

    def show(label, ms=None):
        time.sleep(SETTLE)
        s = sample(app.pid, bare_pid)
        rows.append(s)
        print(f"| {label} | {'' if ms is None else f'{ms:.0f}'} | {s['app']:.0f} | {s['bare']:.0f} | "
              f"{s['app'] - s['bare']:.0f} | {s['ui']:.0f} | {s['web']:.0f} ({s['web_anon']:.0f}) | {s['net']:.0f} | {s['heap']:.0f} | "
              f"{s['arenas']:.0f} | {s['anon']:.0f} |", flush=True)
        return s

    try:
        with conftest.xvfb_display() as display, conftest.webdriver_service(display) as url:
            bare_driver, bare_pid = start_bare(url, build, work)
            app = conftest.App(display, binary)
            try:
                show("start (login page)")
                conftest.login(app.driver, os.environ.get("ORVESSA_TEST_PASSWORD", "246810"))
                logged_in = show("login")
                fill_ledger(app.db_path, n)
                target = work / "ledger.xlsx"
                allow_path(app, target, write=True)
                app.driver.execute_async_script("const done = arguments[0]; window.loadData().then(done, done);")
                show(f"ledger of {n:,} loaded")
                for i in range(JOBS):
                    name, args = (("export_meters_file", {"params": {}, "path": str(target)}) if i % 2 == 0
                                  else ("import_meters_file", {"path": str(target)}))
                    result = app.driver.execute_async_script(JOB_JS, name, args)
                    assert result["ok"], result
                    show(f"job {i + 1} ({name.split('_')[0]})", result["ms"])
                last = rows[-1]
                first = rows[2]  # the ledger loaded, before any job
                print(f"\ngrowth over {JOBS} jobs (app - bare): {(last['app'] - last['bare']) - (first['app'] - first['bare']):+.0f} MB"
                      f" (ui {last['ui'] - first['ui']:+.0f}, web {last['web'] - first['web']:+.0f}, net "
                      f"{last['net'] - first['net']:+.0f}); the login: "
                      f"{(logged_in['app'] - logged_in['bare']) - (rows[0]['app'] - rows[0]['bare']):+.0f} MB; "
                      f"load after {os.getloadavg()}", flush=True)
            finally:
                app.stop()
                bare_driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
