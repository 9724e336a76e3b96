// The debug page in a real browser, served by the real glyphd binary.
//
//   GLYPHD_BIN      the glyphd executable (default: build/bin/glyphd)
//   OCR_MODEL_DIR   the models it loads (default: models/)
//   CHROMIUM        the browser (default: /usr/bin/chromium)
//
// Some cases answer "/ocr" from the test itself (page.route) to give the
// script exact boxes and failures that a real server would not produce on
// demand; the others go through the whole service.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../..');
const glyphdBin = process.env.GLYPHD_BIN || path.join(root, 'build/bin/glyphd');
const modelDir = process.env.OCR_MODEL_DIR || path.join(root, 'models');
const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';
const { chromium } = await import(
  pathToFileURL(path.join(root, 'third_party/npm/node_modules/playwright-core/index.mjs')).href);

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';

let tmp;
let server;
let browser;
const images = {};

// Renders the test pictures with ImageMagick.
function renderImages() {
  const render = (name, ...args) => {
    images[name] = path.join(tmp, name);
    execFileSync('convert', [...args, images[name]]);
  };
  const text = ['-font', FONT, '-fill', 'black', '-pointsize', '64',
    '-annotate', '+80+200', 'Hello World', '-annotate', '+80+400', 'Debug page 42'];
  render('text.png', '-size', '1000x600', 'xc:white', ...text);
  // A picture the browser shows but the service cannot decode.
  render('text.bmp', '-size', '1000x600', 'xc:white', ...text);
  render('white1000.png', '-size', '1000x600', 'xc:white');
  render('white2400.png', '-size', '2400x1400', 'xc:white');
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function startGlyphd() {
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('OCR_')));
  Object.assign(env, { OCR_ADDR: `127.0.0.1:${port}`, OCR_MODEL_DIR: modelDir });
  const child = spawn(glyphdBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  for (const deadline = Date.now() + 120_000; ;) {
    if (child.exitCode !== null) throw new Error(`glyphd exited with ${child.exitCode}:\n${log}`);
    try {
      if ((await fetch(`${base}/`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`glyphd did not answer within 120 s:\n${log}`);
    }
    await sleep(100);
  }
  return { child, base, exited, log: () => log };
}

async function stopGlyphd(s) {
  try {
    await fetch(`${s.base}/shutdown`, { method: 'POST' });
  } catch {
    // already gone
  }
  const stopped = await Promise.race([s.exited, sleep(15_000, null)]);
  if (!stopped) {
    s.child.kill('SIGKILL');
    await s.exited;
  }
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'glyphd-page-'));
  renderImages();
  server = await startGlyphd();
  browser = await chromium.launch({
    executablePath: chromiumBin,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  if (server) await stopGlyphd(server);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// Opens the page in a fresh tab; `answer`, when given, answers every "/ocr"
// request in place of the service and sees each request first.
async function openPage(answer) {
  const page = await browser.newPage();
  const sent = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/ocr') sent.push(req);
  });
  if (answer) await page.route('**/ocr*', (route) => answer(route, route.request()));
  const resp = await page.goto(`${server.base}/`);
  assert.equal(resp.status(), 200);
  return { page, sent };
}

async function withPage(answer, fn) {
  const { page, sent } = await openPage(answer);
  try {
    await fn(page, sent);
  } finally {
    await page.close();
  }
}

function view(page) {
  return page.evaluate(() => ({
    meta: document.querySelector('.meta').firstChild.nodeValue,
    extra: document.getElementById('metaExtra').textContent,
    error: document.querySelector('.error').textContent,
    output: document.getElementById('output').value,
    canvas: [document.getElementById('canvas').width, document.getElementById('canvas').height],
  }));
}

// Chooses a file, presses the button and waits until the press has ended:
// the error line got a text, or the meta line its extra text, or the output
// box its answer (every success here has a meta or a text).
async function submit(page, file) {
  await page.setInputFiles('#imageFile', file);
  await page.click('#submitBtn');
  await page.waitForFunction(() => {
    const output = document.getElementById('output').value;
    return document.querySelector('.error').textContent !== ''
      || document.getElementById('metaExtra').textContent !== ''
      || (output !== '' && output !== '识别中...');
  });
  return view(page);
}

// Colours of canvas pixels, [r, g, b, a] per [x, y].
function pixels(page, points) {
  return page.evaluate((pts) => {
    const ctx = document.getElementById('canvas').getContext('2d');
    return pts.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
  }, points);
}

// Every pixel of a rectangle (inclusive corners), rows from the top.
async function region(page, x0, y0, x1, y1) {
  const flat = await page.evaluate(([x, y, w, h]) => Array.from(document.getElementById('canvas')
    .getContext('2d').getImageData(x, y, w, h).data), [x0, y0, x1 - x0 + 1, y1 - y0 + 1]);
  const out = [];
  for (let i = 0; i < flat.length; i += 4) out.push(flat.slice(i, i + 4));
  return out;
}

// A stroke in rgba(255,0,0,0.85) or rgba(0,102,255,0.75) over white; text
// labels also have partly covered (lighter) red pixels at their rims.
const isRed = ([r, g, b]) => r > 240 && g > 25 && g < 55 && b > 25 && b < 55;
const isBlue = ([r, g, b]) => r > 50 && r < 80 && g > 125 && g < 155 && b > 240;
const isWhite = ([r, g, b]) => r > 250 && g > 250 && b > 250;
const isReddish = ([r, g, b]) => r > 240 && g < 200 && Math.abs(g - b) < 8;

const okAnswer = (meta, text = '') => ({
  status: 200,
  contentType: 'application/json; charset=utf-8',
  body: JSON.stringify({ status: 'ok', text, meta }),
});

function multipartFields(req) {
  const boundary = /boundary=(.+)$/.exec(req.headers()['content-type'])[1];
  const fields = {};
  for (const part of req.postDataBuffer().toString('latin1').split(`--${boundary}`).slice(1, -1)) {
    const [head, ...rest] = part.slice(2, -2).split('\r\n\r\n');
    const name = /name="([^"]*)"/.exec(head)[1];
    fields[name] = { head, body: rest.join('\r\n\r\n') };
  }
  return fields;
}

describe('through the service', () => {
  test('a chosen picture is read: meta line, text and red line boxes', async () => {
    await withPage(null, async (page) => {
      const answered = page.waitForResponse((r) => r.url().endsWith('/ocr?boxes=1'));
      const v = await submit(page, images['text.png']);
      const answer = await (await answered).json();

      assert.equal(v.error, '');
      assert.equal(v.meta, '文件：text.png');
      assert.equal(v.extra, `  |  format=png elapsedMs=${answer.meta.elapsedMs}`);
      assert.match(v.extra, /^ {2}\| {2}format=png elapsedMs=\d+$/);
      assert.equal(v.output, answer.text);
      assert.match(v.output, /Hello World/);
      assert.match(v.output, /Debug page 42/);
      assert.deepEqual(v.canvas, [1000, 600]);

      const lines = answer.meta.boxesDetail;
      assert.ok(lines.length >= 2, JSON.stringify(lines));
      for (const b of lines) {
        // Line width 2: the left stroke covers x0-1..x0, the right one x1..x1+1.
        // Character boxes are drawn later, over the columns of their own edges.
        const blue = new Set(b.chars.flatMap((c) => [c.x0 - 1, c.x0, c.x1, c.x1 + 1]));
        const columns = [b.x0 - 1, b.x0, b.x1, b.x1 + 1].filter((x) => !blue.has(x));
        assert.ok(columns.length >= 2, JSON.stringify(b));
        for (const x of columns) {
          const column = await region(page, x, b.y0 + 2, x, b.y1 - 2);
          assert.ok(column.every(isRed), `x=${x} of ${JSON.stringify(b)}`);
        }
      }
      const inside = await region(page, lines[0].x0, lines[0].y0, lines[0].x1, lines[0].y1);
      assert.ok(inside.some(isBlue), 'character boxes are drawn in blue');
    });
  });

  test('a server error shows its message', async () => {
    await withPage(null, async (page, sent) => {
      const answered = page.waitForResponse((r) => r.url().endsWith('/ocr?boxes=1'));
      const v = await submit(page, images['text.bmp']);
      const resp = await answered;
      const body = await resp.json();
      assert.equal(resp.status(), 400);
      assert.equal(body.error.code, 'invalid_image');
      assert.equal(body.error.message, 'unsupported image format: image/bmp');
      assert.equal(v.error, body.error.message);
      assert.equal(v.output, '识别中...');
      assert.equal(sent.length, 1);
    });
  });

  test('texts of a POST /debug/ocr page are shown as text', async () => {
    // Sent as an RFC 5987 name, so that the quotation marks arrive as they are.
    const name = `<b id="x">"a" & 'b'<b>.png`;
    const encoded = [...Buffer.from(name)].map((c) => `%${c.toString(16).padStart(2, '0')}`).join('');
    const body = '--XyZ\r\nContent-Disposition: form-data; name="image"; '
      + `filename*=UTF-8''${encoded}\r\n\r\nnot a picture\r\n--XyZ--\r\n`;
    const resp = await fetch(`${server.base}/debug/ocr`, {
      method: 'POST', body, headers: { 'Content-Type': 'multipart/form-data; boundary=XyZ' },
    });
    assert.equal(resp.status, 200);
    assert.equal(resp.headers.get('content-type'), 'text/html; charset=utf-8');
    const html = await resp.text();

    const page = await browser.newPage();
    try {
      await page.setContent(html);
      const v = await view(page);
      assert.equal(v.meta, `文件：${name}`);
      assert.equal(v.error, 'unsupported image format: text/plain');
      assert.equal(v.output, '');
      assert.equal(await page.$('#x'), null, 'no element made from the file name');
    } finally {
      await page.close();
    }
  });
});

describe('the script', () => {
  test('pressing with no file asks for one and sends nothing', async () => {
    await withPage(null, async (page, sent) => {
      await page.evaluate(() => { document.getElementById('output').value = 'old'; });
      await page.click('#submitBtn');
      const v = await view(page);
      assert.equal(v.error, '请选择图片');
      assert.equal(v.output, '');
      assert.equal(v.meta, '文件：');
      await sleep(300);
      assert.equal(sent.length, 0);
    });
  });

  test('a file the browser cannot show is not sent', async () => {
    await withPage(null, async (page, sent) => {
      await page.setInputFiles('#imageFile',
        { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
      await page.click('#submitBtn');
      await sleep(500);
      assert.deepEqual(await view(page),
        { meta: '文件：', extra: '', error: '', output: '', canvas: [300, 150] });
      assert.equal(sent.length, 0);
    });
  });

  test('failed answers', async () => {
    const cases = [
      { name: 'JSON error', answer: { status: 400, body: '{"status":"error","error":{"code":"read_failed","message":"missing image file"}}\n' }, shown: 'missing image file' },
      { name: 'ok status, error record', answer: { status: 200, body: '{"status":"error","error":{"code":"x","message":"bad"}}' }, shown: 'bad' },
      { name: 'not ok, no message', answer: { status: 200, body: '{"status":"error"}' }, shown: '{"status":"error"}' },
      { name: 'JSON ok with status 500', answer: { status: 500, body: '{"status":"ok","text":"x"}' }, shown: '{"status":"ok","text":"x"}' },
      { name: 'not JSON', answer: { status: 502, body: 'Bad Gateway' }, shown: 'Bad Gateway' },
      { name: 'empty', answer: { status: 500, body: '' }, shown: '识别失败' },
      { name: 'network failure', answer: null, shown: 'Failed to fetch' },
    ];
    for (const c of cases) {
      await withPage((route) => (c.answer ? route.fulfill(c.answer) : route.abort('failed')), async (page) => {
        const v = await submit(page, images['white1000.png']);
        assert.deepEqual(
          { error: v.error, output: v.output, meta: v.meta, extra: v.extra },
          { error: c.shown, output: '识别中...', meta: '文件：white1000.png', extra: '' },
          c.name);
      });
    }
  });

  test('sends the picture and the trimmed options to /ocr?boxes=1', async () => {
    const cases = [
      { options: null, sent: '{"returnBoxes":true,"markdownIgnoreLabels":[],"useDocOrientationClassify":true,"useDocUnwarping":true,"useTextlineOrientation":true,"textDetLimitType":"min","textDetLimitSideLen":1600,"textDetThresh":0.15,"textDetBoxThresh":0.3,"textDetUnclipRatio":2.0,"textRecScoreThresh":0,"parseLanguage":"ch+latin"}' },
      { options: ' \n {"parseLanguage":"latin"}\t\n', sent: '{"parseLanguage":"latin"}' },
      { options: ' \n\t ', sent: undefined },
    ];
    for (const c of cases) {
      let req;
      await withPage((route, r) => { req = r; return route.fulfill(okAnswer({ format: 'png', elapsedMs: 7 }, 'x')); }, async (page) => {
        if (c.options !== null) await page.fill('#options', c.options);
        await submit(page, images['white1000.png']);
      });
      assert.equal(req.method(), 'POST');
      assert.equal(new URL(req.url()).search, '?boxes=1');
      const fields = multipartFields(req);
      assert.deepEqual(Object.keys(fields).sort(), c.sent === undefined ? ['image'] : ['image', 'options']);
      assert.match(fields.image.head, /filename="white1000\.png"\r\nContent-Type: image\/png$/);
      assert.equal(fields.options?.body, c.sent);
    }
  });

  test('success shows meta, text, and the boxes as given', async () => {
    const lines = [
      { x0: 100, y0: 200, x1: 599, y1: 399, score: 0.9, angle: 0 },
      { x0: 1000, y0: 10, x1: 1399, y1: 109, score: 0.9, angle: 0, text: 'HI' },
      { x0: 100, y0: 700, x1: 899, y1: 899, score: 0.9, angle: 0, text: 'HI',
        chars: [{ ch: 'H', x0: 300, y0: 700, x1: 399, y1: 899 }] },
      { x0: 1600, y0: 700, x1: 1999, y1: 899, score: 0.9, angle: 0, text: '' },
    ];
    const meta = { boxes: lines.length, boxesDetail: lines, elapsedMs: 12, engine: 'onnxruntime', format: 'gif' };
    await withPage((route) => route.fulfill(okAnswer(meta, '第一行\nline 2')), async (page) => {
      const v = await submit(page, images['white2400.png']);
      assert.deepEqual(v, {
        meta: '文件：white2400.png', extra: '  |  format=gif elapsedMs=12', error: '',
        output: '第一行\nline 2', canvas: [2400, 1400],
      });
      const colours = (pts) => pixels(page, pts);
      // min(2400, 1400) / 400 = 3.5 rounds up to a line width of 4: the
      // stroke of an edge at x covers x-2..x+1, the right edge lies at x1+1.
      const across = (x) => [x - 3, x - 2, x - 1, x, x + 1, x + 2].map((xx) => [xx, 300]);
      const down = (y) => [y - 3, y - 2, y - 1, y, y + 1, y + 2].map((yy) => [350, yy]);
      const edge = [false, true, true, true, true, false];
      for (const pts of [across(100), across(600), down(200), down(400)]) {
        assert.deepEqual((await colours(pts)).map(isRed), edge, JSON.stringify(pts));
        assert.ok(isWhite((await colours([pts[0]]))[0]));
      }
      // No text, no label above the first box (nor above the last, text '').
      assert.ok(!(await region(page, 100, 170, 400, 196)).some(isReddish));
      assert.ok(!(await region(page, 1600, 670, 1900, 696)).some(isReddish));
      // A label's baseline is y0 - 4, and never above 16.
      assert.ok((await region(page, 1004, 12, 1060, 16)).some(isReddish), 'label down at baseline 16');
      assert.ok(!(await region(page, 1004, 18, 1060, 100)).some(isReddish));
      assert.ok((await region(page, 104, 686, 140, 696)).some(isReddish), 'label at baseline 696');
      assert.ok(!(await region(page, 104, 600, 140, 680)).some(isReddish));
      // A character box in blue; the next line box red again.
      assert.ok((await colours([[298, 800], [301, 800]])).every(isBlue));
      assert.ok((await colours([[1598, 800], [1601, 800]])).every(isRed));
    });
  });

  test('line width 2 on a small picture; no boxes without a list', async () => {
    const line = { x0: 100, y0: 200, x1: 599, y1: 399, score: 1, angle: 0, text: '' };
    const cases = [
      { meta: { format: 'png', elapsedMs: 1, boxesDetail: [line] }, edge: [false, true, true, false] },
      { meta: { format: 'png', elapsedMs: 1, boxesDetail: { 0: line } }, edge: [false, false, false, false] },
      { meta: undefined, edge: [false, false, false, false] },
    ];
    for (const c of cases) {
      await withPage((route) => route.fulfill(okAnswer(c.meta, 'x')), async (page) => {
        const v = await submit(page, images['white1000.png']);
        assert.equal(v.extra, c.meta ? '  |  format=png elapsedMs=1' : '');
        assert.equal(v.output, 'x');
        const left = await pixels(page, [98, 99, 100, 101].map((x) => [x, 300]));
        assert.deepEqual(left.map(isRed), c.edge, JSON.stringify(c.meta));
        const right = await pixels(page, [598, 599, 600, 601].map((x) => [x, 300]));
        assert.deepEqual(right.map(isRed), c.edge);
      });
    }
  });
});
