"""Analysis of the 32-bit WAV recordings jack_rec makes of the app's output.

Command line:
  bursts WAV CHANNEL   prints "burst START END PEAK whole|cut" for each stretch of sound
                       (samples, 1-based channel; cut: by either end of the recording)
                       and "quiet PEAK" for the largest sample more than 20 ms away from
                       them
  first-sound WAV      prints the first frame where any channel is audible
"""

import sys
import wave

AUDIBLE = 1.0e-3          # a sample above this counts as sound
JOIN_SECONDS = 0.02       # sound interrupted for less than this is one burst

def read_wav (path):
    """(channels, rate, interleaved samples in -1..1)."""
    with wave.open (path) as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        data = w.readframes (w.getnframes())
    if width != 4:
        sys.exit ("expected a 32-bit recording")
    scale = 1.0 / 2 ** 31
    values = memoryview (data).cast ("i")
    return channels, rate, [v * scale for v in values]

def peak (samples):
    return max (max (samples, default = 0.0), -min (samples, default = 0.0))

def command_bursts (path, channel):
    channels, rate, values = read_wav (path)
    samples = values[int (channel) - 1 :: channels]
    join = int (JOIN_SECONDS * rate)
    bursts = []
    for index, value in enumerate (samples):
        if abs (value) > AUDIBLE:
            if bursts and index - bursts[-1][1] <= join:
                bursts[-1][1] = index
                bursts[-1][2] = max (bursts[-1][2], abs (value))
            else:
                bursts.append ([index, index, abs (value)])
    # What is left once the bursts and their edges (where a sine starts or dies away
    # below the threshold) are taken out.
    quiet, previous = 0.0, 0
    for start, end, level in bursts:
        quiet = max (quiet, peak (samples[previous : max (previous, start - join)]))
        previous = end + 1 + join
    quiet = max (quiet, peak (samples[previous:]))
    print ("frames %d rate %d" % (len (samples), rate))
    for start, end, level in bursts:
        whole = start > join and end < len (samples) - 1 - join
        print ("burst %d %d %.4f %s" % (start, end, level, "whole" if whole else "cut"))
    print ("quiet %.6f" % quiet)

def command_first_sound (path):
    channels, rate, values = read_wav (path)
    for index, value in enumerate (values):
        if abs (value) > AUDIBLE:
            print ("first %d rate %d" % (index // channels, rate))
            return
    print ("first none rate %d" % rate)

COMMANDS = {"bursts": command_bursts, "first-sound": command_first_sound}

def main (arguments):
    if not arguments or arguments[0] not in COMMANDS:
        sys.exit ("usage: torvel_recording.py %s ARGUMENTS..." % "|".join (COMMANDS))
    COMMANDS[arguments[0]] (*arguments[1:])

if __name__ == "__main__":
    main (sys.argv[1:])
