#!/usr/bin/env python3
"""The budget report on a small committed call graph (fixture/): exact depths, the gate
failing on a broken budget and on every figure that is no bound, and bad input. The heap
tool against the host build's own images and world, when DOORBELL_HOST_BUILD names it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
REPORT = os.path.join(ROOT, "target", "budget_report.py")
HEAP_TOOL = os.path.join(ROOT, "target", "heap_report.py")
HOST_BUILD = os.environ.get("DOORBELL_HOST_BUILD")
FIXTURE = os.path.join(HERE, "fixture")
CROSS_GCC = shutil.which("arm-none-eabi-gcc")


class Fixture:
    """A copy of the fixture that a case may change before the report reads it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="budget-report-")
        shutil.copytree(FIXTURE, self.dir, dirs_exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def append(self, name, text):
        with open(self.path(name), "a", encoding="utf-8") as f:
            f.write(text + "\n")

    def replace(self, name, old, new):
        with open(self.path(name), encoding="utf-8") as f:
            text = f.read()
        assert old in text, f"{old!r} not in {name}"
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))

    def edit_json(self, name, change):
        with open(self.path(name), encoding="utf-8") as f:
            data = json.load(f)
        change(data)
        with open(self.path(name), "w", encoding="utf-8") as f:
            json.dump(data, f)

    def run(self, *extra):
        out = self.path("figures.json")
        r = subprocess.run([sys.executable, REPORT, "--inputs", self.path("inputs.json"),
                            "--budgets", self.path("budgets.json"), "--model", self.path("model.json"),
                            "--json", out, *extra], capture_output=True, text=True)
        figures = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                figures = json.load(f)
        return r, figures

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def row(figures, what):
    return next(r for r in figures["rows"] if r["what"] == what)


def edge(src, dst):
    return f'edge: {{ sourcename: "{src}" targetname: "{dst}" label: "/fix/x.cpp:1:1" }}'


def make_dynamic(fx):
    fx.replace("a.cpp.ci", "24 bytes (static)", "24 bytes (dynamic)")
    fx.replace("a.cpp.su", "24\tstatic", "24\tdynamic")


class StackDepth(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.addCleanup(self.fx.cleanup)

    def test_worst_case_depth_per_context(self):
        r, figures = self.fx.run()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # task_one 100 + work 200 + sl_Send 256 + the callback the driver may run while it
        # waits (cb_event 32 + Report 48 + vsnprintf 400) + context 64.
        expected = {"stack: task one": 1100,
                    # task_two calls a.cpp's static helper (40), not b.cpp's (600).
                    "stack: task two": 24 + 40 + 16 + 64,
                    "stack: callback": 32 + 48 + 400 + 64 + 100,
                    # main's one indirect call is job (48 + snprintf 480).
                    "stack: main": 16 + 48 + 480}
        for what, value in expected.items():
            with self.subTest(what):
                self.assertEqual(row(figures, what)["values"]["tiny"], value)
                self.assertEqual(row(figures, what)["status"], "ok")
        self.assertEqual(figures["paths"]["tiny"]["task two"],
                         ["task_two 24", "helper 40", "BoardPing* 16"])
        self.assertIn("indirect call in main: job", r.stdout)
        self.assertEqual(figures["findings"], [])

    def test_a_budget_set_too_small_fails_the_gate(self):
        self.fx.edit_json("budgets.json", lambda b: b.update(task_stack_bytes=1024))
        r, figures = self.fx.run()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(row(figures, "stack: task one")["status"], "OVER")
        self.assertEqual(row(figures, "stack: task two")["status"], "ok")
        line = next(l for l in r.stdout.splitlines() if l.startswith("stack: task one"))
        self.assertRegex(line, r"1100\s+1024\s+OVER")
        self.assertIn("budgets: EXCEEDED", r.stdout)

    def test_figures_that_are_no_bound_fail_the_gate(self):
        cases = [
            ("recursion", lambda fx: fx.append("b.cpp.ci", edge("/fix/b.cpp:_ZL6helperv", "_Z4workv")),
             "task one", "recursion: work -> helper -> work"),
            ("indirect call without a stated target", lambda fx: fx.append("a.cpp.ci", edge("task_two", "__indirect_call")),
             "task two", "indirect call in task_two with no stated target"),
            ("call with no bound", lambda fx: fx.append("a.cpp.ci", edge("task_two", "_Z7mysteryi")),
             "task two", "no stated bound for mystery, called from task_two"),
            ("dynamic frame", make_dynamic, "task two", "dynamic stack in task_two (dynamic)"),
            ("a callback that calls the driver again", lambda fx: fx.append("c.cpp.ci", edge("cb_event", "sl_Recv")),
             "callback", "recursion through the platform: sl_Recv"),
        ]
        for name, change, context, finding in cases:
            with self.subTest(name):
                fx = Fixture()
                self.addCleanup(fx.cleanup)
                change(fx)
                r, figures = fx.run()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(row(figures, "stack: " + context)["status"], "OPEN")
                self.assertTrue(any(finding in f for f in figures["findings"]), figures["findings"])

    def test_bad_input_is_reported_not_counted(self):
        cases = [
            ("stack-usage file out of step", lambda fx: fx.replace("b.cpp.su", "600", "60"), "disagree"),
            ("missing call-graph file", lambda fx: os.remove(fx.path("c.cpp.ci")), "no call-graph file"),
            ("broken budgets", lambda fx: fx.replace("budgets.json", "{", "["), "cannot read budgets"),
            ("missing image", lambda fx: fx.edit_json("inputs.json", lambda d: d["images"][0].update(elf="none.elf")),
             "none.elf is missing"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                fx = Fixture()
                self.addCleanup(fx.cleanup)
                change(fx)
                r, _ = fx.run()
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)


class HeapFigures(unittest.TestCase):
    def run_with(self, heap_text):
        fx = Fixture()
        self.addCleanup(fx.cleanup)
        with open(fx.path("heap.json"), "w", encoding="utf-8") as f:
            f.write(heap_text)
        return fx.run("--heap", fx.path("heap.json"))

    @staticmethod
    def figures(peak, before=4000, after=4000):
        return json.dumps({"image": "tiny", "cases": [
            {"name": "run", "peak": peak, "boot_peak": 100, "run_peak": peak,
             "in_use_before_press": before, "in_use_after_run": after}]})

    def test_heap_rows(self):
        cases = [("within", self.figures(30000), 0, "ok"),
                 ("over", self.figures(40000), 1, "OVER"),
                 ("not back to its level", self.figures(9000, after=4100), 1, "OPEN")]
        for name, text, code, status in cases:
            with self.subTest(name):
                r, figures = self.run_with(text)
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertEqual(row(figures, "heap peak: run")["status"], status)

    def test_broken_heap_figures(self):
        for text in ["{", json.dumps({"image": "tiny"}), json.dumps({"image": "tiny", "cases": [{"name": "x"}]})]:
            with self.subTest(text):
                r, _ = self.run_with(text)
                self.assertEqual(r.returncode, 2)
                self.assertIn("heap", r.stderr)


class MeasuredFigures(unittest.TestCase):
    """High-water marks measured on the target, each against its context's static figure."""

    def run_with(self, measured):
        fx = Fixture()
        self.addCleanup(fx.cleanup)
        with open(fx.path("measured.json"), "w", encoding="utf-8") as f:
            f.write(measured if isinstance(measured, str) else json.dumps(measured))
        return fx.run("--measured", fx.path("measured.json"), "--measured-image", "tiny")

    @staticmethod
    def figures(one=500, system=400, peak=7000, extra=()):
        return {"tasks": [{"name": "one", "used": one}] + list(extra),
                "system_stack": {"used": system}, "heap": {"peak": peak}, "boot_to_join_ms": 40}

    def test_measured_rows_against_the_static_figures(self):
        # Static figures of the fixture: task one 1100, main (the system stack) 544.
        cases = [("all within", self.figures(), 0, {"stack of task one": "ok", "system stack": "ok", "heap peak": "ok"}),
                 ("a task above its static figure", self.figures(one=1104), 1, {"stack of task one": "OVER"}),
                 ("the system stack above main's figure", self.figures(system=548), 1, {"system stack": "OVER"}),
                 ("a heap peak above the heap", self.figures(peak=32769), 1, {"heap peak": "OVER"}),
                 ("a task the model does not know", self.figures(extra=[{"name": "stray", "used": 8}]), 1,
                  {"stack of task stray": "OPEN"}),
                 # main's mark apart from the handlers': each against its own contexts
                 # (the fixture has no interrupt context, so the handlers' has no bound).
                 ("main and the handlers apart", dict(self.figures(), system_stack={"used": 100, "main": 548}), 1,
                  {"system stack, main": "OVER", "system stack, handlers": "OPEN"})]
        for name, measured, code, statuses in cases:
            with self.subTest(name):
                r, figures = self.run_with(measured)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for what, status in statuses.items():
                    self.assertEqual(row(figures, "measured on QEMU: " + what)["status"], status)
        r, figures = self.run_with(self.figures(one=1104))
        self.assertEqual(row(figures, "measured on QEMU: stack of task one")["limit"], 1100)

    def test_broken_measured_figures(self):
        for text in ["{", json.dumps({"tasks": [{"name": "one"}]}), json.dumps({"tasks": []})]:
            with self.subTest(text):
                r, _ = self.run_with(text)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn("measured", r.stderr)


@unittest.skipUnless(CROSS_GCC, "no arm-none-eabi-gcc")
class LibraryBounds(unittest.TestCase):
    """Library bounds are checked against the disassembly of a real Cortex-M4 image."""

    @classmethod
    def setUpClass(cls):
        cls.elf_dir = tempfile.mkdtemp(prefix="budget-report-elf-")
        cls.elf = os.path.join(cls.elf_dir, "lib.elf")
        subprocess.run([CROSS_GCC, "-mcpu=cortex-m4", "-mthumb", "-Os", "-nostdlib", "-ffreestanding",
                        "-T", os.path.join(HERE, "library_fixture.ld"), "-o", cls.elf,
                        os.path.join(HERE, "library_fixture.c")], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.elf_dir, ignore_errors=True)

    def run_with(self, bound, stated_targets, change=None):
        fx = Fixture()
        if change:
            change(fx)
        self.addCleanup(fx.cleanup)
        fx.edit_json("inputs.json", lambda d: d["images"][0].update(elf=self.elf))
        fx.append("a.cpp.ci", edge("task_two", "lib_fmt"))

        def model(m):
            m["bounds"].append({"what": "fixture library", "match": "lib_fmt", "bytes": bound,
                                "kind": "library", "reason": "test"})
            if stated_targets:
                m["library_indirect_calls"] = [{"caller": "lib_fmt", "targets": ["lib_out"], "reason": "test"}]
        fx.edit_json("model.json", model)
        return fx.run()

    def test_measured_depth_follows_calls_and_stated_indirect_targets(self):
        r, figures = self.run_with(1024, True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        measured = figures["bounds"]["lib_fmt"]["lib_fmt"]
        # lib_fmt's 256-byte buffer, then the deeper of lib_leaf (64) and lib_out (200).
        self.assertGreaterEqual(measured, 256 + 200)
        self.assertLess(measured, 256 + 200 + 64)
        self.assertEqual(row(figures, "stack: task two")["values"]["tiny"], 24 + 1024 + 64)
        self.assertGreater(row(figures, "image (flash: code, constants, data)")["values"]["tiny"], 0)

    def test_image_that_does_not_match_the_model(self):
        def budget(**values):
            return lambda fx: fx.edit_json("budgets.json", lambda b: b.update(values))

        def unreached(fx):  # a function of ours that is linked although no context calls it
            fx.append("c.cpp.ci", 'node: { title: "entry" label: "void entry()\\n/fix/c.cpp:20:6\\n8 bytes (static)" }')
            fx.append("c.cpp.su", "/fix/c.cpp:20:6:void entry()\t8\tstatic")

        cases = [("system stack region", budget(system_stack_bytes=4096), "the .stack region of tiny is 8192 bytes"),
                 ("heap region", budget(heap_bytes=16384), "the .heap region of tiny is 32768 bytes"),
                 ("function reached by no context", unreached, "entry is in tiny but no context reaches it")]
        for name, change, finding in cases:
            with self.subTest(name):
                r, figures = self.run_with(1024, True, change)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(any(f.startswith(finding) for f in figures["findings"]), figures["findings"])
                self.assertIn("budgets: EXCEEDED", r.stdout)

    def test_library_figures_that_break_the_model(self):
        cases = [("bound too small", 64, True, "lib_fmt takes"),
                 ("indirect call with no stated target", 1024, False,
                  "indirect call in library function lib_fmt with no stated target")]
        for name, bound, targets, finding in cases:
            with self.subTest(name):
                r, figures = self.run_with(bound, targets)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(row(figures, "stack: task two")["status"], "OPEN")
                self.assertTrue(any(finding in f for f in figures["findings"]), figures["findings"])


class HeapTool(unittest.TestCase):
    def heap_report(self, *args):
        out = os.path.join(tempfile.mkdtemp(prefix="heap-report-test-"), "heap.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(out), True)
        r = subprocess.run([sys.executable, HEAP_TOOL, "--out", out, *args], capture_output=True, text=True,
                           timeout=300)
        figures = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                figures = json.load(f)
        return r, figures

    def test_wrong_options(self):
        for args, message in [(["--host-build", "/nonexistent"], "is missing"),
                              (["--host-build", HOST_BUILD or ROOT, "--huge-bytes", "1460"], "over 1460")]:
            with self.subTest(args):
                r, figures = self.heap_report(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertIsNone(figures)

    @unittest.skipUnless(HOST_BUILD, "DOORBELL_HOST_BUILD is not set")
    def test_measures_both_runs_in_a_world(self):
        r, figures = self.heap_report("--host-build", HOST_BUILD, "--huge-bytes", "6000")
        self.assertEqual(r.returncode, 0, r.stderr)
        ordinary, huge = figures["cases"]
        for case in (ordinary, huge):
            with self.subTest(case["name"]):
                self.assertGreater(case["in_use_before_press"], 0)
                self.assertEqual(case["peak"], max(case["boot_peak"], case["run_peak"]))
                self.assertLessEqual(case["in_use_after_run"], case["in_use_before_press"])
                self.assertLessEqual(case["peak"], 32768)
        # The large body is read into a heap block of its length plus one.
        self.assertGreaterEqual(huge["run_peak"] - huge["in_use_before_press"], 6001)
        self.assertGreater(huge["run_peak"], ordinary["run_peak"] + 6000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
