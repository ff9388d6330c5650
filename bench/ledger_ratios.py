#!/usr/bin/env python3
"""Prints each ledger benchmark against its floor from one run of orvessa_bench.

Usage: orvessa_bench --benchmark_filter=Ledger --benchmark_repetitions=5 \
         --benchmark_out=ledger.json --benchmark_out_format=json
       bench/ledger_ratios.py ledger.json
"""
import json
import sys

PAIRS = [
    ("GetMeters_FirstPage", "Bare_FirstPage"),
    ("GetMeters_LastPage", "Bare_LastPage"),
    ("GetMeters_FilteredFirstPage", "Bare_FilteredFirstPage"),
    ("GetMeters_FilteredLastPage", "Bare_FilteredLastPage"),
    ("GetMeters_AllRows", "Bare_AllRows"),
    ("GetMeters_AllRows", "BareCopy_AllRows"),
    ("JsonTree_AllRows", "GetMeters_AllRows"),
    ("Import_Empty", "BareImport_Empty"),
    ("Import_Known", "BareImport_Known"),
    ("NaiveImport_Empty", "Import_Empty"),
]


def medians(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # BM_Ledger_Import_Empty/10000[/iterations:1][_median] -> (Import_Empty, 10000)
        name = b["run_name"].removeprefix("BM_Ledger_")
        parts = name.split("/")
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times[(parts[0], parts[1])] = b["real_time"] * unit
    return times


def main():
    times = medians(sys.argv[1])
    print(f"{'benchmark':32} {'rows':>7} {'ms':>9} {'floor':24} {'floor ms':>9} {'ratio':>6}")
    for name, floor in PAIRS:
        for (n, rows), ms in sorted(times.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
            if n != name or (floor, rows) not in times:
                continue
            f = times[(floor, rows)]
            print(f"{name:32} {rows:>7} {ms:9.3f} {floor:24} {f:9.3f} {ms / f:6.2f}")


if __name__ == "__main__":
    main()
