"""The TORVEL plug-in state, and the settings file in which the standalone app keeps it.

A state block is the int 'TRV1' followed by a zlib stream of: int version, double sample
rate, int sync length, int size of the parameter XML, that XML, then for each of the six
lanes int sample count, byte playing, int lane it is a clone of (-1: none) and its left
and right samples as float32, and last the int 'END!'. Every number is little-endian, as
juce::OutputStream writes it. The app keeps the block as it is in its bank file
(TORVEL.bank, beside TORVEL.settings); earlier versions kept it in the settings file as
the "filterState" value, in JUCE's own base-64 form. Every command that takes a FILE
reads either: a bank file or a loop bank (.torvel), or a settings file holding the state.

Command line:
  state FILE [PAYLOAD]       prints the state's fields as "key value" lines, one
                             "param ID VALUE" line per parameter and one "lane" line per
                             lane (with a CRC-32 of its audio), and writes the
                             decompressed payload to PAYLOAD
  write-bank FILE SECONDS LEFT.raw RIGHT.raw
                             replaces the state in FILE, in the form FILE has, by one with
                             all six lanes holding SECONDS of the given mono float32 audio,
                             playing, and the parameters of the state already there
  to-settings BANK SETTINGS  puts the state of BANK into SETTINGS as earlier versions kept
                             it there
"""

import array
import base64
import dataclasses
import re
import struct
import sys
import zlib
import xml.etree.ElementTree as ET

MAGIC = struct.pack ("<I", 0x54525631)        # 'TRV1'
END_MARKER = 0x454E4421                       # 'END!'
VERSION = 1
LANES = 6
COMPRESSION = 5                               # the level the plug-in writes with

class StateError (Exception):
    pass

#==============================================================================
@dataclasses.dataclass
class Lane:
    left: array.array = dataclasses.field (default_factory = lambda: array.array ("f"))
    right: array.array = dataclasses.field (default_factory = lambda: array.array ("f"))
    playing: bool = False
    clone_of: int = -1

    def audio_bytes (self):
        """Both channels as they are stored: left, then right."""
        return _to_little_endian (self.left) + _to_little_endian (self.right)

@dataclasses.dataclass
class State:
    sample_rate: float
    sync_length: int
    xml: str
    lanes: list
    version: int = VERSION
    end_marker: int = END_MARKER

    def is_complete (self):
        return self.end_marker == END_MARKER

    def parameters (self):
        """(id, value) of every parameter, in the order of the XML."""
        return [(p.get ("id"), p.get ("value")) for p in ET.fromstring (self.xml).iter ("PARAM")]

def _from_little_endian (data):
    values = array.array ("f")
    values.frombytes (data)
    if sys.byteorder != "little":
        values.byteswap()
    return values

def _to_little_endian (values):
    if sys.byteorder != "little":
        values = array.array ("f", values)
        values.byteswap()
    return values.tobytes()

class _Reader:
    def __init__ (self, data):
        self.data, self.at = data, 0

    def take (self, size):
        chunk = self.data[self.at : self.at + size]
        if len (chunk) != size:
            raise StateError ("the state payload is truncated")
        self.at += size
        return chunk

    def int32 (self):
        return struct.unpack ("<i", self.take (4))[0]

#==============================================================================
def decode_payload (payload):
    """The State in a decompressed payload."""
    r = _Reader (payload)
    version = r.int32()
    rate = struct.unpack ("<d", r.take (8))[0]
    sync = r.int32()
    xml = r.take (r.int32()).decode ("utf-8")
    lanes = []
    for _ in range (LANES):
        count, playing, cloneOf = r.int32(), r.take (1)[0], r.int32()
        left, right = r.take (4 * count), r.take (4 * count)
        lanes.append (Lane (_from_little_endian (left), _from_little_endian (right), playing != 0, cloneOf))
    return State (rate, sync, xml, lanes, version, r.int32())

def encode_payload (state):
    xml = state.xml.encode ("utf-8")
    parts = [struct.pack ("<idii", state.version, state.sample_rate, state.sync_length, len (xml)), xml]
    for lane in state.lanes:
        if len (lane.left) != len (lane.right):
            raise StateError ("a lane's channels differ in length")
        parts += [struct.pack ("<iBi", len (lane.left), 1 if lane.playing else 0, lane.clone_of), lane.audio_bytes()]
    parts.append (struct.pack ("<i", state.end_marker))
    return b"".join (parts)

def unpack_block (block):
    """The decompressed payload of a state block."""
    if block[:4] != MAGIC:
        raise StateError ("the state does not start with the TRV1 magic")
    try:
        return zlib.decompress (block[4:])
    except zlib.error as e:
        raise StateError ("the state's zlib stream is damaged: %s" % e)

def pack_block (payload, level = COMPRESSION):
    return MAGIC + zlib.compress (payload, level)

def decode (block):
    return decode_payload (unpack_block (block))

def encode (state, level = COMPRESSION):
    return pack_block (encode_payload (state), level)

#==============================================================================
# JUCE packs the bytes' bits least significant first into 6-bit digits, the first bit as
# the digit's lowest; standard base 64 packs them most significant first. Reversing the
# bits of every byte and of every digit maps one onto the other.
_JUCE_ALPHABET = b".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
_STANDARD_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

def _reverse_bits (value, width):
    return int (format (value, "0%db" % width)[::-1], 2)

_BYTE_REVERSAL = bytes (_reverse_bits (b, 8) for b in range (256))
_JUCE_DIGITS = bytes (_JUCE_ALPHABET[_reverse_bits (i, 6)] for i in range (64))
_TO_JUCE = bytes.maketrans (_STANDARD_ALPHABET, _JUCE_DIGITS)
_FROM_JUCE = bytes.maketrans (_JUCE_DIGITS, _STANDARD_ALPHABET)

def juce_base64_decode (text):
    size, digits = text.split (".", 1)
    digits = digits.encode().translate (_FROM_JUCE)
    digits += b"=" * (-len (digits) % 4)
    return base64.b64decode (digits)[: int (size)].translate (_BYTE_REVERSAL)

def juce_base64_encode (data):
    digits = base64.b64encode (data.translate (_BYTE_REVERSAL)).rstrip (b"=").translate (_TO_JUCE)
    return "%d.%s" % (len (data), digits.decode())

#==============================================================================
# The settings file is XML, but a full bank makes it tens of megabytes in one attribute,
# which an XML parser takes minutes over; the attribute needs no unescaping, as the
# base-64 digits hold no character that XML escapes.
_FILTER_STATE = re.compile (r'(<VALUE name="filterState" val=")([^"]*)(")')

def _read_text (path):
    with open (path, encoding = "utf-8") as f:
        return f.read()

def read_settings_block (path):
    """The state block saved in a settings file."""
    found = _FILTER_STATE.search (_read_text (path))
    if found is None or not found.group (2):
        raise StateError ("no filterState in " + path)
    return juce_base64_decode (found.group (2))

def write_settings_block (path, block):
    """Puts a state block into a settings file, in place of the one it holds if any."""
    settings = _read_text (path)
    value = juce_base64_encode (block)
    if _FILTER_STATE.search (settings) is not None:
        settings = _FILTER_STATE.sub (lambda m: m.group (1) + value + m.group (3), settings, count = 1)
    elif "</PROPERTIES>" in settings:
        settings = settings.replace ("</PROPERTIES>", '  <VALUE name="filterState" val="%s"/>\n</PROPERTIES>' % value, 1)
    else:
        raise StateError ("no settings in " + path)
    with open (path, "w", encoding = "utf-8") as f:
        f.write (settings)

def _is_block_file (path):
    with open (path, "rb") as f:
        return f.read (len (MAGIC)) == MAGIC

def read_block (path):
    """The state block of a bank file or of a settings file."""
    if _is_block_file (path):
        with open (path, "rb") as f:
            return f.read()
    return read_settings_block (path)

def write_block (path, block):
    """Replaces the state block of a bank file or of a settings file, in its own form."""
    if _is_block_file (path):
        with open (path, "wb") as f:
            f.write (block)
    else:
        write_settings_block (path, block)

#==============================================================================
def _peak (samples):
    return max (max (samples, default = 0.0), -min (samples, default = 0.0))

def command_state (path, payloadPath = None):
    block = read_block (path)
    payload = unpack_block (block)
    if payloadPath:
        with open (payloadPath, "wb") as f:
            f.write (payload)
    state = decode_payload (payload)
    print ("bytes %d" % len (block))
    print ("version %d" % state.version)
    print ("rate %.1f" % state.sample_rate)
    print ("sync %d" % state.sync_length)
    print ("end %s" % ("ok" if state.is_complete() else "bad"))
    for paramId, value in state.parameters():
        print ("param %s %s" % (paramId, value))
    for index, lane in enumerate (state.lanes):
        print ("lane %d samples %d playing %d cloneOf %d peakL %.4f peakR %.4f crc %08x"
               % (index + 1, len (lane.left), 1 if lane.playing else 0, lane.clone_of,
                  _peak (lane.left), _peak (lane.right), zlib.crc32 (lane.audio_bytes())))

def command_write_bank (path, seconds, leftPath, rightPath):
    old = decode (read_block (path))
    count = int (round (float (seconds) * old.sample_rate))
    with open (leftPath, "rb") as f:
        left = f.read (4 * count)
    with open (rightPath, "rb") as f:
        right = f.read (4 * count)
    if len (left) != 4 * count or len (right) != 4 * count:
        raise StateError ("the audio files hold fewer than %d samples" % count)

    lane = Lane (_from_little_endian (left), _from_little_endian (right), playing = True)
    block = encode (State (old.sample_rate, count, old.xml, [lane] * LANES))
    write_block (path, block)
    print ("bytes %d" % len (block))

def command_to_settings (bankPath, settingsPath):
    write_settings_block (settingsPath, read_block (bankPath))

COMMANDS = {"state": command_state, "write-bank": command_write_bank, "to-settings": command_to_settings}

def main (arguments):
    if not arguments or arguments[0] not in COMMANDS:
        sys.exit ("usage: torvel_state.py %s ARGUMENTS..." % "|".join (COMMANDS))
    try:
        COMMANDS[arguments[0]] (*arguments[1:])
    except StateError as e:
        sys.exit (str (e))

if __name__ == "__main__":
    main (sys.argv[1:])
