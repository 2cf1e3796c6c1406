#!/usr/bin/env python3
"""Measures the loop in TORVEL's output as Ardour exported it (scripts/ardour-loop.sh).

The plug-in's input was noise that never repeats and its live guitar was off, so the
output is silent until the loop closes and from then on repeats with exactly the loop's
period. Prints where the loop started playing, its length in samples and bars, and for
the reloaded session whether the same loop plays again and where it starts there.

Usage: ardour_loop_analysis.py RECORD_WAV RELOAD_WAV SAMPLES_PER_BAR [whole]
Exits non-zero when no loop is found, when the reloaded session does not play it, or,
given "whole" (sync to the host's tempo), when the loop is not whole bars.
"""

import struct
import sys

import numpy as np

SILENCE = 1e-6          # below any sample of the loop: the plug-in's output is exact zero before
MIN_LOOP = 1200         # TORVEL's shortest phrase, 25 ms at 48 kHz
TEMPLATE = 24000        # 0.5 s of the output compared along the rest of it
MATCH = 0.99            # normalised correlation of a repeat (the loop), against ~0 elsewhere


def read_wav(path):
    """The first channel of a 32-bit float WAV, as Ardour's float export writes it."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    pos, channels, bits, fmt, samples = 12, 0, 0, 0, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if samples is None or bits != 32 or fmt not in (3, 0xFFFE):
        sys.exit(f"{path}: expected 32-bit float samples (format {fmt}, {bits} bits)")
    return np.frombuffer(samples, dtype="<f4").reshape(-1, channels)[:, 0].astype(np.float64)


def correlations(signal, start):
    """Normalised correlation of signal[start:start+TEMPLATE] with every later window."""
    template = signal[start:start + TEMPLATE]
    rest = signal[start:]
    n = 1 << int(np.ceil(np.log2(len(rest) + TEMPLATE)))
    raw = np.fft.irfft(np.fft.rfft(rest, n) * np.conj(np.fft.rfft(template, n)), n)[:len(rest) - TEMPLATE]
    energy = np.convolve(rest * rest, np.ones(TEMPLATE), "valid")[:len(raw)]
    return raw / np.sqrt(np.maximum(energy * np.dot(template, template), 1e-30))


def loop_period(signal, start):
    """The smallest lag at which the output repeats, refined to the best-matching sample."""
    c = correlations(signal, start)
    lags = np.nonzero(c[MIN_LOOP:] > MATCH)[0]
    if len(lags) == 0:
        return None, 0.0
    first = MIN_LOOP + lags[0]
    best = first + int(np.argmax(c[first:first + MIN_LOOP]))
    return best, c[best]


def main():
    record_path, reload_path, bar = sys.argv[1], sys.argv[2], int(sys.argv[3])
    expect_whole = sys.argv[4:] == ["whole"]
    record = read_wav(record_path)

    playing = np.nonzero(np.abs(record) > SILENCE)[0]
    if len(playing) == 0:
        sys.exit("no loop: the exported output is silent")
    start = int(playing[0])
    print(f"the loop starts playing at sample {start} (bar {start / bar:.3f})")

    # A template a little after the start, clear of the loop's seam.
    probe = start + MIN_LOOP
    period, match = loop_period(record, probe)
    if period is None:
        sys.exit("no loop: the output never repeats")
    print(f"measured loop length: {period} samples = {period / bar:.4f} bars "
          f"({period / (bar / 4):.3f} beats; correlation of the repeats {match:.6f})")
    bars = round(period / bar)
    if period == bars * bar:
        print(f"whole bars: yes, {bars} bar(s) of {bar} samples")
    else:
        print(f"whole bars: no ({bars} bar(s) would be {bars * bar} samples)")
        if expect_whole:
            sys.exit("synced to the host's tempo, the loop should be whole bars")

    # The reloaded session: the same loop must play again. One period of the first run's
    # loop is looked for in its output; where it lines up tells the loop's phase there.
    reload = read_wav(reload_path)
    if np.max(np.abs(reload)) <= SILENCE:
        sys.exit("after reload: silent, the loop did not come back")
    loop = record[probe:probe + period]
    both = np.concatenate([loop, loop])
    rp, rmatch = loop_period(reload, MIN_LOOP)
    window = reload[MIN_LOOP:MIN_LOOP + TEMPLATE]
    n = 1 << int(np.ceil(np.log2(len(both) + TEMPLATE)))
    raw = np.fft.irfft(np.fft.rfft(both, n) * np.conj(np.fft.rfft(window, n)), n)[:period]
    energy = np.convolve(both * both, np.ones(TEMPLATE), "valid")[:period]
    c = raw / np.sqrt(np.maximum(energy * np.dot(window, window), 1e-30))
    shift = int(np.argmax(c))
    # reload[MIN_LOOP] is the loop's sample (probe - start + shift) past its first one.
    first = (MIN_LOOP - (probe - start + shift)) % period
    print(f"after reload: the loop plays again, length {rp} samples = {rp / bar:.4f} bars; "
          f"same audio as before the save (correlation {c[shift]:.6f}); "
          f"its first sample comes round at sample {first} (bar {first / bar:.3f})")
    if rp != period or c[shift] < MATCH:
        sys.exit("after reload: a different loop plays")

    # Where the loop stands in the song: its first sample comes round on the same bars
    # before the save and after the reload (within a sample of the grid's rounding).
    before = start % period
    apart = min(abs(first - before), period - abs(first - before))
    print(f"the loop's first sample comes round at bar {before / bar:.3f} (mod {period / bar:.3f}) before the save, "
          f"at bar {first / bar:.3f} after the reload: {'same place' if apart <= 2 else 'MOVED'}")
    if expect_whole and apart > 2:
        sys.exit("after reload: the loop moved against the song")


if __name__ == "__main__":
    main()
