#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Parameter sets are the bytes libx264/libx265/libaom wrote through ffmpeg 5.1 for small test
pictures; the ADTS header is the one ffmpeg's AAC encoder wrote for 44.1 kHz stereo LC; the
rest is built here field by field after RFC 3550/6184/7798/3640 and the FLV format.
Sessions are [track selector] then chunks of [2-byte length][mode byte, bytes]."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
SPS = bytes.fromhex('6764000dacd94141fb011000000300100000030320f1429960')
PPS = bytes.fromhex('68ebe3cb22c0')
VPS5 = bytes.fromhex('40010c01ffff01600000030090000003000003003c959809')
SPS5 = bytes.fromhex('42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003003210')
PPS5 = bytes.fromhex('4401c172b46240')
AV1SEQ = bytes.fromhex('0a0a00000002afff9b5f2008')
IDR = bytes([0x65]) + bytes(range(1, 200))


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def session(sel, chunks):
    return bytes([sel]) + b''.join(struct.pack('>H', len(c)) + c for c in chunks)


def rtp(pt, seq, ts, payload, marker=True, ext=None, pad=0):
    b0 = 0x80 | (0x20 if pad else 0) | (0x10 if ext else 0)
    h = bytes([b0, (0x80 if marker else 0) | pt]) + struct.pack('>HII', seq, ts, 1) + (ext or b'')
    return h + payload + (bytes(pad - 1) + bytes([pad]) if pad else b'')


def adts(n, fill=0x21):
    length = n + 7
    return bytes([0xff, 0xf1, 0x50, 0x80 | (length >> 11), (length >> 3) & 0xff, ((length & 7) << 5) | 0x1f, 0xfc]) + bytes([fill]) * n


def main():
    # RTP sessions: mode 0 = reorder window, 0x80 = in order.
    stap = bytes([0x18]) + struct.pack('>H', len(SPS)) + SPS + struct.pack('>H', len(PPS)) + PPS
    write('fuzz_rtp', 'h264', session(0, [
        b'\x80' + rtp(96, 1, 3000, stap, False),
        b'\x00' + rtp(96, 2, 3000, bytes([0x7c, 0x85]) + bytes(range(1, 100)), False),
        b'\x00' + rtp(96, 3, 3000, bytes([0x7c, 0x45]) + bytes(range(1, 50))),
        b'\x00' + rtp(96, 5, 6000, bytes([0x41, 9, 9, 9])),
        b'\x00' + rtp(96, 4, 6000, bytes([0x41, 8, 8]), False)]))
    ap = bytes([0x60, 0x01])
    for n in (VPS5, SPS5, PPS5):
        ap += struct.pack('>H', len(n)) + n
    write('fuzz_rtp', 'h265', session(1, [
        b'\x00' + rtp(96, 10, 3000, ap, False),
        b'\x00' + rtp(96, 11, 3000, bytes([0x62, 0x01, 0x93]) + bytes(range(1, 100)), False),
        b'\x00' + rtp(96, 12, 3000, bytes([0x62, 0x01, 0x53]) + bytes(range(1, 20)))]))
    write('fuzz_rtp', 'av1', session(2, [
        b'\x00' + rtp(96, 7, 3000, bytes([0x18, len(AV1SEQ) - 1]) + bytes([0x08]) + AV1SEQ[2:] + bytes([5, 0x30, 1, 2, 3, 4]))]))
    write('fuzz_rtp', 'aac', session(3, [
        b'\x00' + rtp(97, 8, 1024, bytes([0, 32, 0, 40, 0, 48]) + bytes(11)),
        b'\x80' + rtp(97, 9, 2048, bytes([0, 16, 0x3e, 0x80]) + bytes(1200), False),
        b'\x80' + rtp(97, 10, 2048, bytes([0, 16, 0x3e, 0x80]) + bytes(800))]))
    write('fuzz_rtp', 'pcma', session(4, [
        b'\x00' + rtp(8, 9, 160, bytes(160), ext=bytes([0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0]), pad=4)]))
    write('fuzz_rtp', 'opus', session(5, [b'\x80' + rtp(111, 10, 960, bytes([0xfc, 1, 2, 3]))]))

    for name, sps in (('h264', SPS), ('h264_1080', bytes.fromhex('6742c028d900780227e5c044000003000400000300c83c60c920')),
                      ('h264_interlaced', bytes.fromhex('6764001eacd940b424d8088000000300800000190f8a14cb')),
                      ('h265', SPS5), ('h265_1088', bytes.fromhex(
                          '420101016000000300900000030000030078a003c0801107cb965664e4caf0168080000003008000000c84')),
                      ('av1_seq', AV1SEQ[2:])):
        write('fuzz_sps', name, sps)

    avc = bytes([1, 0x64, 0, 0x0d, 0xff, 0xe1]) + struct.pack('>H', len(SPS)) + SPS + bytes([1]) + struct.pack('>H', len(PPS)) + PPS
    rec = bytes([1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 60, 0xf0, 0, 0xfc, 0xfd, 0xf8, 0xf8, 0, 0, 0x0f, 3])
    for t, n in ((32, VPS5), (33, SPS5), (34, PPS5)):
        rec += bytes([t, 0, 1]) + struct.pack('>H', len(n)) + n
    av1c = bytes([0x81, 0x00, 0x0c, 0x00]) + AV1SEQ
    write('fuzz_decoder_config', 'avc', bytes([0, 0x17, 0, 0, 0, 0]) + avc)
    write('fuzz_decoder_config', 'hevc', bytes([1, 0x90]) + b'hvc1' + rec)
    write('fuzz_decoder_config', 'av1', bytes([2, 0x90]) + b'av01' + av1c)
    write('fuzz_decoder_config', 'aac', bytes([3]) + bytes.fromhex('af001210'))

    write('fuzz_adts', 'two_frames', struct.pack('>H', 600) + adts(338) + adts(200, 0x42))
    write('fuzz_adts', 'crc_header', struct.pack('>H', 40) + bytes([0xff, 0xf0, 0x50, 0x80, 0x05, 0x1f, 0xfc]) + bytes(33))

    # FLV sessions: mode = split point of the body; 0x80 on video = Annex B access unit.
    key = bytes([0x17, 1, 0, 0, 40]) + struct.pack('>I', len(IDR)) + IDR
    write('fuzz_flv_body', 'h264', session(0, [bytes([3, 0x17, 0, 0, 0, 0]) + avc, bytes([9]) + key,
                                               bytes([1, 0x27, 1, 0, 0, 0, 0, 0, 0, 3, 0x41, 1, 2])]))
    write('fuzz_flv_body', 'h264_annexb', session(0, [
        b'\x80' + b'\0\0\0\1' + SPS + b'\0\0\0\1' + PPS + b'\0\0\1' + IDR, b'\x80' + b'\0\0\0\1\x41\x9a\x02']))
    write('fuzz_flv_body', 'h265', session(1, [
        bytes([2, 0x90]) + b'hvc1' + rec, bytes([0, 0x91]) + b'hvc1' + bytes([0, 0, 0]) + struct.pack('>I', 5) + bytes([0x26, 1, 2, 3, 4]),
        b'\x80' + b'\0\0\0\1' + VPS5 + b'\0\0\0\1' + SPS5 + b'\0\0\0\1' + PPS5 + b'\0\0\1' + bytes([0x26, 1, 5, 6])]))
    write('fuzz_flv_body', 'av1', session(2, [bytes([0, 0x90]) + b'av01' + av1c,
                                              bytes([0, 0x91]) + b'av01' + bytes([0x12, 0]) + AV1SEQ + bytes([0x32, 3, 1, 2, 3])]))
    write('fuzz_flv_body', 'aac', session(3, [bytes([1]) + bytes.fromhex('af001210'), bytes([0, 0xaf, 1]) + bytes(100)]))
    write('fuzz_flv_body', 'pcma', session(4, [bytes([0, 0x72]) + bytes(160)]))

    # RTMP: AMF values (byte 0: 0 AMF0, 1 AMF3) and chunk streams (byte 0: read piece size - 1).
    write('rtmp_amf_fuzz', 'connect', b'\x00' + amf0_connect())
    write('rtmp_amf_fuzz', 'metadata', b'\x00' + amf0_str('onMetaData') + b'\x08' + struct.pack('>I', 2) +
          amf0_key('width') + amf0_num(320) + amf0_key('stereo') + b'\x01\x01' + b'\x00\x00\x09')
    write('rtmp_amf_fuzz', 'amf3_object', b'\x01' + bytes([0x0A, 0x1B, 0x01, 0x0B]) + b'level' + bytes([0x06, 0x0D]) +
          b'status' + bytes([0x09]) + b'code' + bytes([0x06, 0x05]) + b'ok' + bytes([0x03]) + b'n' +
          bytes([0x04, 0x82, 0x2C, 0x01, 0x0A, 0x00, 0x09, 0x05, 0x01, 0x04, 0x07, 0x06, 0x03]) + b'z')
    cmd = amf0_connect()
    stream = chunk(3, 20, 0, 0, cmd, 128)
    stream += chunk(2, 1, 0, 0, struct.pack('>I', 4096), 128)
    stream += chunk(6, 9, 40, 1, bytes([0x17, 0, 0, 0, 0]) + bytes(300), 4096)
    stream += bytes([0x46, 0, 0, 40, 0, 0, 3, 9, 0x27, 1, 0]) + bytes([0x86, 0, 0, 40]) + bytes([0x27, 1, 0])
    stream += bytes([0xC6, 0x27, 1, 0]) + chunk(4, 8, 0xFFFFFF + 10, 1, bytes([0xAF, 1]) + bytes(20), 4096)
    write('rtmp_chunk_fuzz', 'session', bytes([63]) + stream)
    write('rtmp_chunk_fuzz', 'amf3_command', bytes([255]) + chunk(3, 17, 0, 0, b'\x00' + amf0_str('createStream') + amf0_num(2) + b'\x05', 128))

    # RTP dumps: records of [4-byte length][2-byte pause in ms][RTP packet], no session framing.
    def dump(packets):
        return b''.join(struct.pack('>IH', len(p), d) + p for d, p in packets)
    h264_pcma = dump([
        (0, rtp(96, 1, 3000, stap, False)),
        (0, rtp(96, 2, 3000, bytes([0x7c, 0x85]) + IDR[1:100], False)),
        (1, rtp(96, 3, 3000, bytes([0x7c, 0x45]) + IDR[100:])),
        (20, rtp(8, 7, 160, bytes(160))),
        (20, rtp(96, 4, 6600, bytes([0x41, 9, 9, 9]))),
        (0, rtp(33, 1, 0, bytes(10)))])
    write('rtp_dump_fuzz', 'h264_pcma', h264_pcma)
    write('rtp_dump_fuzz', 'h264_pcma_cut', h264_pcma[:-5])
    write('rtp_dump_fuzz', 'h265_opus', dump([
        (0, rtp(98, 10, 3000, ap, False)),
        (0, rtp(98, 11, 3000, bytes([0x62, 0x01, 0x93]) + bytes(range(1, 100)))),
        (40, rtp(111, 10, 960, bytes([0xfc, 1, 2, 3])))]))
    write('rtp_dump_fuzz', 'too_long', struct.pack('>IH', 0x10000, 0) + bytes(20))

def amf0_str(s):
    return b'\x02' + struct.pack('>H', len(s)) + s.encode()


def amf0_num(n):
    return b'\x00' + struct.pack('>d', n)


def amf0_key(k):
    return struct.pack('>H', len(k)) + k.encode()


def amf0_connect():
    obj = b'\x03' + amf0_key('app') + amf0_str('live') + amf0_key('tcUrl') + amf0_str('rtmp://127.0.0.1/live') + \
        amf0_key('objectEncoding') + amf0_num(0) + b'\x00\x00\x09'
    return amf0_str('connect') + amf0_num(1) + obj


def chunk(csid, mtype, ts, sid, body, size):
    ext = ts >= 0xFFFFFF
    head = bytes([csid]) + (min(ts, 0xFFFFFF)).to_bytes(3, 'big') + len(body).to_bytes(3, 'big') + bytes([mtype]) + \
        struct.pack('<I', sid) + (struct.pack('>I', ts) if ext else b'')
    out = head + body[:size]
    for i in range(size, len(body), size):
        out += bytes([0xC0 | csid]) + (struct.pack('>I', ts) if ext else b'') + body[i:i + size]
    return out


if __name__ == '__main__':
    main()
