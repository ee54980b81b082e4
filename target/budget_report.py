#!/usr/bin/env python3
"""Budget report of the Cortex-M4 images.

Image size and static RAM come from the linked ELF (arm-none-eabi-size); the worst-case
stack of each context from GCC's -fcallgraph-info=su and -fstack-usage files over our own
call graph, with calls outside our sources counted at the bounds of the stack model; the
heap peaks from figures measured on the host (heap_report.py). Prints one table against
the budgets. Exit status: 0 all met, 1 a budget exceeded or a figure that is no bound
(recursion, an unresolved indirect call, a call with no stated bound), 2 bad input.
"""

import argparse
import bisect
import json
import os
import re
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


class InputError(Exception):
    pass


def read_json(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise InputError(f"cannot read {what} {path}: {e}") from e


def run_tool(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    except OSError as e:
        raise InputError(f"cannot run {argv[0]}: {e}") from e
    except subprocess.CalledProcessError as e:
        raise InputError(f"{' '.join(argv)} failed: {e.stderr.strip()}") from e


# ---------------------------------------------------------------- names

def split_title(title):
    """GCC qualifies a function without external linkage by its source file, so two
    static functions of the same name stay apart: "/src/a.cpp:_ZL4stepv"."""
    if ":" in title:
        path, sym = title.rsplit(":", 1)
        return path, sym
    return None, title


class Names:
    """Mangled symbol -> readable name, and -> plain name for matching bounds."""

    def __init__(self, c_filt="c++filt"):
        self.c_filt = c_filt
        self.readable = {}

    def add(self, titles):
        syms = sorted({split_title(t)[1].split(".", 1)[0] for t in titles} - set(self.readable))
        mangled = [s for s in syms if s.startswith("_Z")]
        for s in syms:
            self.readable[s] = s
        if mangled:
            out = run_tool([self.c_filt] + mangled).splitlines()
            if len(out) != len(mangled):
                raise InputError("c++filt gave an unexpected answer")
            self.readable.update(zip(mangled, out))

    @staticmethod
    def _strip_args(text):
        depth = 0
        for i in range(len(text) - 1, -1, -1):  # the last top-level parenthesis opens the arguments
            c = text[i]
            if c == ")":
                depth += 1
            elif c == "(":
                depth -= 1
                if depth == 0:
                    return text[:i] if i > 0 else text
        return text

    def qualified(self, title):
        sym = split_title(title)[1].split(".", 1)[0]
        text = self.readable.get(sym, sym).replace("(anonymous namespace)::", "")
        text = self._strip_args(text)
        # A return type may come first for templates; the name is the last word.
        return text.split(" ")[-1] if " " in text and "operator" not in text else text

    def plain(self, title):
        return self.qualified(title).split("::")[-1]


# ---------------------------------------------------------------- our call graph

NODE = re.compile(r'^node: \{ title: "((?:[^"\\]|\\.)*)" label: "((?:[^"\\]|\\.)*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "((?:[^"\\]|\\.)*)" targetname: "((?:[^"\\]|\\.)*)"')
FRAME = re.compile(r'\\n([^\\]+):(\d+):(\d+)\\n(\d+) bytes \(([a-z,]+)\)$')
SU_LINE = re.compile(r"^(.*?):(\d+):(\d+):.*\t(\d+)\t([a-z,]+)$")
INDIRECT = "__indirect_call"


def graph_files(obj):
    base = os.path.splitext(obj)[0]
    return base + ".ci", base + ".su"


def load_graph(objects):
    """Returns defs {title: (bytes, qualifier, file)} and edges {title: [callee titles]}
    over the call-graph files beside the given objects."""
    defs, edges, notes = {}, {}, []
    for obj in objects:
        ci, su = graph_files(obj)
        try:
            with open(ci, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError as e:
            raise InputError(f"no call-graph file for {obj}: {e}; build with -fcallgraph-info=su") from e
        frames = []
        for line in lines:
            m = NODE.match(line)
            if m:
                fm = FRAME.search(m.group(2))
                if not fm:
                    continue  # a declaration only: defined elsewhere or outside our sources
                title, size, qual = m.group(1), int(fm.group(4)), fm.group(5)
                frames.append((fm.group(1), int(fm.group(2)), int(fm.group(3)), size, qual))
                if title in defs and defs[title][0] != size:
                    notes.append(f"{title} is defined in more than one file; the larger frame counts")
                if title not in defs or defs[title][0] < size:
                    defs[title] = (size, qual, ci)
                continue
            m = EDGE.match(line)
            if m:
                edges.setdefault(m.group(1), []).append(m.group(2))
        if os.path.exists(su):  # the same frames, written by -fstack-usage; they must agree
            with open(su, encoding="utf-8", errors="replace") as f:
                su_frames = []
                for line in f.read().splitlines():
                    m = SU_LINE.match(line)
                    if not m:
                        raise InputError(f"{su}: unreadable line: {line}")
                    su_frames.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5)))
            if sorted(su_frames) != sorted(frames):
                raise InputError(f"{su} and {ci} disagree; rebuild")
    return defs, edges, notes


# ---------------------------------------------------------------- the linked image

SECTION = re.compile(r"^(\.\S+)\s+(\d+)\s+(\d+)\s*$")
RAM_ONLY = {".bss", ".heap", ".stack", ".noinit"}


def image_sizes(elf, size_tool):
    sections = []
    for line in run_tool([size_tool, "-A", "-d", elf]).splitlines():
        m = SECTION.match(line)
        if m and int(m.group(3)) != 0 and int(m.group(2)) > 0:
            sections.append((m.group(1), int(m.group(2)), int(m.group(3))))
    if not sections:
        raise InputError(f"{size_tool} shows no allocated sections in {elf}")
    by_name = {n: s for n, s, _ in sections}
    start = min(a for _, _, a in sections)
    end = max(a + s for _, s, a in sections)
    return {
        "image": sum(s for n, s, _ in sections if n not in RAM_ONLY),
        "static_ram": by_name.get(".data", 0) + by_name.get(".bss", 0),
        "sram": end - start,
        "regions": {n: by_name.get(n) for n in (".heap", ".stack")},
    }


INSN = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][\w.]*)\s*(.*)$")
LABEL = re.compile(r"^([0-9a-f]+) <(.+)>:$")
TARGET = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")
REGS = re.compile(r"\{([^}]*)\}")
BRANCH = re.compile(r"^b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.w|\.n)?$")


def count_regs(text, vector=False):
    n = 0
    for reg in REGS.search(text).group(1).split(","):
        reg = reg.strip()
        m = re.match(r"([a-z]+)(\d+)-[a-z]+(\d+)$", reg)
        count = int(m.group(3)) - int(m.group(2)) + 1 if m else 1
        n += count * (8 if vector and reg.startswith("d") else 4)
    return n


class Disassembly:
    """Stack depth of the library code in the linked image, read from its disassembly:
    each function's pushes and stack adjustments, and its calls and tail calls."""

    def __init__(self, elf, objdump, nm, indirect):
        self.funcs = {}  # start address -> {"frame", "calls", "indirect", "dynamic", "name"}
        self.addr_of = {}
        for line in run_tool([nm, elf]).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtWw":
                self.addr_of.setdefault(parts[2], int(parts[0], 16) & ~1)
        current = None
        for line in run_tool([objdump, "-d", "--no-show-raw-insn", elf]).splitlines():
            m = LABEL.match(line)
            if m:
                current = {"frame": 0, "calls": set(), "indirect": False, "dynamic": False, "name": m.group(2)}
                self.funcs[int(m.group(1), 16)] = current
                continue
            m = INSN.match(line)
            if m and current is not None:
                self._insn(current, m.group(2), m.group(3).split("@")[0].strip())
        self.starts = sorted(self.funcs)
        self.names = {}
        for name, addr in self.addr_of.items():
            self.names.setdefault(addr, []).append(name)
        self.indirect = {}
        for entry in indirect:
            for t in entry["targets"]:
                if t in self.addr_of:
                    self.indirect.setdefault(entry["caller"], []).append(self.addr_of[t])
        self.memo = {}

    def _insn(self, f, op, args):
        base = op.split(".")[0]
        if base in ("push", "stmdb", "stmfd") and (base == "push" or args.startswith("sp!")):
            f["frame"] += count_regs(args)
        elif base == "vpush":
            f["frame"] += count_regs(args, vector=True)
        elif base in ("sub", "subw") and re.match(r"sp, (sp, )?", args):
            m = re.match(r"sp, (?:sp, )?#(\d+)", args)
            if m:
                f["frame"] += int(m.group(1))
            else:
                f["dynamic"] = True
        elif base.startswith("str") and "[sp, #-" in args and args.endswith("]!"):
            f["frame"] += int(re.search(r"\[sp, #-(\d+)\]!", args).group(1))
        elif base in ("bl", "blx") and not re.match(r"^r\d+|^(ip|lr|sl|fp)$", args):
            m = TARGET.match(args)
            if m:
                f["calls"].add(int(m.group(1), 16))
        elif base in ("blx", "bx") and args != "lr":
            f["indirect"] = True
        elif BRANCH.match(op):
            m = TARGET.match(args)
            if m and not m.group(3):  # a jump to a function's start: a tail call
                f["calls"].add(int(m.group(1), 16))
        elif base in ("ldr", "mov") and args.startswith("pc,") and "[sp]" not in args and args != "pc, lr":
            f["indirect"] = True

    def has(self, name):
        return name in self.addr_of and self.addr_of[name] in self.funcs

    def depth(self, name):
        """(bytes, [problems]) for the library function name."""
        return self._depth(self.addr_of[name], ())

    def _depth(self, addr, stack):
        if addr not in self.funcs:  # a call into a routine's second entry point
            i = bisect.bisect_right(self.starts, addr) - 1
            if i >= 0:
                addr = self.starts[i]
        if addr in self.memo:
            return self.memo[addr]
        f = self.funcs.get(addr)
        label = f["name"] if f else hex(addr)
        if addr in stack:
            return 0, [f"recursion in the library: {label}"]
        if f is None:
            return 0, [f"library call into no function at {hex(addr)}"]
        problems = []
        if f["dynamic"]:
            problems.append(f"dynamic stack in library function {label}")
        callees = set(f["calls"]) - {addr}
        if f["indirect"]:
            targets = [t for n in self.names.get(addr, [label]) for t in self.indirect.get(n, [])]
            if targets:
                callees |= set(targets)
            else:
                problems.append(f"indirect call in library function {label} with no stated target")
        worst = 0
        for c in callees:
            d, p = self._depth(c, stack + (addr,))
            worst = max(worst, d)
            problems += p
        self.memo[addr] = (f["frame"] + worst, problems)
        return self.memo[addr]


# ---------------------------------------------------------------- stack analysis

class StackAnalysis:
    def __init__(self, defs, edges, model, names, disasm):
        self.defs, self.edges, self.model, self.names, self.disasm = defs, edges, model, names, disasm
        self.by_plain = {}
        for t in defs:
            self.by_plain.setdefault(names.plain(t), []).append(t)
        self.indirect = {e["caller"]: e for e in model.get("indirect_calls", [])}
        self.bounds = [dict(b, regex=re.compile(b["match"])) for b in model["bounds"]]
        self.memo = {}
        self.used_bounds = {}  # match -> {callee: measured or None}
        self.notes = set()  # worth saying, but the figures stay bounds

    def lookup(self, plain):
        """A definition of ours by plain name; one with external linkage first."""
        titles = self.by_plain.get(plain, [])
        public = [t for t in titles if split_title(t)[0] is None]
        return (public or titles or [None])[0]

    def depth(self, title, stack=()):
        """(bytes, chain of names, problems) from entering title."""
        if title in self.memo:
            return self.memo[title]
        name = self.names.qualified(title)
        if title in stack:
            loop = [self.names.qualified(t) for t in stack[stack.index(title):]] + [name]
            return 0, [name], ["recursion: " + " -> ".join(loop)]
        size, qual, _ = self.defs[title]
        problems = []
        if qual != "static" and "bounded" not in qual:
            problems.append(f"dynamic stack in {name} ({qual})")
        worst, chain = 0, []
        for callee in self.edges.get(title, []):
            if callee == INDIRECT:
                entry = self.indirect.get(self.names.plain(title))
                if entry is None:
                    problems.append(f"indirect call in {name} with no stated target")
                    continue
                results = []
                for target in entry["targets"]:
                    t = self.lookup(target)
                    if t is None:
                        problems.append(f"indirect call in {name}: target {target} is not in our sources")
                    else:
                        results.append(self.depth(t, stack + (title,)))
            elif callee in self.defs:
                results = [self.depth(callee, stack + (title,))]
            else:
                results = [self.external(self.names.plain(callee), stack + (title,))]
            for d, c, p in results:
                problems += p
                if d > worst:
                    worst, chain = d, c
        result = (size + worst, [f"{name} {size}"] + chain, sorted(set(problems)))
        self.memo[title] = result
        return result

    def external(self, plain, stack):
        bound = next((b for b in self.bounds if b["regex"].fullmatch(plain)), None)
        if bound is None:
            return 0, [plain + "*"], [f"no stated bound for {plain}, called from {self.names.qualified(stack[-1])}"]
        measured = self.used_bounds.setdefault(bound["match"], {})
        problems = []
        if bound["kind"] == "library":
            if self.disasm is None:
                measured[plain] = None
            elif not self.disasm.has(plain):
                measured[plain] = None
                self.notes.add(f"{plain} is not in the linked image; its stated bound counts unchecked")
            else:
                m, p = self.disasm.depth(plain)
                measured[plain] = m
                problems += p
                if m > bound["bytes"]:
                    problems.append(f"{plain} takes {m} bytes in the linked image, over its stated bound of {bound['bytes']}")
        else:
            measured.setdefault(plain, None)
        worst, chain = 0, []
        key = ("bound", bound["match"])
        if key in stack:
            return 0, [plain + "*"], [f"recursion through the platform: {plain} is re-entered from below itself"]
        for then in bound.get("then", []):
            for entry in self.group(then):
                if entry in self.defs or self.lookup(entry):
                    d, c, p = self.depth(entry if entry in self.defs else self.lookup(entry), stack + (key,))
                else:
                    d, c, p = self.external(entry, stack + (key,))
                problems += p
                if d > worst:
                    worst, chain = d, c
        return bound["bytes"] + worst, [f"{plain}* {bound['bytes']}"] + chain, problems

    def group(self, name):
        if name.startswith("@"):
            return self.model["groups"][name[1:]]
        return [name]

    def context(self, ctx):
        worst, chain, problems = None, [], []
        for entry in ctx["entries"]:
            t = self.lookup(entry)
            if t is None:
                problems.append(f"{entry} is not in our sources")
                continue
            d, c, p = self.depth(t)
            problems += p
            if worst is None or d > worst:
                worst, chain = d, c
        overhead = sum(self.model["overheads"][o]["bytes"] for o in ctx.get("overhead", []))
        return (None if worst is None else worst + overhead), chain, sorted(set(problems))


# ---------------------------------------------------------------- the report

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--inputs", required=True,
                    help="JSON naming each image's ELF and objects (the cm4 build writes target/budget_inputs.json)")
    ap.add_argument("--budgets", default=os.path.join(HERE, "budgets.json"))
    ap.add_argument("--model", default=os.path.join(HERE, "stack_model.json"),
                    help="contexts, overheads, indirect-call targets and bounds of calls outside our sources")
    ap.add_argument("--heap", help="host heap figures written by heap_report.py")
    ap.add_argument("--measured", help="stack and heap figures measured under QEMU (tests/qemu/qemu_harness.py figures)")
    ap.add_argument("--measured-image", default="doorbell", help="the image those figures are of")
    ap.add_argument("--json", help="write the figures here as well")
    ap.add_argument("--tools-prefix", default="arm-none-eabi-")
    args = ap.parse_args(argv)
    try:
        return report(args)
    except InputError as e:
        print(f"budget_report: {e}", file=sys.stderr)
        return 2


def report(args):
    inputs = read_json(args.inputs, "inputs")
    budgets = read_json(args.budgets, "budgets")
    model = read_json(args.model, "stack model")
    base = os.path.dirname(os.path.abspath(args.inputs))
    images = inputs.get("images")
    if not images:
        raise InputError(f"{args.inputs} names no image")
    for key in ("task_stack_bytes", "system_stack_bytes", "heap_bytes"):
        if key not in budgets:
            raise InputError(f"{args.budgets} has no {key}")
    tool = args.tools_prefix

    rows = []  # (label, {image: value}, budget, status, note)
    results = {}
    for img in images:
        name = img["name"]
        r = results[name] = {"contexts": {}, "findings": []}
        elf = img.get("elf")
        if elf:
            elf = os.path.join(base, elf)
            if not os.path.exists(elf):
                raise InputError(f"{elf} is missing; build the cm4 preset first")
            r["sizes"] = image_sizes(elf, tool + "size")
        objects = [os.path.join(base, o) for o in img["objects"]]
        defs, edges, notes = load_graph(objects)
        r["findings"] += notes
        names = Names(tool + "c++filt")
        names.add(list(defs) + [c for cs in edges.values() for c in cs])
        disasm = Disassembly(elf, tool + "objdump", tool + "nm", model.get("library_indirect_calls", [])) if elf else None
        sa = StackAnalysis(defs, edges, model, names, disasm)
        for ctx in model["contexts"]:
            r["contexts"][ctx["name"]] = sa.context(ctx)
        r["bounds"] = sa.used_bounds
        r["findings"] += sorted(sa.notes)
        r["gate"] = []  # what makes the figures wrong without being a row of their own
        if disasm is not None:
            # The linker keeps only what something refers to: a function of ours that no
            # context reaches is called through a pointer the model does not state.
            reached = {split_title(t)[1] for t in sa.memo}
            for t in sorted(defs):
                sym = split_title(t)[1]
                if disasm.has(sym) and disasm.funcs[disasm.addr_of[sym]]["frame"] != defs[t][0]:
                    # The library figures rest on this reading of the disassembly.
                    r["findings"].append(f"{names.qualified(t)}: the disassembly reads a frame of "
                                         f"{disasm.funcs[disasm.addr_of[sym]]['frame']} bytes, "
                                         f"-fstack-usage says {defs[t][0]}")
                if sym not in reached and disasm.has(sym):
                    r["gate"].append(f"{names.qualified(t)} is in {name} but no context reaches it: "
                                     "state who calls it in the stack model")
        if "sizes" in r:
            for region, budget in ((".heap", "heap_bytes"), (".stack", "system_stack_bytes")):
                have = r["sizes"]["regions"][region]
                if have != budgets[budget]:
                    r["gate"].append(f"the {region} region of {name} is {have} bytes, the budget's {budget} is {budgets[budget]}")

    def add_row(label, values, budget, note="", problems=()):
        known = [v for v in values.values() if v is not None]
        if problems:
            status = "OPEN"
        elif not known:
            status = "-"
        else:
            status = "ok" if max(known) <= budget else "OVER"
        rows.append((label, values, budget, status, note))

    size_rows = [("image (flash: code, constants, data)", "image", "image_bytes"),
                 ("static RAM (data + bss)", "static_ram", "static_ram_bytes"),
                 ("SRAM in all (+ heap, stack)", "sram", "sram_bytes")]
    for label, key, budget in size_rows:
        values = {i["name"]: results[i["name"]].get("sizes", {}).get(key) for i in images}
        if budget in budgets and any(v is not None for v in values.values()):
            add_row(label, values, budgets[budget])
    for ctx in model["contexts"]:
        values = {n: results[n]["contexts"][ctx["name"]][0] for n in results}
        problems = sorted({p for n in results for p in results[n]["contexts"][ctx["name"]][2]})
        add_row("stack: " + ctx["name"], values, budgets[ctx["stack"]], problems=problems)

    heap_findings = []
    if args.heap:
        heap = read_json(args.heap, "heap figures")
        try:
            for case in heap["cases"]:
                values = {i["name"]: (case["peak"] if i["name"] == heap["image"] else None) for i in images}
                note = ""
                if case["in_use_after_run"] > case["in_use_before_press"]:
                    note = f"heap not back to its level after the run: {case['in_use_before_press']} -> {case['in_use_after_run']}"
                    heap_findings.append(f"{case['name']}: {note}")
                add_row("heap peak: " + case["name"], values, budgets["heap_bytes"], note, problems=[note] if note else [])
        except (KeyError, TypeError) as e:
            raise InputError(f"{args.heap}: not heap figures ({e})") from e
    else:
        rows.append(("heap peak", {i["name"]: None for i in images}, budgets["heap_bytes"], "-",
                     "not measured: give --heap (target/budgets.sh does when a host build is there)"))

    # Measured on the target: each high-water mark against the static figure of the
    # contexts that run on that stack; above it, the static model is wrong.
    if args.measured:
        measured = read_json(args.measured, "measured figures")
        img = args.measured_image
        if img not in results:
            raise InputError(f"--measured-image {img} is not one of the images")
        static = {c: results[img]["contexts"][c][0] for c in results[img]["contexts"]}

        def bound(names):
            known = [static[n] for n in names if static.get(n) is not None]
            return max(known) if known else None

        def measured_row(label, value, limit, what):
            if limit is None:
                rows.append((label, {img: value}, "-", "OPEN", f"no static figure for {what}"))
            else:
                add_row(label, {i["name"]: (value if i["name"] == img else None) for i in images}, limit,
                        "limit: the static figure")
        try:
            for t in measured["tasks"]:
                if t["name"] == "spawn":
                    ctxs = [c["name"] for c in model["contexts"] if c["name"].startswith("spawn task:")]
                else:
                    ctxs = [c["name"] for c in model["contexts"] if c["name"] == "task " + t["name"]]
                measured_row(f"measured on QEMU: stack of task {t['name']}", t["used"], bound(ctxs), t["name"])
            # main's mark is taken as the scheduler starts; after it the stack is the
            # handlers' alone, against the interrupt contexts on it.
            sys_ctxs = [c for c in model["contexts"] if c["stack"] == "system_stack_bytes"]
            main_ctxs = [c["name"] for c in sys_ctxs if "main" in c["entries"]]
            handler_ctxs = [c["name"] for c in sys_ctxs if "main" not in c["entries"]]
            if "main" in measured["system_stack"]:
                measured_row("measured on QEMU: system stack, main", measured["system_stack"]["main"],
                             bound(main_ctxs), "main")
                measured_row("measured on QEMU: system stack, handlers", measured["system_stack"]["used"],
                             bound(handler_ctxs), "the handlers")
            else:
                measured_row("measured on QEMU: system stack", measured["system_stack"]["used"],
                             bound(main_ctxs + handler_ctxs), "the system stack")
            add_row("measured on QEMU: heap peak", {i["name"]: (measured["heap"]["peak"] if i["name"] == img else None)
                                                    for i in images}, budgets["heap_bytes"],
                    f"boot to the join attempt {measured.get('boot_to_join_ms', '?')} ms wall")
        except (KeyError, TypeError) as e:
            raise InputError(f"{args.measured}: not measured figures ({e})") from e

    # The table.
    names_ = [i["name"] for i in images]
    head = ["budget"] + names_ + ["limit", "status"]
    body = [[r[0]] + ["-" if r[1].get(n) is None else str(r[1][n]) for n in names_] + [str(r[2]), r[3]] for r in rows]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print(fmt(head))
    for cells, r in zip(body, rows):
        print(fmt(cells) + (f"  {r[4]}" if r[4] else ""))

    first = names_[0]
    print(f"\nworst paths ({first}; bytes of each frame, * a call counted at its bound):")
    for ctx in model["contexts"]:
        d, chain, _ = results[first]["contexts"][ctx["name"]]
        extra = " + ".join(f"{model['overheads'][o]['bytes']} {o}" for o in ctx.get("overhead", []))
        print(f"  {ctx['name']}: {' > '.join(chain) if chain else '-'}" + (f"  (+ {extra})" if extra else ""))

    print("\nbounds of what is not our code, in bytes on top of the caller's frame:")
    used = {}
    for n in results:
        for match, callees in results[n]["bounds"].items():
            for callee, measured in callees.items():
                prev = used.setdefault(match, {}).get(callee)
                used[match][callee] = measured if prev is None or (measured or 0) > prev else prev
    wrap = lambda text: textwrap.fill(text, 100, initial_indent="      ", subsequent_indent="      ")
    for b in model["bounds"]:
        then = f" + {' + '.join(b['then'])}" if b.get("then") else ""
        print(f"  {b.get('what', b['match'])}: {b['bytes']}{then} ({b['kind']}) - {b['reason']}")
        callees = used.get(b["match"], {})
        if callees:
            shown = ", ".join(c if m is None else f"{c} {m}" for c, m in sorted(callees.items()))
            measured = b["kind"] == "library" and any(m is not None for m in callees.values())
            print(wrap(("measured in the image: " if measured else "called: ") + shown))
    for key, o in model["overheads"].items():
        print(f"  {key}: {o['bytes']} - {o['reason']}")
    for e in model.get("indirect_calls", []):
        print(f"  indirect call in {e['caller']}: {', '.join(e['targets'])} - {e['reason']}")
    for e in model.get("library_indirect_calls", []):
        print(f"  indirect call in library {e['caller']}: {', '.join(e['targets'])} - {e['reason']}")

    gate = sorted({g for n in results for g in results[n]["gate"]})
    findings = sorted({p for n in results for c in results[n]["contexts"].values() for p in c[2]}
                      | {f for n in results for f in results[n]["findings"]} | set(heap_findings) | set(gate))
    print("\nfindings: " + ("none: no recursion, every indirect call resolved, every call outside"
                             " our sources bounded" if not findings else ""))
    for f in findings:
        print("  " + f)

    failed = bool(gate) or any(r[3] in ("OVER", "OPEN") for r in rows)
    if args.json:
        out = {"rows": [{"what": r[0], "values": r[1], "limit": r[2], "status": r[3]} for r in rows],
               "paths": {n: {c: results[n]["contexts"][c][1] for c in results[n]["contexts"]} for n in results},
               "bounds": used, "findings": findings}
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=2)
    print("\nbudgets: " + ("EXCEEDED or not proven" if failed else "all met"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
