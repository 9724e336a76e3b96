/*
 * Builds the debug page from one fixed HTML template with three slots. At compile time splitPage
 * cuts the template into the four fixed pieces around the slots, and a static_assert makes the
 * build fail unless each slot appears exactly once. renderDebugPage then writes the pieces in turn
 * with the HTML-escaped texts between them, so each render is only a series of appends to one
 * string. The template's own script does the posting and drawing in the browser.
 */
#include "debug_page.h"

#include <array>
#include <cstddef>

#include "escape.h"

namespace glyphd {
namespace {

// The page, with three slots the server fills: {{fileName}}, {{errorText}}
// and {{outputText}}. Everything else is fixed; the script does the rest in
// the browser. The line feed right after <textarea ...> is eaten by the
// HTML parser, so the output box holds the output text exactly, even when it
// begins with a line feed.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Quorvant OCR Debug</title>
<style>
body { font-family: Arial, Helvetica, sans-serif; margin: 20px; }
.row { margin-bottom: 12px; }
textarea { width: 100%; height: 220px; }
.options { height: 160px; font-family: Consolas, Monaco, monospace; }
canvas { max-width: 100%; border: 1px solid #ddd; }
.error { color: #b00020; }
.meta { color: #555; }
.btn { padding: 6px 14px; }
</style>
</head>
<body>
<h2>Quorvant OCR 调试</h2>
<div class="row">
<input id="imageFile" type="file" name="image" accept="image/*" required>
<button id="submitBtn" class="btn">识别</button>
</div>
<div class="row meta">文件：{{fileName}}<span id="metaExtra"></span></div>
<div class="row error">{{errorText}}</div>
<div class="row">
<div>参数（JSON）</div>
<textarea id="options" class="options">
{"returnBoxes":true,"markdownIgnoreLabels":[],"useDocOrientationClassify":true,"useDocUnwarping":true,"useTextlineOrientation":true,"textDetLimitType":"min","textDetLimitSideLen":1600,"textDetThresh":0.15,"textDetBoxThresh":0.3,"textDetUnclipRatio":2.0,"textRecScoreThresh":0,"parseLanguage":"ch+latin"}</textarea>
</div>
<div class="row">
<div>可视化</div>
<canvas id="canvas"></canvas>
</div>
<div class="row">
<textarea id="output" readonly>
{{outputText}}</textarea>
</div>
<script>
(() => {
  const fileInput = document.getElementById('imageFile');
  const submitBtn = document.getElementById('submitBtn');
  const metaBlock = document.querySelector('.meta');
  const metaExtra = document.getElementById('metaExtra');
  const errorBlock = document.querySelector('.error');
  const optionsBox = document.getElementById('options');
  const output = document.getElementById('output');
  const canvas = document.getElementById('canvas');
  const ctx = canvas.getContext('2d');
  let loadedImage = null;

  function setMeta(name, extra) {
    metaBlock.firstChild.nodeValue = '文件：' + (name || '');
    metaExtra.textContent = extra ? '  |  ' + extra : '';
  }
  function setError(text) { errorBlock.textContent = text || ''; }
  function setOutput(text) { output.value = text || ''; }

  function drawImageOnly() {
    if (!loadedImage) return;
    canvas.width = loadedImage.naturalWidth || loadedImage.width;
    canvas.height = loadedImage.naturalHeight || loadedImage.height;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(loadedImage, 0, 0);
  }

  // Resolves with the decoded picture, rejects when the browser cannot load it.
  function loadImage(file) {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(file);
      const img = new Image();
      img.onload = () => { URL.revokeObjectURL(url); resolve(img); };
      img.onerror = () => { URL.revokeObjectURL(url); reject(new Error('cannot load ' + file.name)); };
      img.src = url;
    });
  }

  function strokeBox(b) {
    ctx.strokeRect(b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
  }

  function drawBoxes(meta) {
    drawImageOnly();
    if (!meta || !Array.isArray(meta.boxesDetail)) return;
    ctx.save();
    ctx.lineWidth = Math.max(2, Math.round(Math.min(canvas.width, canvas.height) / 400));
    for (const b of meta.boxesDetail) {
      ctx.strokeStyle = 'rgba(255,0,0,0.85)';
      strokeBox(b);
      if (b.text) {
        ctx.fillStyle = 'rgba(255,0,0,0.85)';
        ctx.font = '16px Arial';
        ctx.fillText(b.text, b.x0, Math.max(16, b.y0 - 4));
      }
      if (Array.isArray(b.chars)) {
        ctx.strokeStyle = 'rgba(0,102,255,0.75)';
        b.chars.forEach(strokeBox);
      }
    }
    ctx.restore();
  }

  fileInput.addEventListener('change', () => {
    const file = fileInput.files[0];
    if (!file) return;
    loadImage(file).then((img) => { loadedImage = img; drawImageOnly(); }, () => {});
  });

  submitBtn.addEventListener('click', async (ev) => {
    ev.preventDefault();
    setError('');
    setOutput('');
    const file = fileInput.files[0];
    if (!file) {
      setError('请选择图片');
      return;
    }
    if (!loadedImage) {
      try {
        loadedImage = await loadImage(file);
      } catch (e) {
        return;
      }
    }
    drawImageOnly();
    setMeta(file.name, '');
    setOutput('识别中...');

    const form = new FormData();
    form.append('image', file, file.name);
    const options = optionsBox.value.trim();
    if (options) form.append('options', options);
    try {
      const resp = await fetch('/ocr?boxes=1', { method: 'POST', body: form });
      const raw = await resp.text();
      let data = null;
      try { data = JSON.parse(raw); } catch (e) { data = null; }
      if (!resp.ok || !data || data.status !== 'ok') {
        setError((data && data.error && data.error.message) || raw || '识别失败');
        return;
      }
      const meta = data.meta;
      setMeta(file.name, meta ? 'format=' + meta.format + ' elapsedMs=' + meta.elapsedMs : '');
      setOutput(data.text);
      drawBoxes(meta);
    } catch (e) {
      setError((e && e.message) || String(e) || '识别失败');
    }
  });
})();
</script>
</body>
</html>
)page";

// The slots in the order they stand in kPage, which splitPage relies on: it looks for each slot
// only after the end of the one before. renderDebugPage passes its three texts in this same order.
constexpr std::array<std::string_view, 3> kSlots = {"{{fileName}}", "{{errorText}}",
                                                    "{{outputText}}"};

// The fixed text around the slots: piece 0, slot 1, piece 1, slot 2, piece 2,
// slot 3, piece 3. Splitting once keeps a slot's text from being read as a
// slot itself.
struct PagePieces {
  // Views into kPage, a constant with static storage, so the pieces stay valid for the whole run.
  std::array<std::string_view, 4> text;
};

// Walks the page once, and each piece ends where the next slot begins. For
// "a{{fileName}}b{{errorText}}c{{outputText}}d" the pieces are "a", "b", "c" and "d".
constexpr PagePieces splitPage(std::string_view page) {
  PagePieces p{};
  std::size_t from = 0;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    std::size_t at = page.find(kSlots[i], from);
    p.text[i] = page.substr(from, at - from);  // throws (no constant) if missing
    // Skips past the slot marker so that the next search and the next piece start right after it.
    from = at + kSlots[i].size();
  }
  // The last piece runs from the end of the third slot to the end of the page: the rest of the
  // output box, the script and the closing tags.
  p.text[3] = page.substr(from);
  return p;
}

// Counts every match of `slot`, searching again from one past each match so that overlapping
// matches count too. For kPage and "{{errorText}}" it gives 1.
constexpr std::size_t countOf(std::string_view page, std::string_view slot) {
  std::size_t n = 0;
  for (std::size_t at = page.find(slot); at != std::string_view::npos; at = page.find(slot, at + 1)) ++n;
  return n;
}
// Fails the build if a slot is missing or doubled. A second copy of a slot would stay inside a
// piece and reach the browser as its literal braces.
static_assert(countOf(kPage, kSlots[0]) == 1 && countOf(kPage, kSlots[1]) == 1 &&
                  countOf(kPage, kSlots[2]) == 1,
              "every slot appears once in the page");

// Being constexpr, the split happens once at compile time, and every render reuses these pieces.
constexpr PagePieces kPieces = splitPage(kPage);

}  // namespace

std::string renderDebugPage(std::string_view fileName, std::string_view errorText,
                            std::string_view outputText) {
  const std::array<std::string_view, 3> texts = {fileName, errorText, outputText};
  std::string page;
  // Escaping can lengthen a text ("<" becomes "&lt;"), so this is a first guess and the string
  // grows when needed. The slot markers count in kPage.size() without being written, which leaves
  // a little spare room.
  page.reserve(kPage.size() + fileName.size() + errorText.size() + outputText.size());
  // Each step writes piece i and then text i, in the order file name, error text, output text.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    page += kPieces.text[i];
    // Escaped, a text cannot open a tag or end the textarea early. It shows exactly as given,
    // markup characters included.
    appendHtmlEscaped(page, texts[i]);
  }
  // The fixed tail follows the output text, so whatever the texts hold, the page ends with the
  // same closing tags.
  page += kPieces.text[3];
  return page;
}

}  // namespace glyphd
