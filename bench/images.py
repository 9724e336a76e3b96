"""Renders the fixed benchmark images with ImageMagick (fonts-dejavu-core,
fonts-noto-cjk) into a folder; returns {name: path}."""
import os
import subprocess

ENGLISH = [
    "The quick brown fox jumps over the lazy dog while the band plays on.",
    "Invoices are due within thirty days of the date printed above.",
    "Please keep this receipt as proof of purchase for your records.",
    "Section 4.2 describes how the service handles concurrent uploads.",
    "Numbers like 3.14159, 2,718 and 1,000,000 should read exactly.",
]
CHINESE = [
    "人工智能正在改变我们的生活方式和工作方式",
    "今天天气很好，我们一起去公园散步吧",
    "文字识别服务可以读取图片中的中文和英文",
    "请在下方签名并注明日期以确认收到货物",
]


def cjk_font():
    out = subprocess.run(["fc-list", ":lang=zh", "file"], capture_output=True, text=True).stdout
    for line in sorted(out.splitlines()):
        path = line.split(":")[0].strip()
        if "NotoSansCJK-Regular" in path or "NotoSerifCJK-Regular" in path:
            return path
    return out.splitlines()[0].split(":")[0].strip()


def page(path, size, font, pointsize, lines, left, top, step):
    args = ["convert", "-size", size, "xc:white", "-font", font, "-pointsize", str(pointsize), "-fill", "black"]
    for i, text in enumerate(lines):
        args += ["-annotate", f"+{left}+{top + i * step}", text]
    subprocess.run(args + [path], check=True)


def render(folder):
    os.makedirs(folder, exist_ok=True)
    images = {}
    # A4 at 150 dpi: 1240 x 1754, about 40 English lines.
    p = os.path.join(folder, "a4_english.png")
    page(p, "1240x1754", "DejaVu-Sans", 18, [ENGLISH[i % len(ENGLISH)] for i in range(40)], 80, 100, 39)
    images["a4_english"] = p
    p = os.path.join(folder, "chinese_page.png")
    page(p, "1240x1754", cjk_font(), 28, [CHINESE[i % len(CHINESE)] for i in range(24)], 80, 120, 62)
    images["chinese_page"] = p
    p = os.path.join(folder, "short_line.png")
    page(p, "420x60", "DejaVu-Sans", 28, ["Hello World 123"], 12, 42, 0)
    images["short_line"] = p
    # Photo-sized: 4000 x 3000, a JPEG with text on a grey gradient.
    p = os.path.join(folder, "photo_4000x3000.jpg")
    args = ["convert", "-size", "4000x3000", "gradient:#f4f4f4-#c8c8c8", "-font", "DejaVu-Sans",
            "-pointsize", "64", "-fill", "black"]
    for i in range(12):
        args += ["-annotate", f"+200+{300 + i * 200}", ENGLISH[i % len(ENGLISH)]]
    subprocess.run(args + ["-quality", "90", p], check=True)
    images["photo_4000x3000"] = p
    return images
