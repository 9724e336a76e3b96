#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/NAME/.

Small valid inputs only: the fuzzers find the broken ones. Run with Debian's
python3; JPEG seeds need ImageMagick's `convert`, encrypted packs need 7z
(their random salts make them differ from run to run).
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- images


def png(width, height, color_type, bit_depth, rows, extra=b"", interlace=0):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, interlace)
    raw = b"".join(b"\x00" + r for r in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def gif(width, height, pixels, interlace=False, transparent=None):
    # Two-colour palette, minimum code size 2; codes written uncompressed
    # (a clear code every few pixels keeps the code width at 3 bits).
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    if transparent is not None:
        out += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0x40 if interlace else 0)
    codes, bits = [], 0
    for i, p in enumerate(pixels):
        if i % 2 == 0:
            codes.append(4)  # clear
        codes.append(p)
    codes.append(5)  # end
    acc = n = 0
    data = bytearray()
    for c in codes:
        acc |= c << n
        n += 3
        while n >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            n -= 8
    if n:
        data.append(acc)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return out + b"\x02" + blocks + b"\x00\x3b"


def images():
    put("decode_image_fuzz", "rgb.png", png(3, 2, 2, 8, [bytes(range(9)), bytes(range(9, 18))]))
    put("decode_image_fuzz", "rgba16.png", png(2, 2, 6, 16, [bytes(range(16)), bytes(range(16, 32))]))
    put("decode_image_fuzz", "grey1_interlaced.png", png(9, 9, 0, 1, [b"\xaa\x80"] * 9, interlace=1))
    plte = struct.pack(">I", 6) + b"PLTE" + b"\x00\x00\x00\xff\x00\x00"
    plte += struct.pack(">I", zlib.crc32(b"PLTE\x00\x00\x00\xff\x00\x00"))
    trns = struct.pack(">I", 1) + b"tRNS\x80" + struct.pack(">I", zlib.crc32(b"tRNS\x80"))
    put("decode_image_fuzz", "palette_trns.png", png(4, 1, 3, 2, [b"\x1b"], plte + trns))
    put("decode_image_fuzz", "two.gif", gif(2, 2, [0, 1, 1, 0]))
    put("decode_image_fuzz", "interlaced_transparent.gif", gif(3, 5, [i % 2 for i in range(15)], True, 1))
    if shutil.which("convert"):
        for name, args in [("gray.jpg", ["-size", "8x8", "gradient:", "-colorspace", "Gray"]),
                           ("rgb.jpg", ["-size", "16x8", "pattern:checkerboard", "-fill", "red", "-draw", "point 3,3"]),
                           ("progressive.jpg", ["-size", "16x16", "gradient:red-blue", "-interlace", "JPEG"]),
                           ("cmyk.jpg", ["-size", "8x8", "gradient:", "-colorspace", "CMYK"])]:
            out = subprocess.run(["convert", *args, "-quality", "50", "jpeg:-"], check=True, capture_output=True).stdout
            put("decode_image_fuzz", name, out)


# ---- multipart bodies: Content-Type line, LF, a knob byte, the body


def form(boundary, parts):
    body = b""
    for headers, content in parts:
        body += b"--" + boundary + b"\r\n" + headers + b"\r\n\r\n" + content + b"\r\n"
    return body + b"--" + boundary + b"--\r\n"


def multipart():
    b = b"XyZ"
    ct = b"multipart/form-data; boundary=XyZ\n"
    image = b'Content-Disposition: form-data; name="image"; filename="C:\\scans\\page.png"\r\nContent-Type: image/png'
    opts = b'Content-Disposition: form-data; name="options"'
    put("multipart_fuzz", "file_and_field", ct + b"\x00" + form(b, [(image, b"\x89PNG data"), (opts, b'{"returnBoxes":true}')]))
    put("multipart_fuzz", "spooled", ct + b"\x13" + form(b, [(image, b"A" * 300), (image, b"B" * 40)]))
    put("multipart_fuzz", "small_reads", ct + b"\x80" + form(b, [(b'Content-Disposition: form-data; name="file"; filename*=UTF-8\'\'%E2%82%AC.gif', b"GIF89a")]))
    put("multipart_fuzz", "quoted_boundary",
        b'Multipart/Form-Data; boundary="a b;c"; charset=utf-8\n\x05' + b"preamble\r\n" + form(b"a b;c", [(opts, b"")]))
    put("multipart_fuzz", "empty_form", ct + b"\x00--XyZ--\r\n")


# ---- options JSON


def options():
    seeds = {
        "all": '{"modelSize":"server","useDocOrientationClassify":true,"useDocUnwarping":false,'
               '"useTextlineOrientation":null,"returnBoxes":true,"textDetLimitType":"max",'
               '"textDetLimitSideLen":960,"textDetThresh":0.3,"textDetBoxThresh":0.6,'
               '"textDetUnclipRatio":1.5e0,"textRecScoreThresh":-1,"parseLanguage":"en",'
               '"markdownIgnoreLabels":["a","b"]}',
        "case_and_unknown": '{"ReturnBOXES":false,"extra":{"x":[1,2,{"y":null}]},"returnBoxes":true}',
        "escapes": '{"parseLanguage":"\\u4e2d\\ud83d\\ude00\\n\\"x\\"","modelSize":"\\ud800"}',
        "blank": " \t\r\n",
        "null": "null",
        "wrong_type": '{"textDetLimitSideLen":1.5}',
    }
    for name, text in seeds.items():
        put("options_fuzz", name, text)


# ---- model packs, password "pw"


def packs():
    entries = {"det_mobile.onnx": b"\x08\x07det", "rec_mobile.onnx": b"\x08\x07rec",
               "dict.txt": "a\nb\r\n\xe4\xb8\xad \n\n".encode("latin-1"), "dict_latin.txt": b"x\ny\n",
               "textline_ori.onnx": b"cls"}
    for name, method in [("stored.zip", zipfile.ZIP_STORED), ("deflated.zip", zipfile.ZIP_DEFLATED)]:
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for entry, data in entries.items():
                z.writestr(zipfile.ZipInfo(entry, date_time=(2024, 1, 1, 0, 0, 0)), data, method)
        put("model_pack_fuzz", name, buf.getvalue())
    if shutil.which("7z"):
        small = dict(list(entries.items())[2:4])
        # Entries long enough that 7-Zip deflates them under AES (AE-2, no CRC).
        long = {"dict.txt": b"".join(b"token%d\n" % i for i in range(200)), "dict_latin.txt": b"x\ny\n" * 100}
        for name, em, files in [("zipcrypto.zip", "ZipCrypto", small), ("aes256.zip", "AES256", small),
                                ("aes256_deflated.zip", "AES256", long)]:
            with tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, "src")
                os.mkdir(src)
                for entry, data in files.items():
                    with open(os.path.join(src, entry), "wb") as f:
                        f.write(data)
                subprocess.run(["7z", "a", "-tzip", "-bd", "-ppw", "-mem=" + em, "-mtm=off", "../p.zip", "."],
                               cwd=src, check=True, capture_output=True)
                with open(os.path.join(tmp, "p.zip"), "rb") as f:
                    put("model_pack_fuzz", name, f.read())


# ---- HTTP requests


def http():
    seeds = {
        "post_ocr": b"POST /ocr?options=%7B%7D&x=1 HTTP/1.1\r\nHost: a\r\nContent-Type: image/png\r\n"
                    b"Content-Length: 4\r\nX-OCR-Options: {}\r\n\r\nPNG!",
        "chunked": b"POST /debug/ocr HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                   b"Expect: 100-continue\r\n\r\n4;ext=1\r\nabcd\r\n0\r\nTrailer: x\r\n\r\n",
        "get_unclean": b"GET //a/./b/../%7E/ HTTP/1.0\r\n\r\n",
        "absolute": b"HEAD http://host:8091/x?y HTTP/1.1\r\nHost: host\r\nConnection: close\r\n\r\n",
        "pipelined": b"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
        "version": b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
    }
    for name, data in seeds.items():
        put("http_request_fuzz", name, data)


def router():
    seeds = {
        "root": "GET /", "ocr": "POST /ocr?options=%7B%7D", "head": "HEAD /debug/ocr?x=1",
        "unclean": "GET //a/../debug/./ocr/", "wrong_method": "DELETE /ocr", "escaped": "GET /%7E/d%C3%A9bug",
        "absolute": "POST http://host:8091/debug/boxes", "subtree": "PUT /x/y/z",
    }
    for name, text in seeds.items():
        put("router_fuzz", name, text)


# ---- raw seeds of the numeric targets: they read their inputs with
# libFuzzer's FuzzedDataProvider, so plain bytes of a few patterns do.


def numeric():
    for target in ("ctc_fuzz", "det_postprocess_fuzz"):
        put(target, "zeros", bytes(512))
        put(target, "ramp", bytes(range(256)) * 2)
        put(target, "ones", b"\xff" * 512)
        put(target, "mixed", bytes((i * 37 + 11) & 0xFF for i in range(2048)))


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    images()
    multipart()
    options()
    packs()
    http()
    router()
    numeric()


if __name__ == "__main__":
    sys.exit(main())
