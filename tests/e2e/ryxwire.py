"""The ryx line framing as the tests speak it: CRC, COBS, one-byte channel and type."""


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def cobs_encode(data):
    """COBS with the closing zero byte."""
    out = bytearray()
    for i, piece in enumerate(data.split(b"\x00")):
        last = i == data.count(b"\x00")
        while len(piece) > 254:
            out += b"\xff" + piece[:254]
            piece = piece[254:]
        out += bytes([len(piece) + 1]) + piece
        if not last and len(piece) == 254:
            out += b"\x01"
    return bytes(out) + b"\x00"


def cobs_decode(block):
    """One block, without its closing zero byte; ValueError when it is not COBS."""
    out, i = bytearray(), 0
    while i < len(block):
        n = block[i]
        if n == 0 or i + n > len(block):
            raise ValueError("bad cobs")
        out += block[i + 1:i + n]
        i += n
        if n != 0xFF and i < len(block):
            out.append(0)
    return bytes(out)


def frame(ch, typ, payload):
    """A whole frame on the wire."""
    body = bytes([ch, typ]) + payload
    crc = crc16(body)
    return cobs_encode(body + bytes([crc & 0xFF, crc >> 8]))


def unframe(raw):
    """(ch, typ, payload) of a decoded one-byte-channel, one-byte-type frame, or None."""
    if len(raw) < 4 or raw[0] >= 0x80 or raw[1] >= 0x80:
        return None
    crc = crc16(raw[:-2])
    if raw[-2] != crc & 0xFF or raw[-1] != crc >> 8:
        return None
    return raw[0], raw[1], raw[2:-2]
