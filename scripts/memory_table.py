"""Prints the table of scripts/measure-memory.sh from the figures its probe runs wrote.

Command line: memory_table.py WORK_DIR LANE_SECONDS BEFORE_NAME RATE...
WORK_DIR holds one file per side (before, head), rate and case, "SIDE-RATE-CASE", of
"NAME KILOBYTES" lines, and SIDE-engine-tests with TorvelEngineTests' seconds. An empty
BEFORE_NAME means that only this tree was measured. Exits non-zero, naming them, when a
figure is missing.
"""

import os
import sys

MB = 1.0e6
LANES, CHANNELS, SAMPLE_BYTES = 6, 2, 4
# What the probe's layers case changes: three 2 s passes on every lane, each kept by its layer.
LAYER_PASSES, LAYER_SECONDS = 3, 2.0

# What each case must print.
NEEDED = {
    "bare": ("anon", "resident", "peak"),
    "empty": ("anon", "resident", "peak"),
    "lanes": ("audio", "anon", "resident", "peak"),
    "layers": ("audio", "anon", "resident", "peak"),
    "restore": ("audio", "chunk", "held_anon", "held_resident", "anon", "resident", "peak"),
}

ROWS = (
    ("bare", "", "bare program, no instance"),
    ("empty", "", "empty instance"),
    ("lanes", "", "six full lanes"),
    ("layers", "", "six full lanes, three 2 s layers each"),
    ("restore", "held_", "restore: before it, with the state"),
    ("restore", "", "restore: peak while, steady after"),
)


def read_figures(path):
    """A case's figures in bytes, by name; empty when the case printed none."""
    figures = {}
    if os.path.exists(path):
        for line in open(path):
            name, value = line.split()
            figures[name] = int(value) * 1024
    return figures


def ratio(top, bottom):
    return None if top is None or bottom is None or bottom <= 0 else top / bottom


def less(a, b):
    return None if a is None or b is None else a - b


class Side:
    def __init__(self, work, side, rates):
        self.cases = {(rate, case): read_figures(os.path.join(work, "%s-%s-%s" % (side, rate, case)))
                      for rate in rates for case in NEEDED}
        path = os.path.join(work, "%s-engine-tests" % side)
        self.engine_tests = float(open(path).read()) if os.path.exists(path) else None

    def get(self, rate, case, name):
        return self.cases[(rate, case)].get(name)

    def missing(self, rates):
        return ["%s Hz %s %s" % (rate, case, name) for rate in rates for case, names in NEEDED.items()
                for name in names if self.get(rate, case, name) is None]

    def goals(self, rate, held, layers_held):
        """The goal rows' figures: the instance's own memory (less the bare program's)."""
        bare_anon = self.get(rate, "bare", "anon")
        bare_resident = self.get(rate, "bare", "resident")
        instance_anon = lambda case: less(self.get(rate, case, "anon"), bare_anon)
        peak, steady = self.get(rate, "restore", "peak"), self.get(rate, "restore", "resident")
        own_peak = less(less(peak, self.get(rate, "restore", "chunk")), bare_resident)
        empty_anon = instance_anon("empty")
        return [
            None if empty_anon is None else empty_anon / MB,
            ratio(instance_anon("lanes"), held),
            ratio(instance_anon("layers"), held),
            ratio(instance_anon("layers"), held + layers_held),
            ratio(peak, steady),
            ratio(own_peak, less(steady, bare_resident)),
        ]


GOALS = (
    ("empty instance: anon, MB", "<= 40"),
    ("six full lanes: anon / audio held", "<= 1.15"),
    ("with three layers each: anon / lanes' audio", ""),
    ("  anon / all audio held, lanes' and layers'", "<= 1.3"),
    ("restore: peak / steady after (whole process)", "<= 1.2"),
    ("  the same, instance less the host's state", ""),
)


def show(value, digits=1):
    return "-" if value is None else "%.*f" % (digits, value)


def print_rate(sides, rate, lane_seconds):
    held = LANES * lane_seconds * CHANNELS * SAMPLE_BYTES * rate
    layers_held = LANES * LAYER_PASSES * LAYER_SECONDS * CHANNELS * SAMPLE_BYTES * rate
    chunk = sides[-1].get(rate, "restore", "chunk")
    print("\n%g kHz: the audio held %.1f MB (%d lanes x %g s x %d ch x %d bytes); the state a host holds %s MB"
          % (rate / 1000.0, held / MB, LANES, lane_seconds, CHANNELS, SAMPLE_BYTES, show(None if chunk is None else chunk / MB)))

    for case, prefix, label in ROWS:
        cells = []
        for side in sides:
            cells += [show(None if side.get(rate, case, prefix + n) is None else side.get(rate, case, prefix + n) / MB)
                      for n in ("anon", "resident", "peak")]
        if prefix:
            cells = [c if i % 3 != 2 else "" for i, c in enumerate(cells)]
        print("  %-44s" % label + "".join(" %9s" % c for c in cells))

    figures = [side.goals(rate, held, layers_held) for side in sides]
    for row, (label, goal) in enumerate(GOALS):
        digits = 1 if row == 0 else 2
        cells = "".join(" %29s" % show(f[row], digits) for f in figures)
        print("  %-44s%s   %s" % (label, cells, goal))


def main():
    work, lane_seconds, before_name = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    rates = [int(r) for r in sys.argv[4:]]
    names = ([before_name] if before_name else []) + ["this tree"]
    sides = ([Side(work, "before", rates)] if before_name else []) + [Side(work, "head", rates)]

    print("\nOne processor instance, each case in a process of its own; MB = 10^6 bytes")
    print("  %-44s" % "" + "".join(" %29s" % n for n in names))
    print("  %-44s" % "" + "".join(" %9s %9s %9s" % ("anon", "resident", "peak") for _ in names))
    for rate in rates:
        print_rate(sides, rate, lane_seconds)

    if any(side.engine_tests is not None for side in sides):
        print("\n  %-44s" % "TorvelEngineTests run time, s" + "".join(" %29s" % show(s.engine_tests) for s in sides))

    missing = [m for side in sides for m in side.missing(rates)]
    if missing:
        sys.exit("no figure for: " + ", ".join(missing))


if __name__ == "__main__":
    main()
