#!/usr/bin/env python3
"""Puts the scale points of the LV2 bundle's choice parameters at their plain values.

JUCE 7.0.5 writes each scale point of a discrete parameter at its normalised value
(0, 0.2 ... 1) while the parameter's range, which the host sends and shows, is plain
(0 to 5): a host that offers the labels would pick the wrong choice. The points are in
order, so point i of n stands at minimum + i * (maximum - minimum) / (n - 1). Run after
JUCE's helper writes dsp.ttl; running it again changes nothing.

Usage: lv2_scale_points.py DSP_TTL
"""

import re
import sys


def plain(text):
    value = float(text)
    return str(int(value)) if value == int(value) else repr(value)


def patch_block(block):
    if "lv2:scalePoint" not in block:
        return block
    low = re.search(r"lv2:minimum\s+(\S+)", block)
    high = re.search(r"lv2:maximum\s+(\S+)", block)
    values = list(re.finditer(r"(rdf:value\s+)(\S+)(\s*;)", block))
    if low is None or high is None or len(values) < 2:
        return block
    lo, hi = float(low.group(1)), float(high.group(1))
    step = (hi - lo) / (len(values) - 1)
    out, at = [], 0
    for i, match in enumerate(values):
        out.append(block[at:match.start(2)])
        out.append(plain(repr(lo + i * step)))
        at = match.end(2)
    out.append(block[at:])
    return "".join(out)


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    patched = "\n\n".join(patch_block(block) for block in text.split("\n\n"))
    if patched != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(patched)


if __name__ == "__main__":
    main()
