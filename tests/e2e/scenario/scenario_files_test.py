#!/usr/bin/env python3
"""A bad scenario file: the runner names the step and the field, exits 2 and starts
nothing; a good one passes the check."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.environ.get("DOORBELL_SCENARIO_RUNNER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "world", "scenario", "doorbell_scenario.py")

GOOD_PRESS = {"at": 0, "press": "S2"}

# (steps or a whole document, what the error must say)
BAD = [
    ([{"at": 0, "press": "S4"}], 'step 1 (press): field \'press\': "S4" is not one of S2, S3'),
    ([GOOD_PRESS, {"at": 5, "ap": "BN"}], "step 2 (ap): field 'state' is missing"),
    ([GOOD_PRESS, {"at": 5, "ap": "BN", "state": "sideways"}], "step 2 (ap): field 'state'"),
    ([GOOD_PRESS, {"at": 5, "ntp": "loud"}], "step 2 (ntp): field 'ntp'"),
    ([GOOD_PRESS, {"at": 5, "gateway": "sms-418"}], "step 2 (gateway): field 'gateway'"),
    ([GOOD_PRESS, {"at": 5, "gateway": "token-huge", "bytes": "many"}], "step 2 (gateway): field 'bytes': expected a number"),
    ([GOOD_PRESS, {"at": 5, "device": "explode"}], "step 2 (device): field 'device'"),
    ([{"at": 10, "press": "S2"}, {"at": 5, "press": "S3"}], "step 2 (press): field 'at': 5 is before the step before (10)"),
    ([{"at": -1, "press": "S2"}], "step 1 (press): field 'at': must be at least 0"),
    ([{"press": "S2"}], "step 1 (press): needs either 'at' or 'after'"),
    ([{"at": 0, "after": "x", "press": "S2"}], "step 1 (press): needs either 'at' or 'after'"),
    ([{"at": 0, "press": "S2", "ntp": "silent"}], "step 1: needs exactly one action"),
    ([{"at": 0}], "step 1: needs exactly one action"),
    ([{"at": 0, "press": "S2", "colour": "red"}], "step 1 (press): unknown field 'colour'"),
    ([GOOD_PRESS, {"at": 5, "expect": "sms", "by": 9}], "step 2 (expect): field 'count' is missing"),
    ([GOOD_PRESS, {"at": 5, "expect": "sms", "count": 1.5, "by": 9}], "step 2 (expect): field 'count': expected a whole number"),
    ([GOOD_PRESS, {"at": 50, "expect": "sms", "count": 1, "by": 9}], "step 2 (expect): field 'by': 9 is before the step's own time (50)"),
    ([GOOD_PRESS, {"at": 5, "expect": "console", "text": "x"}], "step 2 (expect): field 'within' is missing"),
    ([GOOD_PRESS, {"at": 5, "expect": "console", "text": "a\u001b[2J", "within": 1}], "step 2 (expect): field 'text'"),
    ([GOOD_PRESS, {"at": 5, "press": "S2", "within": 3}], "step 2 (press): field 'within': only with 'after'"),
    ([GOOD_PRESS, {"at": 5, "expect": "everything"}], "step 2 (expect): field 'expect'"),
    ([GOOD_PRESS, {"after": "", "press": "S2"}], "step 2 (press): field 'after': expected a non-empty string"),
    ([GOOD_PRESS, "press S2"], 'step 2: expected an object, got "press S2"'),
    ({"steps": []}, "scenario: field 'steps': expected a non-empty list"),
    ({"image": "toaster", "steps": [GOOD_PRESS]}, "scenario: field 'image'"),
    ({"time_scale": 0, "steps": [GOOD_PRESS]}, "scenario: field 'time_scale': must be at least"),
    ({"skip_idle": "yes", "steps": [GOOD_PRESS]}, "scenario: field 'skip_idle'"),
    ({"steps": [GOOD_PRESS], "stepz": []}, "unknown field 'stepz'"),
]


def runner(*args):
    return subprocess.run([sys.executable, RUNNER] + list(args), capture_output=True, text=True, timeout=30)


class ScenarioFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="doorbell-scenario-files.")
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_each_fault_named_by_step_and_field_before_anything_starts(self):
        world = os.path.join(self.dir.name, "world")
        for doc, said in BAD:
            with self.subTest(said=said):
                if isinstance(doc, list):
                    doc = {"steps": doc}
                path = self.write("bad.json", json.dumps(doc))
                for cmd in (["check", path], ["run", path, "--world", world, "--build-dir", "/nonexistent"]):
                    r = runner(*cmd)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(f"doorbell-scenario: {path}: ", r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(world), "a bad file started a world")

    def test_unreadable_files(self):
        cases = [("not-json.json", "{\"steps\": [", "not JSON"),
                 ("deep.json", "[" * 100000 + "]" * 100000, "nested too deep"),
                 ("latin1.json", None, "cannot read")]
        for name, text, said in cases:
            with self.subTest(name=name):
                path = os.path.join(self.dir.name, name)
                if text is None:
                    with open(path, "wb") as f:
                        f.write(b'{"steps": "\xff"}')
                else:
                    self.write(name, text)
                r = runner("check", path)
                self.assertEqual(r.returncode, 2)
                self.assertIn(said, r.stderr)
        r = runner("check", os.path.join(self.dir.name, "missing.json"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("missing.json: cannot read", r.stderr)

    def test_files_of_the_suite_and_the_readme_example_pass(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for name in ("press_and_faults.json", "power_cut_between_presses.json", "readme_example.json"):
            with self.subTest(name=name):
                r = runner("check", os.path.join(here, name))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("fine", r.stdout)


if __name__ == "__main__":
    unittest.main()
