#!/usr/bin/env python3
"""What the companion file beside a database buys, against the floors it is
held to, as ratios measured in one run with alternating rounds (memory
bandwidth here swings twofold between minutes, so only ratios within a run
mean anything).

For each size N (records of 384 random floats, no metadata, ids "r<9 digits>",
as in the peer benchmark):
  reopen    a fresh Python process opens the database (from its companion) and
            answers one exhaustive search, through quorvel_engine.Engine (its
            vectors copied, the default, and mapped: map_vectors=True) and
            through quorvel.Quorvel, against a fresh process doing numpy.fromfile
            of the raw float32 matrix and one numpy search (matrix @ query,
            argpartition): the floor. Also the resident memory the open added,
            against the raw vector bytes.
  import    `quorvel import` of the records' stored JSON forms (JSON Lines) into
            a new file, whole process, against Python's sqlite3 writing the same
            ready rows into a new WAL database in one transaction (close
            included).
  search    exhaustive searches of the open database against one streaming pass
            over the same matrix on huge pages (numpy's memory, read on every
            core by bench/peers/stream_floor.c): medians of alternating runs in
            one process, through quorvel.Quorvel and through a quorvel_engine
            Engine whose vectors are mapped.
  index     (--index-sizes) the C++ engine's open with an attached index whose
            graph the companion holds, against the open without an index, in
            fresh processes (bench/open/open_timer); the first open builds the
            graph once, untimed.
  inserts   (--baseline-module DIR) durable single inserts of this build's module
            against the module in DIR (the build before the companion), one
            commit each, alternating.

Usage: companion_bench.py <build-dir> [--sizes 100000,1000000] [--rounds 5]
  [--parts reopen,search,import] [--index-sizes 1000000] [--baseline-module DIR]
  [--cache DIR]
Files are written once under --cache (default /tmp/quorvel-companion-bench;
about 10 GB at 1,000,000) and reused.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

DIMENSION = 384
METADATA = re.compile(r',"metadata":\{"n":\d+\}')
HERE = Path(__file__).resolve().parent
STREAM_FLOOR = HERE.parent / "peers" / "stream_floor.c"

# argv: the module's folder, the database, "engine" (quorvel_engine.Engine,
# the query as a numpy array), "mapped" (the same with map_vectors=True) or
# "quorvel" (quorvel.Quorvel, a list).
REOPEN = """
import functools, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
if sys.argv[3] in ("engine", "mapped"):
    from quorvel_engine import Engine
    Open = functools.partial(Engine, map_vectors=sys.argv[3] == "mapped")
    query = np.random.default_rng(5).standard_normal(384).astype(np.float32)
else:
    from quorvel import Quorvel as Open
    query = np.random.default_rng(5).standard_normal(384).astype(np.float32).tolist()
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
before = resident()
start = time.perf_counter()
db = Open(sys.argv[2])
opened = time.perf_counter()
db.search(query, 10)
answered = time.perf_counter()
print(json.dumps({"seconds": answered - start, "open": opened - start, "gained": resident() - before}))
os._exit(0)
"""

NUMPY_FLOOR = """
import json, sys, time
import numpy as np
query = np.random.default_rng(5).standard_normal(384).astype(np.float32)
start = time.perf_counter()
matrix = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 384)
best = np.argpartition(-(matrix @ query), 10)[:10]
print(json.dumps({"seconds": time.perf_counter() - start}))
"""

SQLITE_IMPORT = """
import json, os, sqlite3, sys, time
lines = open(sys.argv[1]).read().splitlines()
rows = [(line[7:line.index('"', 7)], line) for line in lines]
path = sys.argv[2]
start = time.perf_counter()
connection = sqlite3.connect(path)
connection.execute("PRAGMA journal_mode=WAL")
connection.execute("CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID")
with connection:
    connection.executemany("INSERT INTO records VALUES (?, ?)", rows)
connection.close()
print(json.dumps({"seconds": time.perf_counter() - start}))
"""

INSERTS = """
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import quorvel
import random
rng = random.Random(3)
vectors = [[rng.random() for _ in range(384)] for _ in range(50)]
db = quorvel.Quorvel(sys.argv[2])
count = int(sys.argv[3])
start = time.perf_counter()
for i in range(count):
    db.insert(f"id{i}", vectors[i % 50], '{"i": %d}' % i)
print(json.dumps({"rate": count / (time.perf_counter() - start)}))
"""


def run_json(*command):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed: {done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def remove_database(path):
    for suffix in ("", "-wal", "-shm", "-journal", "-snapshot", "-snapshot-new"):
        Path(str(path) + suffix).unlink(missing_ok=True)


def warm(*paths):
    """Reads the files through, so that every contender finds them in the page cache."""
    for path in paths:
        subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)


def prepare(build, cache, size):
    """The database of `size` records, the stored forms of its records as JSON
    Lines, and a raw matrix of the same shape."""
    database = cache / f"companion-{size}.db"
    rows = cache / f"rows-{size}.jsonl"
    raw = cache / f"raw-{size}.f32"
    if not rows.exists():
        print(f"writing {size:,} records ...", file=sys.stderr, flush=True)
        staged = cache / f"staged-{size}.db"
        remove_database(staged)
        subprocess.run([str(part) for part in (build / "bench" / "open" / "open_timer", "write", staged, size,
                                               DIMENSION)], check=True, stdout=subprocess.DEVNULL)
        exported = subprocess.Popen([build / "tools" / "quorvel" / "quorvel", "export", staged], stdout=subprocess.PIPE,
                                    text=True)
        # Without metadata, as the peer benchmark's records are.
        with open(str(rows) + ".partial", "w") as out:
            for line in exported.stdout:
                out.write(METADATA.sub(',"metadata":null', line, count=1))
        if exported.wait() != 0:
            sys.exit("quorvel export failed")
        remove_database(staged)
        os.replace(str(rows) + ".partial", rows)
    if not raw.exists():
        np.random.default_rng(size).standard_normal((size, DIMENSION), dtype=np.float32).tofile(str(raw) + ".partial")
        os.replace(str(raw) + ".partial", raw)
    if not database.exists():
        subprocess.run([build / "tools" / "quorvel" / "quorvel", "import", database, "--input", rows], check=True,
                       stderr=subprocess.DEVNULL)
    return database, rows, raw


def ratio_line(name, ours, floor, target):
    ratio = ours / floor
    return f"{name}: {ours:.3f} s against {floor:.3f} s, ratio {ratio:.2f} (target {target})", ratio


def bench_reopen(build, database, raw, rounds):
    """Medians of the reopen through quorvel_engine (vectors copied, and
    mapped), through quorvel and of the numpy floor, and of the memory each
    quorvel_engine open added; the sides take turns to go first."""
    engine_module = build / "bindings" / "quorvel_engine"
    sides = [("engine", engine_module), ("mapped", engine_module), ("quorvel", build / "bindings" / "python"),
             ("numpy", None)]
    seconds = {name: [] for name, _ in sides}
    gained = {"engine": [], "mapped": []}
    for round_number in range(rounds):
        turn = round_number % len(sides)
        for name, module in sides[turn:] + sides[:turn]:
            # The open reads a few pages of the database itself, and the companion.
            warm(str(database) + "-snapshot", raw)
            if module is None:
                seconds[name].append(run_json(sys.executable, "-c", NUMPY_FLOOR, raw)["seconds"])
                continue
            result = run_json(sys.executable, "-c", REOPEN, module, database, name)
            seconds[name].append(result["seconds"])
            if name in gained:
                gained[name].append(result["gained"])
    medians = {name: statistics.median(values) for name, values in seconds.items()}
    return medians, {name: statistics.median(values) for name, values in gained.items()}


def bench_import(build, cache, rows, size, rounds):
    program = build / "tools" / "quorvel" / "quorvel"
    ours, floor = [], []
    target, baseline = cache / f"import-{size}.db", cache / f"sqlite-{size}.db"
    for _ in range(rounds):
        warm(rows)
        remove_database(target)
        start = time.perf_counter()
        subprocess.run([program, "import", target, "--input", rows], check=True, stderr=subprocess.DEVNULL)
        ours.append(time.perf_counter() - start)
        remove_database(target)
        remove_database(baseline)
        floor.append(run_json(sys.executable, "-c", SQLITE_IMPORT, rows, baseline)["seconds"])
        remove_database(baseline)
    return statistics.median(ours), statistics.median(floor)


def bench_search(build, database, raw, rounds):
    """Medians of a search through quorvel, through a quorvel_engine Engine
    whose vectors are mapped, and of the streaming floor, in turns."""
    sys.path.insert(0, str(build / "bindings" / "python"))
    sys.path.insert(0, str(build / "bindings" / "quorvel_engine"))
    import quorvel
    import quorvel_engine

    scratch = Path(os.environ.get("QUORVEL_BENCH_SCRATCH", "/tmp"))
    library_path = scratch / "stream_floor.so"
    if not library_path.exists() or library_path.stat().st_mtime < STREAM_FLOOR.stat().st_mtime:
        subprocess.run(["cc", "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", "-o", library_path,
                        STREAM_FLOOR], check=True)
    # OpenMP's threads spin for a while after each pass by default. Between
    # the floor's passes that spinning took a core from the search measured
    # beside it: 4.5 ms a search at 100,000 against 2.4 ms alone, the floor
    # unchanged. Passive threads sleep as soon as a pass ends.
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    library = ctypes.CDLL(str(library_path))
    library.stream_words.restype = ctypes.c_uint64
    library.stream_words.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    words = np.fromfile(raw, dtype=np.uint64)  # numpy asks for huge pages for memory this large
    query = np.random.default_rng(9).standard_normal(DIMENSION).astype(np.float32)
    listed = query.tolist()
    medians = []
    # One database open at a time (each holds the file's lock), each timed in
    # turns with the floor.
    for open_search, argument in ((lambda: quorvel.Quorvel(str(database)).search, listed),
                                  (lambda: quorvel_engine.Engine(str(database), map_vectors=True).search, query)):
        search = open_search()
        time.sleep(2)  # room for the kernel to finish collapsing pages, as after any open
        ours, floor = [], []
        for _ in range(rounds * 4):
            start = time.perf_counter()
            search(argument, 10)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            library.stream_words(words.ctypes.data, words.size)
            floor.append(time.perf_counter() - start)
        del search
        medians.append((statistics.median(ours), statistics.median(floor)))
    return medians


def bench_index(build, database, rounds, m=16, ef_construction=64):
    timer = build / "bench" / "open" / "open_timer"
    print("building the index once (untimed) ...", file=sys.stderr, flush=True)
    subprocess.run([str(part) for part in (timer, "engine-index", database, m, ef_construction)], check=True,
                   stdout=subprocess.DEVNULL)
    with_index, without = [], []
    for _ in range(rounds):
        warm(str(database) + "-snapshot")
        with_index.append(float(subprocess.run([str(part) for part in (timer, "engine-index", database, m,
                                                                       ef_construction)],
                                               check=True, capture_output=True, text=True).stdout.split()[0]) / 1000)
        without.append(float(subprocess.run([timer, "engine", database], check=True, capture_output=True,
                                            text=True).stdout.split()[0]) / 1000)
    return statistics.median(with_index), statistics.median(without)


def bench_inserts(build, baseline_module, cache, rounds, count=1000):
    ours, before = [], []
    for _ in range(rounds):
        for module, rates in ((build / "bindings" / "python", ours), (Path(baseline_module), before)):
            target = cache / "inserts.db"
            remove_database(target)
            rates.append(run_json(sys.executable, "-c", INSERTS, module, target, count)["rate"])
            remove_database(target)
    return statistics.median(ours), statistics.median(before)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--index-sizes", default="")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--parts", default="reopen,search,import")
    parser.add_argument("--baseline-module", default="")
    parser.add_argument("--cache", type=Path, default=Path("/tmp/quorvel-companion-bench"))
    args = parser.parse_args()
    build = args.build.resolve()
    args.cache.mkdir(parents=True, exist_ok=True)
    report = {}
    for size in [int(s) for s in args.sizes.split(",") if s]:
        database, rows, raw = prepare(build, args.cache, size)
        entry = report.setdefault(size, {})
        parts = set(args.parts.split(","))
        if "reopen" in parts:
            seconds, gained = bench_reopen(build, database, raw, args.rounds)
            floor = seconds["numpy"]
            target = "<= 1.0" + (", and <= 1.2 s" if size >= 1_000_000 else "")
            entry["numpy_s"] = floor
            for side, key, label in (("engine", "", "quorvel_engine"), ("mapped", "_mapped", "quorvel_engine, mapped"),
                                     ("quorvel", "_quorvel", "quorvel")):
                line, entry[f"reopen{key}_ratio"] = ratio_line(f"N = {size:,} reopen and first answer, {label}",
                                                               seconds[side], floor, target)
                entry[f"reopen{key}_s"] = seconds[side]
                if side in gained:
                    entry[f"resident{key}_ratio"] = gained[side] / (size * DIMENSION * 4)
                    line += (f"; resident memory gained {gained[side] / 1e6:.0f} MB = "
                             f"{entry[f'resident{key}_ratio']:.3f} x the vector bytes (target <= 1.15)")
                print(line, flush=True)
        if "search" in parts:
            for label, key, (ours, floor) in zip(("quorvel", "quorvel_engine, mapped"),
                                                 ("search_ratio", "search_mapped_ratio"),
                                                 bench_search(build, database, raw, args.rounds)):
                line, entry[key] = ratio_line(f"N = {size:,} exhaustive search against one streaming pass, {label}",
                                              ours, floor, "<= 1.15")
                print(line, flush=True)
        if "import" not in parts:
            continue
        ours, floor = bench_import(build, args.cache, rows, size, max(args.rounds // 2, 1))
        line, entry["import_ratio"] = ratio_line(f"N = {size:,} quorvel import against Python's sqlite3", ours, floor,
                                                 "<= 1.0" + (", and <= 20 s" if size >= 1_000_000 else ""))
        entry["import_s"] = ours
        print(line, flush=True)
    for size in [int(s) for s in args.index_sizes.split(",") if s]:
        database, _, _ = prepare(build, args.cache, size)
        with_index, without = bench_index(build, database, args.rounds)
        line, ratio = ratio_line(f"N = {size:,} open with an attached index against the open without", with_index,
                                 without, "<= 1.5")
        report.setdefault(size, {})["index_ratio"] = ratio
        print(line, flush=True)
    if args.baseline_module:
        ours, before = bench_inserts(build, args.baseline_module, args.cache, args.rounds)
        print(f"durable inserts: {ours:,.0f} /s against {before:,.0f} /s before the companion, ratio "
              f"{ours / before:.3f} (target >= 0.95)", flush=True)
        report["inserts_ratio"] = ours / before
    print(json.dumps(report))


if __name__ == "__main__":
    main()
