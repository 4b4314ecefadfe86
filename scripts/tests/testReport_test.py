#!/usr/bin/env python3
"""scripts/test stops at the first step that fails and ends by naming that step and its failed
tests, after the count of the host's stall notes (which says nothing of them). Run on a copy of the
script in a folder of its own, with stand-ins for cmake, ctest and the later steps' scripts: it
builds and runs nothing."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[1]

# A ctest that answers -N with the number of tests its -R names, and fails the run of the tree
# named in FAIL_TREE: the tests named in FAIL_TESTS are written where CTest writes its failed ones,
# with a stall note in CTest's log of the run.
CTEST = textwrap.dedent("""\
    #!/usr/bin/env bash
    tree=""; regex=""; list=0
    while [ $# -gt 0 ]; do
      case $1 in
        --test-dir) tree=$2; shift ;;
        -R) regex=$2; shift ;;
        -N) list=1 ;;
      esac
      shift
    done
    if [ "$list" = 1 ]; then
      regex=${regex#^(}; regex=${regex%)\\$}
      echo "Total Tests: $(tr '|' '\\n' <<<"$regex" | grep -c .)"
      exit 0
    fi
    mkdir -p "$tree/Testing/Temporary"
    {
      printf '1/3 Testing: SomeSuite\\n[ RUN      ] SomeSuite.ACase\\n[  NOTE    ] attempt 1: stalled; made again\\n'
      printf '2/3 Testing: Shm\\n[ RUN      ] Shm.ALock\\n[  NOTE    ] left out: the user nobody may not run zarn here'
      printf ' (a folder on its path is closed to other users)\\n'
      printf '3/3 Testing: Program\\n[ RUN      ] Program.ACase\\n[  NOTE    ] in the host'"'"'s namespaces: unshare:'
      printf ' Operation not permitted; this test starts vornsup\\n'
      printf '[       OK ] Program.ACase (3 ms)\\n[ RUN      ] Program.Fails\\nsome output\\n/src/p.cpp:12: Failure\\n'
      printf 'Value of: ok\\n  Actual: false\\n[  FAILED  ] Program.Fails (7 ms)\\n[ RUN      ] Program.Passes\\n'
      printf '[       OK ] Program.Passes (1 ms)\\n[  FAILED  ] 1 test, listed below:\\n[  FAILED  ] Program.Fails\\n'
    } > "$tree/Testing/Temporary/LastTest.log"
    if [ "$tree" = "${FAIL_TREE:-}" ]; then
      n=0
      for t in $FAIL_TESTS; do n=$((n + 1)); echo "$n:$t"; done > "$tree/Testing/Temporary/LastTestsFailed.log"
      exit 8
    fi
    exit 0
    """)


def executable(path: Path, text: str) -> None:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class TestReport(unittest.TestCase):
    def run_script(self, env_extra: dict) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as work:
            tree = Path(work) / "checkout"
            (tree / "scripts").mkdir(parents=True)
            shutil.copy(SCRIPTS / "test", tree / "scripts" / "test")
            executable(tree / "scripts" / "beside-a-running-system",
                       "#!/usr/bin/env bash\necho 'the round trip failed' >&2\nexit ${BESIDE_STATUS:-0}\n")
            bin_dir = Path(work) / "bin"
            bin_dir.mkdir()
            executable(bin_dir / "cmake", "#!/usr/bin/env bash\nexit 0\n")
            executable(bin_dir / "ctest", CTEST)
            env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SKIP_INSTALL="1", SKIP_FUZZ="1",
                       JOBS="2", **env_extra)
            return subprocess.run(["bash", str(tree / "scripts" / "test")], cwd=tree, env=env,
                                  capture_output=True, text=True, timeout=120)

    def test_a_failed_ctest_step_ends_with_the_step_and_its_failed_tests(self):
        result = self.run_script({"FAIL_TREE": "build-asan", "FAIL_TESTS": "SomeSuite Program"})
        self.assertEqual(result.returncode, 8, result.stdout + result.stderr)
        lines = result.stdout.strip().splitlines()
        self.assertIn("== scripts/test: 1 checks left out, 1 attempts made again because the host stalled the test "
                      "and 1 tests run in the host's namespaces", "\n".join(lines))
        # Each failed test's failures follow, so that a log cut short still names the case and why.
        self.assertEqual(lines[-12:], [
            '== scripts/test: FAILED in the step "tests of build-asan/ under AddressSanitizer and '
            'UndefinedBehaviorSanitizer" (exit status 8)',
            "   its failed tests (2; their output is above, each test's whole output in "
            "<tree>/Testing/Temporary/LastTest.log):",
            "  build-asan: SomeSuite",
            "  build-asan: Program",
            "   what SomeSuite (build-asan) said of its failures:",
            "     (no failure of a case in its log: it crashed, ran out of time or failed outside its cases)",
            "   what Program (build-asan) said of its failures:",
            "     [ RUN      ] Program.Fails",
            "     /src/p.cpp:12: Failure",
            "     Value of: ok",
            "       Actual: false",
            "     [  FAILED  ] Program.Fails (7 ms)",
        ], result.stdout)

    def test_each_note_is_summed_up_with_its_own_reason(self):
        result = self.run_script({})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = [line for line in result.stdout.splitlines() if line.endswith("(build-asan)") or "(build-asan):" in line]
        self.assertEqual(lines, [
            "  1 x left out: Shm.ALock (build-asan): the user nobody may not run zarn here (a folder on its path is "
            "closed to other users)",
            "  1 x made again: SomeSuite.ACase (build-asan): attempt 1: stalled; made again",
            "  1 x run in the host's namespaces: Program.ACase (build-asan): unshare: Operation not permitted; this "
            "test starts vornsup",
        ], result.stdout)

    def test_a_failed_step_of_its_own_ends_with_the_step_alone(self):
        result = self.run_script({"BESIDE_STATUS": "1"})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        last = result.stdout.strip().splitlines()[-1]
        self.assertTrue(last.startswith('== scripts/test: FAILED in the step "the README\'s round trip'), last)
        self.assertTrue(last.endswith("(exit status 1)"), last)

    def test_a_run_that_passes_ends_with_done_and_the_notes(self):
        result = self.run_script({})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("FAILED", result.stdout)
        self.assertIn("== scripts/test: done", result.stdout)


if __name__ == "__main__":
    unittest.main()
