#!/usr/bin/env python3
"""Budget report of the Cortex-M4 images: image size and static RAM from the linked
ELF, worst-case stack depth per task from GCC's call-graph files, and the heap peak
measured on the host. Prints one table against the budgets and exits 1 when one is
exceeded (2 on bad input)."""

import argparse
import glob
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Stack a call outside our own sources may take, on top of the caller's frame.
# These are allowances: a port of the platform must stay within them.
EXTERNAL_BOUNDS = [
    # (name pattern, bytes, reason)
    (r"^(v?s?n?printf|_?v?s?n?printf_r|_svfprintf_r|_vfprintf_r|vsnprintf|snprintf|sprintf)$", 640,
     "newlib-nano formatter: _svfprintf_r frame and its helpers, read from the disassembly, rounded up"),
    (r"^(strlen|strcmp|strncmp|strcpy|strncpy|strnlen|memcpy|memset|memcmp|memmove|strchr|strcat|strncat|strtoul|strtol|tolower|toupper|isdigit|isspace|isxdigit|__aeabi_.*|__.*divmod.*|__udivsi3|__divsi3)$", 64,
     "C library string, memory and arithmetic helpers: leaf routines, a few saved registers"),
    (r"^(malloc|free|realloc|calloc|_malloc_r|_free_r|_realloc_r)$", 128,
     "newlib-nano allocator: small frames, calls _sbrk only"),
    (r"^Report$", 64 + 640,
     "console: its own frame (the text buffer is on the heap) plus the formatter"),
    (r"^sl_", 256,
     "network-processor driver call: command frame and the wait for the reply; allowance for the port"),
    (r"^osi_|^VStartSimpleLinkSpawnTask$", 128,
     "OS layer call: a few words and the kernel's own entry; allowance for the port"),
    (r"^(Button_IF_|GPIOs[23]IntHandler$)", 96,
     "button driver: register accesses and the OS layer's interrupt calls"),
    (r"^(IntMasterEnable|IntEnable|IntDisable|PRCM|PinType|GPIO|UART|InitTerm)", 64,
     "chip library: register accesses"),
]

# Indirect calls whose targets our own code fixes.
INDIRECT_TARGETS = {
    "PushButtonHandler": (["PushButtonSmsSend"], "the only entry ever queued to the button queue"),
}

# Roots: a task's entry, the spawn task's callbacks, and what runs on the system stack.
TASK_OVERHEAD = 64  # saved context of a switched-out task on a core without FPU
SPAWN_TASK_FRAME = 256  # the driver's own dispatch loop before it calls a callback


def demangle(names):
    if not names:
        return {}
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
        return dict(zip(names, out))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


NODE = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def load_graph(ci_files):
    """Returns (defs, edges): defs[(file, title)] = (bytes, qualifier, label);
    edges[(file, title)] = [callee titles]."""
    defs, edges = {}, {}
    for path in ci_files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for title, label in NODE.findall(text):
            m = FRAME.search(label)
            if m:
                defs[(path, title)] = (int(m.group(1)), m.group(2), label.split("\\n")[0])
        for src, dst in EDGE.findall(text):
            edges.setdefault((path, src), []).append(dst)
    return defs, edges


class StackAnalysis:
    def __init__(self, defs, edges):
        self.defs, self.edges = defs, edges
        self.by_title = {}
        for (path, title) in defs:
            self.by_title.setdefault(title, []).append(path)
        names = demangle(sorted({t for (_, t) in defs} | {d for v in edges.values() for d in v}))
        self.plain = {t: re.sub(r"\(.*", "", n).split("::")[-1] for t, n in names.items()}
        self.findings = []
        self.externals = {}
        self.memo = {}

    def resolve(self, from_file, title):
        if (from_file, title) in self.defs:
            return (from_file, title)
        paths = self.by_title.get(title, [])
        if len(paths) == 1:
            return (paths[0], title)
        if len(paths) > 1:  # same local name in several files: take the deepest
            return max(((p, title) for p in paths), key=lambda k: self.depth(k, ()))
        return None

    def external(self, title):
        name = self.plain.get(title, title)
        for pattern, size, reason in EXTERNAL_BOUNDS:
            if re.match(pattern, name):
                self.externals[name] = (size, reason)
                return size
        self.findings.append(f"no bound for external call {name}: counted as 1024")
        self.externals[name] = (1024, "unknown: no bound stated, counted high")
        return 1024

    def depth(self, key, path):
        if key in self.memo:
            return self.memo[key][0]
        file, title = key
        name = self.plain.get(title, title)
        if key in path:
            self.findings.append("recursion: " + " -> ".join(self.plain.get(t, t) for (_, t) in path + (key,)))
            return 0
        size, qual, _ = self.defs[key]
        if qual != "static" and "bounded" not in qual:
            self.findings.append(f"unbounded dynamic stack in {name}")
        worst, chain = 0, []
        for callee in self.edges.get(key, []):
            if callee == "__indirect_call":
                targets = INDIRECT_TARGETS.get(name)
                if targets is None:
                    self.findings.append(f"indirect call in {name} with no known target")
                    continue
                for t in targets[0]:
                    k = self.resolve(file, next((x for x, n in self.plain.items() if n == t and x in self.by_title), t))
                    if k:
                        d = self.depth(k, path + (key,))
                        if d > worst:
                            worst, chain = d, self.memo.get(k, (0, []))[1]
                continue
            k = self.resolve(file, callee)
            if k is None:
                d = self.external(callee)
                if d > worst:
                    worst, chain = d, [self.plain.get(callee, callee) + "*"]
            else:
                d = self.depth(k, path + (key,))
                if d > worst:
                    worst, chain = d, self.memo.get(k, (0, []))[1]
        total = size + worst
        self.memo[key] = (total, [name] + chain)
        return total

    def root(self, name):
        keys = [k for k in self.defs if self.plain.get(k[1], k[1]) == name]
        if not keys:
            return None, []
        best = max(keys, key=lambda k: self.depth(k, ()))
        return self.memo[best][0], self.memo[best][1]


def section_sizes(elf, size_tool):
    out = subprocess.run([size_tool, "-A", "-d", elf], capture_output=True, text=True, check=True).stdout
    sizes = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] = int(parts[1])
    return sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="the cm4 build directory")
    ap.add_argument("--budgets", default=os.path.join(HERE, "budgets.json"))
    ap.add_argument("--heap", help="JSON with the host-measured heap peaks (heap_report)")
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--size-tool", default="arm-none-eabi-size")
    args = ap.parse_args()

    try:
        with open(args.budgets, encoding="utf-8") as f:
            budgets = json.load(f)
    except (OSError, ValueError) as e:
        print(f"budget_report: cannot read budgets {args.budgets}: {e}", file=sys.stderr)
        return 2

    rows, failed, figures = [], False, {}

    def row(what, value, budget, note=""):
        nonlocal failed
        ok = value is not None and value <= budget
        failed |= not ok
        rows.append((what, "-" if value is None else str(value), str(budget), "ok" if ok else "OVER", note))
        figures[what] = value

    for image in ("doorbell", "doorbell-test"):
        elf = os.path.join(args.build, "target", image + ".elf")
        if not os.path.exists(elf):
            print(f"budget_report: {elf} is missing; build the cm4 preset first", file=sys.stderr)
            return 2
        s = section_sizes(elf, args.size_tool)
        image_bytes = sum(s.get(k, 0) for k in (".intvecs", ".text", ".rodata", ".ARM.extab", ".ARM.exidx", ".init_array", ".data"))
        static_ram = s.get(".data", 0) + s.get(".bss", 0)
        sram = image_bytes + s.get(".bss", 0) + s.get(".heap", 0) + s.get(".stack", 0)
        row(f"{image}: image (code, constants, data)", image_bytes, budgets["image_bytes"])
        row(f"{image}: static RAM (data + bss)", static_ram, budgets["static_ram_bytes"])
        row(f"{image}: SRAM in all (with heap and stack)", sram, budgets["sram_bytes"])

    ci_files = [p for p in glob.glob(os.path.join(args.build, "**", "*.ci"), recursive=True)
                if "fw_app_doorbell-test" not in p and "fw_main_doorbell-test" not in p]
    if not ci_files:
        print("budget_report: no call-graph files (.ci) in the build; build the cm4 preset", file=sys.stderr)
        return 2
    sa = StackAnalysis(*load_graph(ci_files))
    chains = {}
    for task in ("PushButtonHandler", "SmsDoorBell"):
        d, chain = sa.root(task)
        chains[task] = chain
        row(f"stack: task {task} (+{TASK_OVERHEAD} context)", None if d is None else d + TASK_OVERHEAD,
            budgets["task_stack_bytes"], " > ".join(chain[:6]))
    worst_cb, worst_chain = 0, []
    for cb in ("SimpleLinkWlanEventHandler", "SimpleLinkNetAppEventHandler", "SimpleLinkSockEventHandler",
               "SimpleLinkGeneralEventHandler", "SimpleLinkHttpServerCallback"):
        d, chain = sa.root(cb)
        if d is not None and d > worst_cb:
            worst_cb, worst_chain = d, chain
    row(f"stack: spawn task (+{SPAWN_TASK_FRAME} driver, +{TASK_OVERHEAD} context)",
        worst_cb + SPAWN_TASK_FRAME + TASK_OVERHEAD, budgets["task_stack_bytes"], " > ".join(worst_chain[:6]))
    d_main, chain_main = sa.root("main")
    d_isr, chain_isr = sa.root("SendSmsInterruptHandler")
    isr = (d_isr or 0) + sa.external("GPIOs2IntHandler") + 32  # hardware-stacked frame
    row("stack: main, then interrupts (system stack)", None if d_main is None else max(d_main, isr),
        budgets["system_stack_bytes"], " > ".join(chain_main[:6]))

    if args.heap:
        try:
            with open(args.heap, encoding="utf-8") as f:
                heap = json.load(f)
        except (OSError, ValueError) as e:
            print(f"budget_report: cannot read heap figures {args.heap}: {e}", file=sys.stderr)
            return 2
        for key, value in sorted(heap.items()):
            row(f"heap peak: {key}", value, budgets["heap_bytes"])

    w = [max(len(r[i]) for r in rows + [("what", "used", "budget", "", "")]) for i in range(4)]
    print(f"{'what':<{w[0]}}  {'used':>{w[1]}}  {'budget':>{w[2]}}  {'':<4}  worst path")
    for r in rows:
        print(f"{r[0]:<{w[0]}}  {r[1]:>{w[1]}}  {r[2]:>{w[2]}}  {r[3]:<4}  {r[4]}")
    print("\nbounds counted for calls outside our sources:")
    for name, (size, reason) in sorted(sa.externals.items()):
        print(f"  {name:<32} {size:>5}  {reason}")
    for name, (targets, reason) in INDIRECT_TARGETS.items():
        print(f"  indirect call in {name}: {', '.join(targets)} ({reason})")
    for f in sorted(set(sa.findings)):
        print("  finding: " + f)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"figures": figures, "budgets": budgets, "findings": sorted(set(sa.findings))}, f, indent=2)
    print("\nbudgets: " + ("EXCEEDED" if failed else "all met"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
