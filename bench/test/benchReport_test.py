#!/usr/bin/env python3
"""scripts/bench-report makes the performance document from kept runs: ratios across units, sums
as baselines, goals in both directions, and what it must never hide (a figure missing from the
run, a benchmark the pairing file does not name, a program never run, a failed run)."""

import json
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "bench-report"

PAIRS = textwrap.dedent("""
    [[path]]
    program = "bench_fake"
    title = "Fake path"
    unit = "us"

    [[path.row]]
    figure = "time in ms beside a counter in us"
    value = "BM_Work/8/iterations:100 @ time"
    baseline = "BM_Bare @ p50_us"
    goal = "<= 2"
    issue = 90

    [[path.row]]
    figure = "p50 beside a sum"
    value = "own @ p50_us"
    baseline = "3 * rtt @ p50_us + frame @ p50_us"
    goal = "<= 1"
    issue = 91

    [[path.row]]
    figure = "throughput"
    value = "BM_Rate @ input_MBps [MB/s]"
    baseline = "BM_Rate @ bare_MBps [MB/s]"
    goal = ">= 0.8"
    issue = 92

    [[path.row]]
    figure = "infinitely late"
    value = "own @ p99_us"
    baseline = "rtt @ p99_us"
    goal = "<= 2"
    issue = 93

    [[path.row]]
    figure = "allocations"
    value = "BM_Rate @ allocs"
    goal = "== 0"
    issue = 94

    [[path.row]]
    figure = "added beside the bare one"
    value = "own @ p50_us"
    baseline = "rtt @ p50_us"
    goal = "<= 50"
    goal_on_difference = true
    issue = 97

    [[path.row]]
    figure = "added beyond the bound"
    value = "own @ p50_us"
    baseline = "rtt @ p50_us"
    goal = "<= 30"
    goal_on_difference = true
    issue = 98

    [[path.row]]
    figure = "renamed"
    value = "BM_Gone @ time"
    baseline = "BM_Bare @ p50_us"
    goal = "<= 2"
    issue = 95

    [[path]]
    program = "bench_never_run"
    title = "Never run"

    [[path.row]]
    figure = "anything"
    value = "BM_X @ time"
    goal = "<= 1"
    issue = 96

    [[path]]
    program = "bench_broken"
    title = "Broken"

    [[path.row]]
    figure = "anything"
    value = "BM_X @ time"
""")

FAKE_RUN = {
    "program": "bench_fake", "started": "2026-01-01T00:00:00+00:00", "seconds": 3.0,
    "load_before": [1.0, 1.0, 1.0], "load_after": [2.0, 2.0, 2.0], "status": 0,
    "benchmarks": [
        {"name": "BM_Work/8/iterations:100/real_time", "run_type": "iteration", "real_time": 0.005,
         "time_unit": "ms"},
        {"name": "BM_Bare", "run_type": "iteration", "real_time": 1.0, "time_unit": "ns", "p50_us": 2.0},
        {"name": "BM_Rate", "run_type": "iteration", "real_time": 1.0, "time_unit": "ms", "input_MBps": 700.0,
         "bare_MBps": 1000.0, "allocs": 0.0},
        {"name": "own", "p50_us": 50.0, "p99_us": float("inf")},
        {"name": "rtt", "p50_us": 10.0, "p99_us": 20.0},
        {"name": "frame", "p50_us": 30.0},
        {"name": "BM_New", "run_type": "iteration", "real_time": 1.0, "time_unit": "ns"},
    ],
}

BROKEN_RUN = {"program": "bench_broken", "started": "2026-01-01T00:00:00+00:00", "seconds": 1.0,
              "load_before": [0, 0, 0], "load_after": [0, 0, 0], "status": "ended by signal 6", "benchmarks": []}


def rows_of(document):
    """The table rows of the document as lists of cells."""
    return [[c.strip() for c in line.strip().strip("|").split(" | ")] for line in document.splitlines()
            if line.startswith("| ") and not line.startswith("| ---")]


class BenchReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        build = Path(cls.dir.name) / "build"
        (build / "bench").mkdir(parents=True)
        (build / "bench-results").mkdir()
        for name in ("bench_fake", "bench_never_run", "bench_broken", "bench_unlisted"):
            exe = build / "bench" / name
            exe.write_text("#!/bin/sh\nexit 1\n")
            exe.chmod(0o755)
        (build / "bench-results" / "bench_fake.json").write_text(json.dumps(FAKE_RUN))
        (build / "bench-results" / "bench_broken.json").write_text(json.dumps(BROKEN_RUN))
        pairs = Path(cls.dir.name) / "pairs.toml"
        pairs.write_text(PAIRS)
        out = Path(cls.dir.name) / "performance.md"
        cls.result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--pairs", str(pairs),
                                     "--out", str(out), "--no-run"], capture_output=True, text=True)
        cls.document = out.read_text() if out.exists() else ""
        cls.rows = rows_of(cls.document)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def row(self, first, second):
        for r in self.rows:
            if r[0] == first and r[1] == second:
                return r
        self.fail(f"no row '{first} | {second}' in:\n{self.document}")

    def test_figures_ratios_and_goals(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        # section rows: figure, measured, baseline, ratio, goal, outcome
        cases = [
            ("time in ms beside a counter in us", ["5.00 us", "2.00 us", "2.50×", "ratio ≤ 2 (issue 90)", "**not met**"]),
            ("p50 beside a sum", ["50.0 us", "60.0 us", "0.833×", "ratio ≤ 1 (issue 91)", "met"]),
            ("throughput", ["700 MB/s", "1,000 MB/s", "0.700×", "ratio ≥ 0.8 (issue 92)", "**not met**"]),
            ("infinitely late", ["∞ us", "20.0 us", "∞", "ratio ≤ 2 (issue 93)", "**not met**"]),
            ("allocations", ["0", "—", "—", "value == 0 (issue 94)", "met"]),
            ("added beside the bare one", ["50.0 us", "10.0 us", "5.00× (+40.0 us)", "difference ≤ 50 us (issue 97)", "met"]),
            ("added beyond the bound", ["50.0 us", "10.0 us", "5.00× (+40.0 us)", "difference ≤ 30 us (issue 98)",
                                        "**not met**"]),
        ]
        for figure, want in cases:
            with self.subTest(figure=figure):
                got = [r for r in self.rows if r[0] == figure and len(r) == 6]
                self.assertEqual(len(got), 1, self.document)
                self.assertEqual(got[0][1:], want)

    def test_nothing_is_hidden(self):
        renamed = [r for r in self.rows if r[0] == "renamed" and len(r) == 6][0]
        self.assertIn("missing: benchmark 'BM_Gone' not in the results", renamed[1])
        self.assertEqual(renamed[5], "not measured")
        self.assertEqual(self.row("Never run", "anything")[4], "not measured")
        self.assertIn("`bench_never_run` has not been run yet", self.document)
        self.assertIn("**The run failed** (ended by signal 6)", self.document)
        self.assertIn("- `bench_fake`: BM_New", self.document)
        self.assertIn("- `bench_unlisted`: the whole program", self.document)
        self.assertIn("3 of 9 goals met by the figures below", self.document)
        # The goals' table gives a difference with its sign and unit.
        self.assertEqual(self.row("Fake path", "added beyond the bound")[3:], ["+40.0 us", "**not met**"])


class BadPairingFile(unittest.TestCase):
    def test_refused_with_the_place_and_the_fault(self):
        row = '[[path]]\nprogram = "bench_x"\ntitle = "X"\n\n[[path.row]]\n'
        cases = [
            (row + 'figure = "f"\nvalue = "a @ time"\nnote = "meant for the path"\n',
             "path 1 (bench_x), row 1: unknown key 'note'"),
            (row + 'value = "a @ time"\n', "path 1 (bench_x), row 1: no 'figure'"),
            (row + 'figure = "f"\nvalue = "a @ time"\ngoal = "below 2"\n',
             "path 1 (bench_x), row 1: goal 'below 2' is not '<op> <number>'"),
            ('[[path]]\nprogram = "bench_x"\n', "path 1 (bench_x): no 'title'"),
            (row + 'figure = "f"\nvalue = "a @ time"\ngoal = "<= 2"\ngoal_on_difference = true\n',
             "path 1 (bench_x), row 1: goal_on_difference without a baseline"),
        ]
        with tempfile.TemporaryDirectory() as d:
            (Path(d) / "build" / "bench").mkdir(parents=True)
            pairs = Path(d) / "pairs.toml"
            for text, want in cases:
                with self.subTest(want=want):
                    pairs.write_text(text)
                    result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(Path(d) / "build"), "--pairs",
                                             str(pairs), "--out", str(Path(d) / "out.md"), "--no-run"],
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(want, result.stderr)
                    self.assertFalse((Path(d) / "out.md").exists())


class ShippedPairingFile(unittest.TestCase):
    def test_bench_report_toml_is_taken(self):
        # Every row of bench/report.toml is well formed (a goal that cannot be read would refuse the
        # whole report); with nothing built, each section says so.
        with tempfile.TemporaryDirectory() as d:
            (Path(d) / "build" / "bench").mkdir(parents=True)
            out = Path(d) / "out.md"
            result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(Path(d) / "build"), "--out", str(out),
                                     "--no-run"], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("is not built in this tree", out.read_text())


# A program that writes its results, then leaves a child behind that holds its output open.
LEAVING_PROGRAM = """#!/bin/sh
for a in "$@"; do
  case "$a" in --benchmark_out=*) out="${a#--benchmark_out=}" ;; esac
done
printf '{"benchmarks": [{"name": "BM_Bare", "run_type": "iteration", "real_time": 2, "time_unit": "ns"}]}' > "$out"
sleep 300 &
echo "$!" > "$(dirname "$out")/stray.pid"
exit 0
"""


def process_state(pid):
    """"gone", or the state letter of /proc/<pid>/stat ("Z" for a killed child not yet reaped)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "gone"


class BenchReportRun(unittest.TestCase):
    def test_a_child_left_behind_is_stopped_and_reported(self):
        with tempfile.TemporaryDirectory() as d:
            build = Path(d) / "build"
            (build / "bench").mkdir(parents=True)
            exe = build / "bench" / "bench_leaving"
            exe.write_text(LEAVING_PROGRAM)
            exe.chmod(0o755)
            pairs = Path(d) / "pairs.toml"
            pairs.write_text('[[path]]\nprogram = "bench_leaving"\ntitle = "Leaving"\n\n'
                             '[[path.row]]\nfigure = "bare"\nvalue = "BM_Bare @ time"\n')
            out = Path(d) / "performance.md"
            result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--pairs", str(pairs),
                                     "--out", str(out)], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            document = out.read_text()
            self.assertIn("processes it started were still running when it ended; they were stopped", document)
            self.assertIn("| bare | 0.002 us |", document)
            stray = int((build / "bench-results" / "stray.pid").read_text())
            # Signal 9 is sent by the time the report ends; a loaded host may take a while to run the
            # killed process to its end (its output closes before it turns zombie).
            deadline = time.monotonic() + 10
            while process_state(stray) not in ("gone", "Z") and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIn(process_state(stray), ("gone", "Z"), "the child left behind still runs 10 s after the report")


if __name__ == "__main__":
    unittest.main()
