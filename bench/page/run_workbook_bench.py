"""Export and import of N records in the real application against their native floors, measured in the same run.

    ORVESSA_BINARY=build/orvessa python3 bench/page/run_workbook_bench.py [N ...]    (default 10000 100000 1000000)

Needs an optimised build with -DORVESSA_BUILD_BENCH=ON (build/bench/orvessa_workbook_floor beside it, or set
ORVESSA_FLOOR). Runs the app under its own Xvfb, fills the ledger through SQLite with records whose every column
varies (`varied_row`), then per size and run:
- export: `export_meters_file` with no filter (time in the page, bridge included), floor: libxlsxwriter in
  constant-memory mode writing the same rows from the same file at the writer's deflate level, Z_BEST_SPEED
  (orvessa_workbook_floor export);
- import: `import_meters_file` of the workbook just exported (every record updates its own code; the app also takes
  its snapshot and keeps the undo record), floor: minizip + expat reading the same sheet, each row written as it
  ends by the bare import in one transaction into a copy of the same ledger (orvessa_workbook_floor import);
- paging: the same import with a page change (`get_meters`, first page of 20) every 50 ms while it runs: the
  longest of those calls and the app's longest main-loop gap (the event loop waits for the database's lock, which
  the import's write holds);
- flow: the page's own import (button, open dialog, progress polling, toast, list refresh) of the same workbook,
  its stalls split into three phases: the dialog (until the path is typed and entered), the job (until the toast;
  it includes the dialog closing) and the refresh after it (1.5 s).
Stalls of the processes' own main loops come from build/bench/shell/liborvessa_mainloop_probe.so, preloaded into
the app and its WebKit processes (a 10 ms GLib timer in each): `ui` is the app's event loop (the window frozen),
`web` the web process's (the page frozen). Memory is PSS summed over the app's process tree (UI, web and network processes; shared pages divided between
them), sampled every 50 ms; "idle" is the tree just before the job. Stalls: `timer` is the longest delay of a 10 ms
timer in the page (the web process's main thread), `ping` the longest round trip of `excel_progress` sent every
10 ms (the page, the bridge and the shell's event loop: what a click or the progress line waits for).
Medians of RUNS runs (default 3); times in ms. TIMELINE=1 prints when each stall of the page flow happened.
JOBS_ONLY=1 runs the export and import alone; CSV=1 adds the import of the same records from a CSV file (its memory
beside the floor process's, which reads the workbook).
"""

import csv
import json
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from conftest import App, login  # noqa: E402

RUNS = int(os.environ.get("RUNS", "3"))
JOBS_ONLY = os.environ.get("JOBS_ONLY") == "1"  # the jobs alone: no paging during an import, no page flow
CSV = os.environ.get("CSV") == "1"  # also import the same records from a CSV file
HEADERS = ["名称", "类型", "型号", "编号", "精度", "规格", "部门", "位置", "周期(天)", "上次校准日期", "待校准日期",
           "结果", "结论"]
COLUMNS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
           "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]


def tree(pid):
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry.name))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def tree_pss(pids):
    """PSS in MB summed over these processes."""
    total = 0
    for p in pids:
        try:
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


class PeakSampler:
    def __init__(self, pid):
        self.pids = tree(pid)
        self.peak = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_pss(self.pids))
            time.sleep(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, tree_pss(self.pids))


# Starts the stall watchers in the page: a 10 ms timer and an excel_progress round trip every 10 ms.
WATCH_JS = r"""
// Stalls over 40 ms go into a timeline (ms since the start) with what the page showed then.
const w = window.__benchWatch = { timer: 0, ping: 0, pings: 0, on: true, t0: performance.now(), events: [] };
const note = (what, at, ms) => { if (ms > 40) w.events.push([what, Math.round(at - w.t0), Math.round(ms)]); };
let last = performance.now();
w.interval = setInterval(() => { const now = performance.now(); w.timer = Math.max(w.timer, now - last - 10);
                                 note('timer', last, now - last - 10); last = now; }, 10);
const ping = () => {
  if (!w.on) return;
  const t0 = performance.now();
  window.__ORVESSA__.invoke('excel_progress').then(() => {
    const now = performance.now();
    w.ping = Math.max(w.ping, now - t0); w.pings++; note('ping', t0, now - t0); setTimeout(ping, 10);
  });
};
ping();
w.observer = new MutationObserver(() => {
  const p = document.getElementById('excelProgress'), t = document.getElementById('toast');
  const state = (p.hidden ? '' : 'progress ') + (t.className.includes('success') ? 'toast' : '');
  if (state !== w.state) { w.state = state; w.events.push(['page: ' + (state || 'idle'), Math.round(performance.now() - w.t0)]); }
});
w.observer.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
"""
STOP_JS = ("const w = window.__benchWatch; w.on = false; clearInterval(w.interval); w.observer.disconnect(); "
           "return {timer: w.timer, ping: w.ping, pings: w.pings, events: w.events};")

JOB_JS = r"""
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__ORVESSA__.invoke(arguments[0], arguments[1]).then(
    r => done({ ok: true, r, ms: performance.now() - t0 }), e => done({ ok: false, r: String(e) }));
"""


STALL_LOG = pathlib.Path(os.environ.setdefault("ORVESSA_STALL_LOG", f"/tmp/orvessa-stalls-{os.getpid()}.log"))


def loop_stalls(start, end):
    """The longest main-loop gap (ms) of the app's process ('ui') and of its web process ('web') between two
    time.monotonic() readings, from the probe's log."""
    worst = {"ui": 0.0, "web": 0.0}
    if not STALL_LOG.exists():
        return worst
    for line in STALL_LOG.read_text().splitlines():
        name, _, at, gap = line.rsplit(" ", 3)
        at, gap = float(at), float(gap)
        if at + gap / 1000 < start or at > end:
            continue
        key = "ui" if name == "orvessa" else "web" if name.startswith("WebKitWebProc") else None
        if key:
            worst[key] = max(worst[key], gap)
    return worst


def job(app, name, args):
    pids = tree(app.pid)
    idle = tree_pss(pids)
    app.driver.execute_script(WATCH_JS)
    start = time.monotonic()
    with PeakSampler(app.pid) as sampler:
        result = app.driver.execute_async_script(JOB_JS, name, args)
    end = time.monotonic()
    watch = app.driver.execute_script(STOP_JS)
    assert result["ok"], result
    return {"ms": result["ms"], "idle": idle, "peak": sampler.peak, "timer": watch["timer"], "ping": watch["ping"],
            **loop_stalls(start, end)}


PAGING_JS = r"""
const done = arguments[arguments.length - 1];
const invoke = window.__ORVESSA__.invoke;
(async () => {
  let finished = false, worst = 0;
  const job = invoke('import_meters_file', { path: arguments[0] }).then(() => { finished = true; });
  while (!finished) {
    await new Promise(r => setTimeout(r, 50));
    const t0 = performance.now();
    await invoke('get_meters', { params: { page: 1, pageSize: 20 } });
    worst = Math.max(worst, performance.now() - t0);
  }
  await job;
  done(worst);
})().catch(e => done(-1));
"""


def paging(app, path):
    start = time.monotonic()
    worst = app.driver.execute_async_script(PAGING_JS, str(path))
    assert worst >= 0
    return {"call": worst, **loop_stalls(start, time.monotonic())}


def floor(*args):
    binary = os.environ.get("ORVESSA_FLOOR") or \
        pathlib.Path(os.environ["ORVESSA_BINARY"]).resolve().parent / "bench" / "orvessa_workbook_floor"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([str(binary), *map(str, args)], check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)


def page_import_flow(app, path):
    """The page's import as the user runs it, until the toast and the refreshed list. Stalls are split at the moment
    the path is entered in the open dialog: before it, the dialog (GTK's); after it, the job and the page's refresh."""
    time.sleep(3)  # the previous toast has gone
    app.driver.execute_script(WATCH_JS)
    start = time.monotonic()
    with PeakSampler(app.pid) as sampler:
        app.driver.execute_script("document.getElementById('toast').textContent = ''; "
                                  "window.__benchT0 = performance.now(); importExcel();")
        conftest.open_dialog_pick(app, path)
        picked = time.monotonic()
        toast = conftest._wait_until(lambda: "导入" in app.driver.execute_script(
            "return document.getElementById('toast').textContent;") and app.driver.execute_script(
            "return [document.getElementById('toast').textContent, performance.now() - window.__benchT0];"),
            120, 0.02, "the import toast")
        time.sleep(1.5)  # the list refresh that follows the toast
    end = time.monotonic()
    watch = app.driver.execute_script(STOP_JS)
    assert toast[0].startswith("导入完成"), toast
    if os.environ.get("TIMELINE"):
        print("  timeline (ms from the start):", watch["events"], flush=True)
        for line in STALL_LOG.read_text().splitlines():
            name, pid, at, gap = line.rsplit(" ", 3)
            if start <= float(at) <= end:
                print(f"  {name} {pid}: at {1000 * (float(at) - start):.0f} a gap of {gap}", flush=True)
    # Three phases: the dialog (until the path is entered), the job (until the page shows its toast), the refresh.
    toast_at = next(at for what, at, *_ in watch["events"] if what == "page: toast")
    bounds = {"dialog": (0, 1000 * (picked - start)), "job": (1000 * (picked - start), toast_at),
              "refresh": (toast_at, 1000 * (end - start))}
    result = {"peak": sampler.peak}
    for phase, (lo, hi) in bounds.items():
        loops = loop_stalls(start + lo / 1000, start + hi / 1000)
        result[f"{phase}_ui"], result[f"{phase}_web"] = loops["ui"], loops["web"]
        # The page logs its stalls over 40 ms only.
        for kind in ("timer", "ping"):
            result[f"{phase}_{kind}"] = max([rest[0] for what, at, *rest in watch["events"]
                                             if what == kind and rest and lo <= at + rest[0] and at < hi] or [0])
    return result


NAMES = ["压力表", "温度计", "流量计", "压力变送器", "万用表", "游标卡尺", "电子天平", "扭力扳手"]
TYPES = ["指针式", "数显式", "", "弹簧管", "热电阻"]
DEPARTMENTS = ["动力车间", "质检部", "一车间", "二车间", "仓库", "实验室", "计量室"]
RESULTS = ["正常", "", "偏差超限，已调整", "示值误差合格"]


def varied_row(i):
    """Record i of a ledger whose every column varies from row to row, as a real one does (a ledger of one repeated
    row would deflate far better than any real one and flatter the export)."""
    h = (i * 2654435761) & 0xFFFFFFFF
    year, month, day = 2020 + h % 6, 1 + (h >> 3) % 12, 1 + (h >> 7) % 28
    cycle = (180, 365, 730)[(h >> 11) % 3]
    return (f"{NAMES[h % len(NAMES)]}-{i}", TYPES[(h >> 4) % len(TYPES)], f"Y-{100 + (h >> 5) % 900}",
            f"P-{i:07d}", ("0.5", "1.0级", "1.6级", "2.5级")[(h >> 9) % 4], f"0-{1 + (h >> 10) % 60}MPa",
            DEPARTMENTS[(h >> 13) % len(DEPARTMENTS)], f"{chr(65 + (h >> 16) % 8)}区{(h >> 19) % 40}号柜", cycle,
            f"{year}-{month:02d}-{day:02d}", f"{year + cycle // 365}-{month:02d}-{day:02d}",
            RESULTS[(h >> 21) % len(RESULTS)], "不合格" if h % 13 == 0 else "合格")


def fill_ledger(db_path, n):
    """The ledger made of n varied records, its write-ahead log folded into the file."""
    with sqlite3.connect(db_path, timeout=10) as db:
        db.execute("DELETE FROM meters")
        db.executemany(f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * 13)})",
                       (varied_row(i) for i in range(n)))
    with sqlite3.connect(db_path, timeout=10) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def allow_path(app, path, write=False):
    """Lets the page's commands read `path` (picked once in the real open dialog) and, with `write`, write it (chosen
    in the real save dialog): the shell serves no other."""
    if write:
        path.write_bytes(b"")
    app.driver.execute_script("window.__ORVESSA__.invoke('shell.open_dialog', {filters: []});")
    conftest.open_dialog_pick(app, path)
    time.sleep(1.0)
    if write:
        app.driver.execute_script("window.__ORVESSA__.invoke('shell.save_dialog', {defaultPath: 'x.xlsx'});")
        conftest.save_dialog_choose(app, path)
        time.sleep(1.0)
        conftest._xdotool("key", "Return", check=False)  # GTK asks before replacing the file; replace it


def median(rows, key):
    return statistics.median(r[key] for r in rows)


def main():
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
    probe = pathlib.Path(os.environ["ORVESSA_BINARY"]).resolve().parent / "bench/shell/liborvessa_mainloop_probe.so"
    if probe.exists():
        STALL_LOG.touch()
        os.environ["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(probe)]))
    else:
        print(f"no {probe}: ui and web stalls are not measured")
    print(f"load before: {os.getloadavg()}", flush=True)
    with conftest.xvfb_display() as display:
        app = App(display, pathlib.Path(os.environ["ORVESSA_BINARY"]))
        try:
            login(app.driver, os.environ.get("ORVESSA_TEST_PASSWORD", "246810"))
            work = pathlib.Path(app.folder) / "bench"
            work.mkdir()
            for n in counts:
                fill_ledger(app.db_path, n)
                target = work / f"export{n}.xlsx"
                floor_db = work / f"floor{n}.db"
                with sqlite3.connect(app.db_path) as source, sqlite3.connect(floor_db) as copy:
                    source.backup(copy)
                allow_path(app, target, write=True)
                time.sleep(1.0)
                exports, export_floors, imports, import_floors = [], [], [], []
                for _ in range(RUNS):
                    exports.append(job(app, "export_meters_file", {"params": {}, "path": str(target)}))
                    export_floors.append(floor("export", app.db_path, work / "floor.xlsx"))
                    imports.append(job(app, "import_meters_file", {"path": str(target)}))
                    import_floors.append(floor("import", target, floor_db))
                csv_imports = []
                if CSV:
                    # The same records as text: the application's reader of CSV against the same floor process.
                    csv_path = work / f"import{n}.csv"
                    with open(csv_path, "w", newline="", encoding="utf-8") as out:
                        writer = csv.writer(out)
                        writer.writerow(HEADERS)
                        writer.writerows(varied_row(i) for i in range(n))
                    allow_path(app, csv_path)
                    csv_imports = [job(app, "import_meters_file", {"path": str(csv_path)}) for _ in range(RUNS)]
                pagings = [] if JOBS_ONLY else [paging(app, target) for _ in range(RUNS)]
                flows = [] if JOBS_ONLY else [page_import_flow(app, target) for _ in range(RUNS)]
                load = os.getloadavg()
                for kind, app_rows, floor_rows in (("export", exports, export_floors),
                                                   ("import", imports, import_floors)):
                    ms, floor_ms = median(app_rows, "ms"), median(floor_rows, "ms")
                    print(f"{kind} {n:>7}: app {ms:7.0f} ms, floor {floor_ms:7.0f} ms, ratio "
                          f"{ms / floor_ms:4.2f} | PSS tree idle {median(app_rows, 'idle'):4.0f} MB, peak "
                          f"{median(app_rows, 'peak'):4.0f} MB (+{median(app_rows, 'peak') - median(app_rows, 'idle'):3.0f}),"
                          f" floor process {median(floor_rows, 'peak_mb'):4.0f} MB | stall timer "
                          f"{median(app_rows, 'timer'):3.0f} ms (max {max(r['timer'] for r in app_rows):3.0f}), ping "
                          f"{median(app_rows, 'ping'):3.0f} ms (max {max(r['ping'] for r in app_rows):3.0f}), ui loop "
                          f"{median(app_rows, 'ui'):3.0f} (max {max(r['ui'] for r in app_rows):3.0f}), web loop "
                          f"{median(app_rows, 'web'):3.0f} (max {max(r['web'] for r in app_rows):3.0f})",
                          flush=True)
                if csv_imports:
                    print(f"csv import {n:>7}: app {median(csv_imports, 'ms'):7.0f} ms | PSS tree idle "
                          f"{median(csv_imports, 'idle'):4.0f} MB, peak {median(csv_imports, 'peak'):4.0f} MB "
                          f"(+{median(csv_imports, 'peak') - median(csv_imports, 'idle'):3.0f}), floor process (xlsx) "
                          f"{median(import_floors, 'peak_mb'):4.0f} MB", flush=True)
                if JOBS_ONLY:
                    continue
                print(f"import + paging {n:>7}: longest page change {median(pagings, 'call'):4.0f} ms (max "
                      f"{max(r['call'] for r in pagings):4.0f}), ui loop {median(pagings, 'ui'):4.0f} (max "
                      f"{max(r['ui'] for r in pagings):4.0f})", flush=True)
                stalls = " | ".join(
                    f"{phase}: " + ", ".join(f"{kind} {median(flows, f'{phase}_{kind}'):3.0f} (max "
                                             f"{max(r[f'{phase}_{kind}'] for r in flows):3.0f})"
                                             for kind in ("ui", "web", "timer", "ping"))
                    for phase in ("dialog", "job", "refresh"))
                print(f"page import flow {n:>7}: PSS tree peak {median(flows, 'peak'):4.0f} MB | {stalls} | load {load}",
                      flush=True)
        finally:
            app.stop()
    STALL_LOG.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
