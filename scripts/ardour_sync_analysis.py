#!/usr/bin/env python3
"""Measures how TORVEL followed Ardour's tempo, in the exports of scripts/ardour-loop.sh.

  grid WAV METER BPM CHANGE FROM TO
      A one-bar loop of noise: its first sample must come round on every host bar line
      from bar FROM to bar TO, within 2 samples, through a tempo change CHANGE ("140@6",
      or "-" for none). Prints one line per bar line.
  tone WAV LABEL [WANTED_DB]
      A 441 Hz tone through a loop: distortion and noise against the tone, the median over
      quarter-second windows once the loop plays (a window across the loop's seam, when the
      seam is not whole cycles, is one of many), at most WANTED_DB when given.
  relocated REFERENCE_WAV RELOCATED_WAV FROM_SAMPLE BAR
      The export of two bars from FROM_SAMPLE plays what the export from 0 plays there.
  transport STEPS_LOG
      The track's levels that ardour-loop.lua printed rolling and stopped, with Follow
      transport on (silence while stopped) and off (the loop plays on).

Exits non-zero when a check fails.
"""

import sys

import numpy as np

from ardour_loop_analysis import read_wav, SILENCE

RATE = 48000


def bar_length(meter, bpm):
    numerator, denominator = (int(x) for x in meter.split("/"))
    return numerator * 4 / denominator * 60 / bpm * RATE


def bar_line(b, meter, bpm, change):
    """The sample of the host's bar line b, through the tempo change."""
    first = bar_length(meter, bpm)
    if change == "-":
        return b * first
    later, at = change.split("@")
    at = float(at)
    return b * first if b <= at else at * first + (b - at) * bar_length(meter, float(later))


def best_lag(signal, template, around, reach):
    """Where template lines up best in signal near `around`, and the correlation there."""
    lo = max(0, around - reach)
    window = signal[lo:around + reach + len(template)]
    corr = np.correlate(window, template, "valid")
    energy = np.sqrt(np.convolve(window * window, np.ones(len(template)), "valid") * np.dot(template, template))
    c = corr / np.maximum(energy, 1e-30)
    k = int(np.argmax(c))
    return lo + k, c[k]


def grid(path, meter, bpm, change, first_bar, last_bar):
    out = read_wav(path)
    bpm = float(bpm)
    # The loop's first 1000 samples as they play at the first bar line, at the first tempo;
    # after a tempo change they play faster, so the template is resampled to that speed.
    # The loop closes on bar line FROM and plays from then on. Its first sample is faded in
    # from zero: the first sound is the sample after it.
    playing = np.nonzero(np.abs(out) > SILENCE)[0]
    if len(playing) == 0:
        sys.exit("grid: the loop never plays")
    start = int(playing[0]) - 1
    expected = bar_line(first_bar, meter, bpm, change)
    ok = abs(start - expected) <= 2
    failures = 0 if ok else 1
    print(f"bar line {first_bar:2d} at sample {expected:11.1f}: the loop starts at {start} ({start - expected:+.1f} samples) "
          f"{'ok' if ok else 'OFF THE GRID'}")
    # A stretch of the loop a little into its first pass (past its fade-in), looked for in
    # every later pass where the bar line puts it; after a tempo change the loop plays
    # faster, so the stretch is resampled to that speed, and matches less closely.
    into, size = 20000, 2000
    template = out[start + into:start + into + size]
    for b in range(first_bar + 1, last_bar + 1):
        expected = bar_line(b, meter, bpm, change)
        speed = bar_length(meter, bpm) / (bar_line(b + 1, meter, bpm, change) - bar_line(b, meter, bpm, change))
        shaped = np.interp(np.arange(0, size / speed) * speed, np.arange(size), template)
        at, c = best_lag(out, shaped, int(round(expected + into / speed)), 400)
        off = at - into / speed - expected
        ok = abs(off) <= 2 and c > 0.5
        failures += not ok
        print(f"bar line {b:2d} at sample {expected:11.1f}: the loop starts at {expected + off:.1f} ({off:+.1f} samples, "
              f"match {c:.4f}) {'ok' if ok else 'OFF THE GRID'}")
    if failures:
        sys.exit(f"grid: {failures} bar line(s) off the grid")


def tone(path, label, wanted=None):
    out = read_wav(path)
    playing = np.nonzero(np.abs(out) > SILENCE)[0]
    if len(playing) == 0:
        sys.exit(f"{label}: silent")
    w, n = 2 * np.pi * 441.0 / RATE, RATE // 4
    figures = []
    for a in range(int(playing[0]) + RATE // 10, len(out) - n, n):
        y = out[a:a + n]
        t = np.arange(n)
        # The best 441 Hz tone by least squares; the frequency is the input's, the loop
        # plays at speed 1 between the bar lines.
        basis = np.stack([np.sin(w * t), np.cos(w * t), np.ones(n)], axis=1)
        coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
        fit = basis @ coef
        figures.append(10 * np.log10(np.sum((y - fit) ** 2) / np.sum(fit ** 2)))
    figure = float(np.median(figures))
    print(f"{label}: distortion and noise {figure:.1f} dB against the tone "
          f"(median of {len(figures)} quarter seconds, worst {max(figures):.1f} dB)")
    if wanted is not None and figure > wanted:
        sys.exit(f"{label}: more than the {wanted} dB wanted")


def relocated(reference_path, relocated_path, from_sample, bar):
    reference, moved = read_wav(reference_path), read_wav(relocated_path)
    from_sample = int(from_sample)
    # A quarter second in: the lanes glide in after a jump, and settle on the host's position
    # (which the jump took from one report, in the host's ticks).
    probe = 12000
    template = moved[probe:probe + 12000]
    if np.max(np.abs(template)) <= SILENCE:
        sys.exit(f"relocation to bar {bar}: silent")
    at, c = best_lag(reference, template, from_sample + probe, 2000)
    off = at - (from_sample + probe)
    ok = abs(off) <= 2 and c > 0.8
    print(f"relocation to bar {bar}: plays what the session plays there when it rolls from 0 ({off:+d} samples, "
          f"correlation {c:.6f}) {'ok' if ok else 'WRONG PLACE'}")
    if not ok:
        sys.exit(1)


def transport(log):
    import re
    text = open(log).read()
    levels = {m.group(1): (float(m.group(2)), float(m.group(3)))
              for m in re.finditer(r"Follow transport (on|off): (\S+) dBFS rolling, (\S+) dBFS stopped", text)}
    checks = [("Follow transport on: the loop plays while the transport rolls and is silent while it is stopped",
               "on" in levels and levels["on"][0] > -40 and levels["on"][1] < -120),
              ("Follow transport off: the loop plays on while the transport is stopped",
               "off" in levels and levels["off"][0] > -40 and levels["off"][1] > -40)]
    for what, ok in checks:
        print(f"{what}: {'ok' if ok else 'NO'}")
    if not all(ok for _, ok in checks):
        sys.exit(1)


def main():
    what = sys.argv[1]
    if what == "grid":
        grid(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
    elif what == "tone":
        tone(sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else None)
    elif what == "transport":
        transport(sys.argv[2])
    elif what == "relocated":
        relocated(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit(f"unknown check {what}")


if __name__ == "__main__":
    main()
