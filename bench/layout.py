#!/usr/bin/python3
"""Reading accuracy of glyphd on rendered pages whose lines lie close together.

Renders paragraphs at line spacings from 1.0 to 2.0 times the text height
(three Latin and two Chinese fonts, several sizes), turned paragraphs, lines
whose words are split by wide gaps, two-column option tables, a heading as
tall as three lines beside an indented paragraph, and pages made to look
photographed (grey paper, uneven light, noise, blur, a slight turn, JPEG).
Each page is read through "POST /ocr" of every glyphd binary given, and the
script reports per group of pages the character error rate (edit distance
over the length of the true text, lines joined by line feeds) and the
number of lines read exactly. Markdown on stdout.

    /usr/bin/python3 bench/layout.py [--binary build/bin/glyphd ...] [--only GROUP]

Several binaries (for example one built before a change and one after) are
read side by side, one after the other, on the same pages.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTO = "/usr/share/fonts/opentype/noto/"

LATIN = [
    "Every line of this page is read on its own",
    "quickly typed, joyful glyphs keep their shape",
    "Pack my box with five dozen liquor jugs",
    "The jury judged sixty happy puppies",
    "Sphinx of black quartz, judge my vow",
    "Bright vixens jump; dozy fowl quack",
]
CHINESE = [
    "今天天气很好我们一起去公园散步",
    "文字识别服务可以读取图片中的中文",
    "请在下方签名并注明日期以确认收货",
    "人工智能正在改变我们的生活方式",
    "晚上回家吃饭以后再看一会儿书",
]
TABLE = [
    ("-c, --check", "checks the syntax only"),
    ("-o, --output=FILE", "output file"),
    ("-q, --quiet", "prints nothing but errors"),
    ("-v, --verbose", "prints every step"),
    ("-h, --help", "shows this help and exits"),
]
SPACINGS = [1.0, 1.15, 1.3, 1.6, 2.0]


def text_height(font, size, sample):
    """Ink height of a sample holding ascenders and descenders."""
    out = subprocess.run(["convert", "-background", "white", "-fill", "black", "-font", font,
                          "-pointsize", str(size), "label:" + sample, "-trim", "-format", "%h",
                          "info:"], capture_output=True, text=True, check=True).stdout
    return int(out)


def word_width(word, size, font="DejaVu-Sans"):
    out = subprocess.run(["convert", "-font", font, "-pointsize", str(size), "label:" + word,
                          "-trim", "-format", "%w", "info:"], capture_output=True, text=True,
                         check=True).stdout
    return int(out)


class Pages:
    def __init__(self, folder):
        self.folder = folder
        self.pages = []  # (group, name, path, true lines)

    def render(self, group, name, args, truth, ext="png"):
        path = os.path.join(self.folder, f"{name}.{ext}")
        subprocess.run(["convert"] + args + [path], check=True)
        self.pages.append((group, name, path, truth))

    def paragraph(self, group, name, font, size, lines, step, width, after=(), canvas="xc:white",
                  fill="black", ext="png"):
        top = size + 16
        height = top + int(step * (len(lines) - 1)) + size // 2 + 16
        args = ["-size", f"{width}x{height}", canvas, "-font", font, "-pointsize", str(size),
                "-fill", fill]
        for i, text in enumerate(lines):
            args += ["-annotate", f"+20+{top + round(step * i)}", text]
        self.render(group, name, args + list(after), lines, ext)


def rows(lines, offset, count):
    return [lines[(offset + i) % len(lines)] for i in range(count)]


def build_pages(folder):
    p = Pages(folder)
    latin_fonts = [("sans", "DejaVu-Sans"), ("serif", "DejaVu-Serif"), ("mono", "DejaVu-Sans-Mono")]
    cjk_fonts = [("sans", NOTO + "NotoSansCJK-Regular.ttc"), ("serif", NOTO + "NotoSerifCJK-Regular.ttc")]
    for label, font in latin_fonts:
        for size in (14, 20, 28, 40):
            h = text_height(font, size, "Hhgjpy")
            width = int(size * 0.72 * 46) + 40
            for k, f in enumerate(SPACINGS):
                p.paragraph(f"latin {f}", f"latin_{label}_{size}_{f}", font, size,
                            rows(LATIN, k + size, 5), f * h, width)
    for label, font in cjk_fonts:
        for size in (16, 24, 36):
            h = text_height(font, size, "国Hgj")
            for k, f in enumerate(SPACINGS):
                p.paragraph(f"chinese {f}", f"chinese_{label}_{size}_{f}", font, size,
                            rows(CHINESE, k + size, 5), f * h, size * 16 + 40)
    # Slanted paragraphs: the whole page turned by a few degrees.
    for degrees in (-4, -2, 2, 4):
        for f in (1.15, 1.5):
            h = text_height("DejaVu-Sans", 24, "Hhgjpy")
            p.paragraph(f"turned {abs(degrees)}deg", f"slanted_latin_{degrees}_{f}", "DejaVu-Sans", 24,
                        rows(LATIN, degrees + 4, 4), f * h, 640,
                        ["-background", "white", "-rotate", str(degrees)])
        h = text_height(cjk_fonts[0][1], 24, "国Hgj")
        p.paragraph(f"turned {abs(degrees)}deg", f"slanted_chinese_{degrees}", cjk_fonts[0][1], 24,
                    rows(CHINESE, degrees + 4, 4), 1.3 * h, 440,
                    ["-background", "white", "-rotate", str(degrees)])
    # One line's words split by wide gaps (1 to 4 text heights), three lines
    # at 1.3 times the text height, level or turned by 3 or 6 degrees; and
    # lines mixing two sizes, the second word smaller.
    words = [["Total", "amount", "due"], ["Paid", "by", "card"], ["Change", "given", "none"]]
    for size in (16, 28):
        h = text_height("DejaVu-Sans", size, "Hhgjpy")
        for gap in (1, 2, 3, 4):
            for degrees in (0, 3, 6):
                if degrees and gap % 2:
                    continue
                args = ["-size", f"{size * 12 + 6 * gap * h + 60}x{int(3.3 * 1.3 * h) + 2 * size + 20}",
                        "xc:white", "-font", "DejaVu-Sans", "-fill", "black"]
                for i, line in enumerate(words):
                    x = 20
                    for k, word in enumerate(line):
                        small = size if k != 1 or gap > 2 else size * 2 // 3
                        args += ["-pointsize", str(small),
                                 "-annotate", f"+{x}+{size + 16 + round(1.3 * h * i)}", word]
                        x += word_width(word, small) + gap * h
                if degrees:
                    args += ["-background", "white", "-rotate", str(degrees)]
                p.render(f"gaps {degrees}deg", f"gaps_{size}_{gap}_{degrees}", args,
                         [" ".join(l) for l in words])
    # Two-column option tables, as a manual prints them.
    for font in ("DejaVu-Sans", "DejaVu-Serif", "DejaVu-Sans-Mono"):
        for size in (16, 20, 25):
            h = text_height(font, size, "Hhgjpy")
            for f in (1.1, 1.3):
                args = ["-size", f"{size * 32}x{int(h * f * 5) + 2 * size + 20}", "xc:white", "-font",
                        font, "-pointsize", str(size), "-fill", "black"]
                for i, (opt, what) in enumerate(TABLE):
                    y = size + 16 + round(f * h * i)
                    args += ["-annotate", f"+20+{y}", opt, "-annotate", f"+{size * 13}+{y}", what]
                name = f"table_{font.split('-', 1)[1].lower()}_{size}_{f}"
                p.render("table", name, args, [f"{o} {w}" for o, w in TABLE])
    # A heading as tall as three lines beside a paragraph of four whose first
    # line is indented, on the paragraph's right or on its left, further from
    # it than twice its height (nearer, its box joins the lines'). The
    # heading shares a line with each of the three, which makes them one row.
    for font in ("DejaVu-Sans", "DejaVu-Serif"):
        for size in (16, 20, 28):
            h = text_height(font, size, "Hhgjpy")
            step = round(1.3 * h)
            lines = rows(LATIN, size, 4)
            head_size = round((2 * step + 0.8 * h) / 0.73)  # capitals about 0.73 of the size
            text_width = max(word_width(l, size, font) for l in lines) + 2 * size
            head_width = word_width("NOTES", head_size, font)
            gap = 4 * (2 * step + h)
            for side in ("right", "left"):
                text_x, head_x = (20, text_width + gap) if side == "right" else (head_width + gap, 20)
                top = size + 16
                args = ["-size", f"{text_width + head_width + gap + 20}x{top + 3 * step + size}",
                        "xc:white", "-font", font, "-fill", "black", "-pointsize", str(size)]
                for i, line in enumerate(lines):
                    indent = 2 * size if i == 0 else 0
                    args += ["-annotate", f"+{text_x + indent}+{top + step * i}", line]
                args += ["-pointsize", str(head_size),
                         "-annotate", f"+{head_x}+{top + 2 * step}", "NOTES"]
                # Read with the row it shares: after the third line, or first.
                truth = lines[:3] + ["NOTES"] + lines[3:] if side == "right" else ["NOTES"] + lines
                p.render(f"heading {side}", f"heading_{side}_{font.split('-', 1)[1].lower()}_{size}",
                         args, truth)
    # Photographed-looking pages: grey paper lit from one side, grey ink,
    # noise (the same on every run), blur, a turn by one degree, saved as
    # JPEG.
    photo = ["-seed", "1", "-attenuate", "0.3", "+noise", "Gaussian", "-blur", "0x0.5",
             "-background", "#8a8884", "-rotate", "1", "-quality", "80"]
    for size in (16, 20, 24):
        for f in (1.3, 1.5):
            h = text_height("DejaVu-Serif", size, "Hhgjpy")
            width = int(size * 0.72 * 44) + 40
            p.paragraph("photo", f"photo_latin_{size}_{f}", "DejaVu-Serif", size,
                        rows(LATIN, size, 6), f * h, width, photo, "gradient:#dcdad4-#8a8884",
                        "#383838", "jpg")
        h = text_height(cjk_fonts[1][1], size, "国Hgj")
        p.paragraph("photo", f"photo_chinese_{size}", cjk_fonts[1][1], size, rows(CHINESE, size, 6),
                    1.3 * h, size * 16 + 40, photo, "gradient:#dcdad4-#8a8884", "#383838", "jpg")
    return p.pages


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def read_pages(binary, pages, settings):
    service = Service(binary, os.path.join(ROOT, "models"), **settings)
    client = Client(service.port)
    texts = {}
    try:
        for _, name, path, _ in pages:
            with open(path, "rb") as f:
                status, body = client.post_image("/ocr", f.read(), os.path.basename(path))
            texts[name] = json.loads(body).get("text", "") if status == 200 else ""
    finally:
        client.close()
        service.stop()
    return texts


def score(pages, texts):
    """Per group: [pages, true chars, edit distance, true lines, lines read exactly]."""
    groups = collections.OrderedDict()
    for group, name, _, truth in pages:
        g = groups.setdefault(group, [0, 0, 0, 0, 0])
        want, got = "\n".join(truth), texts[name]
        g[0] += 1
        g[1] += len(want)
        g[2] += edit_distance(want, got)
        g[3] += len(truth)
        left = collections.Counter(got.split("\n"))
        for line in truth:
            if left[line] > 0:
                left[line] -= 1
                g[4] += 1
    total = [sum(g[i] for g in groups.values()) for i in range(5)]
    groups["all"] = total
    return groups


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", help="glyphd binaries to compare")
    parser.add_argument("--only", help="read only the groups of pages whose name begins so")
    parser.add_argument("--keep", help="render the pages into this folder and keep them")
    parser.add_argument("--dump", action="store_true", help="print every page's reading")
    parser.add_argument("--setting", action="append", default=[],
                        help="NAME=VALUE, an environment setting for every binary")
    args = parser.parse_args()
    binaries = args.binary or [os.path.join(ROOT, "build", "bin", "glyphd")]
    settings = dict(s.split("=", 1) for s in args.setting)
    settings.setdefault("OCR_THREADS", "2")
    with tempfile.TemporaryDirectory() as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        pages = [p for p in build_pages(folder) if not args.only or p[0].startswith(args.only)]
        results = []
        for binary in binaries:
            texts = read_pages(binary, pages, settings)
            results.append(score(pages, texts))
            if args.dump:
                for _, name, _, truth in pages:
                    if texts[name] != "\n".join(truth):
                        print(f"--- {binary} {name}\n{texts[name]}\n")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"Load average {load}; settings {settings}\n")
    head = "| pages | n | " + " | ".join(f"CER {i + 1} | lines {i + 1}" for i in range(len(binaries)))
    print(head + " |")
    print("|---|---|" + "---|---|" * len(binaries))
    for group in results[0]:
        n = results[0][group]
        cells = []
        for r in results:
            g = r[group]
            cells.append(f"{100 * g[2] / g[1]:.2f}% | {g[4]}/{g[3]}")
        print(f"| {group} | {n[0]} | " + " | ".join(cells) + " |")
    for i, b in enumerate(binaries):
        print(f"\n{i + 1}: {b}")


if __name__ == "__main__":
    main()
