#!/usr/bin/python3
"""The benchmark table into a pandas DataFrame: dbfio against the other readers.

Paired in one run on the same table: dbfio.read (and iter_batches, whose
memory is what one batch of 65,536 rows needs), python3-dbfread
(DataFrame(iter(DBF(...)))), pyshp, python3-dbf, GDAL's Python bindings and
`dbf export | pandas.read_csv`. Each reader runs in a process of its own;
the time is the read alone (pandas and the reader already imported), best of
the runs; the memory is the peak resident size of that process, imports
included. Prints each figure and the ratios the goals are stated in.

    cmake --build --preset default
    /usr/bin/python3 bench/python_bench.py [BUILD_DIR] [--records N] [--quick]

--quick leaves out the slow peers and runs each reader once (the suite runs
it on a tiny table so that it cannot rot). Not a test: no figure fails it.
"""

import argparse
import os
import subprocess
import sys
import tempfile

READERS = {
    "dbfio": """
import dbfio
start = now()
frame = dbfio.read(PATH)
""",
    "dbfio.iter_batches": """
import dbfio
start = now()
total = 0
for batch in dbfio.iter_batches(PATH, 65536):
    total += len(batch)
frame = range(total)
""",
    "export | read_csv": """
import subprocess
start = now()
export = subprocess.Popen([COMMAND, "export", PATH], stdout=subprocess.PIPE)
frame = pandas.read_csv(export.stdout)
export.wait()
""",
    "dbfread": """
from dbfread import DBF
start = now()
frame = pandas.DataFrame(iter(DBF(PATH)))
""",
    "pyshp": """
import shapefile
with open(PATH, "rb") as table:
    start = now()
    reader = shapefile.Reader(dbf=table, encoding="cp850")
    names = [field[0] for field in reader.fields[1:]]
    frame = pandas.DataFrame([list(record) for record in reader.iterRecords()], columns=names)
""",
    "python3-dbf": """
import dbf
start = now()
table = dbf.Table(PATH)
table.open(dbf.READ_ONLY)
names = table.field_names
frame = pandas.DataFrame([tuple(record) for record in table], columns=names)
table.close()
""",
    "GDAL": """
from osgeo import ogr
ogr.UseExceptions()
start = now()
source = ogr.Open(PATH)
layer = source.GetLayer(0)
definition = layer.GetLayerDefn()
names = [definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())]
frame = pandas.DataFrame([feature.items() for feature in layer], columns=names)
""",
}
SLOW = ("pyshp", "python3-dbf", "GDAL")

PROLOGUE = """
import resource, sys, time
import pandas
now = time.perf_counter
PATH, COMMAND = sys.argv[1], sys.argv[2]
"""
EPILOGUE = """
seconds = now() - start
rows = len(frame)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(seconds, rows, peak)
"""


def run(name, path, command, env):
    program = PROLOGUE + READERS[name] + EPILOGUE
    done = subprocess.run([sys.executable, "-c", program, path, command], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:]
    seconds, rows, peak = done.stdout.split()
    return (float(seconds), int(rows), int(peak)), None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build", "default"))
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    command = os.path.join(build, "dbf")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    with tempfile.TemporaryDirectory(prefix="dbfio-bench-") as work:
        path = os.path.join(work, "bench.dbf")
        subprocess.run([os.path.join(build, "bench", "dbf_make_bench_table"), path,
                        str(options.records)], check=True)
        with open(path, "rb") as table:  # into the page cache
            while table.read(1 << 24):
                pass
        results = {}
        for name in READERS:
            if options.quick and name in SLOW:
                continue
            runs = 1 if options.quick or name in SLOW or name == "dbfread" else 3
            best = None
            for _ in range(runs):
                figures, problem = run(name, path, command, env)
                if figures is None:
                    print(f"{name:18} not run: {' '.join(problem)}")
                    break
                if best is None or figures[0] < best[0]:
                    best = figures
            if best is not None:
                results[name] = best
                seconds, rows, peak = best
                print(f"{name:18} {seconds:8.3f} s  {peak / 1024:8.0f} MiB peak  {rows} rows")
        if options.quick:
            if "dbfio" not in results:
                sys.exit(1)
            return
        ours = results.get("dbfio")
        if ours:
            for peer in results:
                if peer not in ("dbfio", "dbfio.iter_batches"):
                    print(f"dbfio takes 1/{results[peer][0] / ours[0]:.1f} of {peer}'s time")
            print("goals: <= 1/14 of dbfread, <= 1/2 of export | read_csv, <= 400 MiB peak")


if __name__ == "__main__":
    main()
