"""Start-up and idle memory of two builds of the application, started in turns under the same Xvfb.

    python3 bench/page/run_startup_pair.py BINARY_A BINARY_B [STARTS]    (default 5 starts each)

Per start: `launch` is the wall time from starting WebKitWebDriver with the app until the page's script is done
(document complete and the bridge defined), `page` the page's own navigation until its load event (fetching and
running its scripts), `idle` the PSS summed over the app's process tree 3 s after the login page is up.
Prints medians of each and B / A.
"""

import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "page"))
import conftest  # noqa: E402
from run_workbook_bench import tree, tree_pss  # noqa: E402

NAV_JS = "const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd;"


def start(display, binary):
    t0 = time.monotonic()
    app = conftest.App(display, binary)
    try:
        launch = (time.monotonic() - t0) * 1000
        page = app.driver.execute_script(NAV_JS)
        time.sleep(3)
        return {"launch": launch, "page": page, "idle": tree_pss(tree(app.pid))}
    finally:
        app.stop()


def main():
    a, b = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    print(f"load before: {os.getloadavg()}", flush=True)
    runs = {a: [], b: []}
    with conftest.xvfb_display() as display:
        start(display, a)  # warm the file cache for both
        start(display, b)
        for _ in range(starts):
            for binary in (a, b):
                runs[binary].append(start(display, binary))
    print(f"load after: {os.getloadavg()}")
    print("| measure | A | B | B / A |\n|---|---|---|---|")
    for key, unit in (("launch", "ms"), ("page", "ms"), ("idle", "MB PSS")):
        ma, mb = (statistics.median(r[key] for r in runs[x]) for x in (a, b))
        print(f"| {key} ({unit}) | {ma:.0f} | {mb:.0f} | {mb / ma:.2f} |")
    print(f"A = {a}\nB = {b}")


if __name__ == "__main__":
    main()
