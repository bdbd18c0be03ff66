// vxl view's page in Chromium on the software GPU: its 3D view against
// vxl render's PNG pixel for pixel (up to the GPU's filtering), markers where
// the camera puts them, its slices against vxl preview's PNGs, its
// fragment, set() and state(), the pointer and keys, the saved picture, a
// hostile comment that achieves nothing, a browser without WebGL2 and a
// volume too large for the GPU.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import {
  canvasPixels, compare, decodePng, execFileSync, fs, greys, launch, must, openView, path, phantom, run, volumeFile,
  workdir,
} from './lib.mjs';

// At most this share of pixels may differ by more than 8 of 255 from vxl
// render's picture: the GPU's trilinear filtering is not the CPU's to the bit.
const MATCH = 0.005;
// Debian's Python, whose numpy the readout is held against.
const PYTHON = process.env.VXL_PYTHON || '/usr/bin/python3';
const SIZE = 160;

// A head of sorts in a box that is no cube: skin (64) over bone (160) over
// brain (32), a bright core (248), a nose at the front and an ear at the
// patient's left, so that every mode draws something and a wrong axis shows.
const HEAD = [72, 64, 56];
function head(s, r, c) {
  const x = (c - 35.5) / 30, y = (r - 31.5) / 27, z = (s - 27.5) / 24;
  const d = Math.sqrt(x * x + y * y + z * z);
  if (Math.abs(c - 36) < 3 && r < 10 && Math.abs(s - 30) < 4)
    return 96;  // the nose, in front of the face
  if (c > 64 && Math.abs(r - 32) < 4 && Math.abs(s - 26) < 5)
    return 120;  // the left ear
  if (d > 1)
    return 0;
  if (d > 0.9)
    return 64;
  if (d > 0.75)
    return 160;
  if (Math.abs(c - 44) < 4 && Math.abs(r - 28) < 4 && Math.abs(s - 24) < 4)
    return 248;
  return 32;
}

// Small bright cubes on a dark box, 24 samples apart, each in the first
// cells of one of the caster's blocks (4 or 8 cells a side), clear blocks
// between them: a run of samples reaches into the block after its
// middle's, so a wrong choice of the blocks that may pass it over, or too
// long a leap, loses part of a cube.
const CUBES = [72, 64, 56];
function cubes(s, r, c) {
  const near = (n) => n % 24 >= 1 && n % 24 <= 3;
  return near(s) && near(r) && near(c) ? 248 : 7;
}

// Waves of tissue filling the box to its faces, in steps of 8: the volume
// mode's first samples lie on the faces, in the outer half voxel, where
// the edge clamp shapes the gradient.
const WAVES = [40, 36, 32];
function waves(s, r, c) {
  return 8 * (16 + Math.round(3 * Math.sin(c / 3) + 2 * Math.cos(r / 4) + Math.sin(s / 5)));
}

// A local server that records every request reaching it: a hostile comment
// must send none. Closed when the suite ends.
async function requestCounter() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.end('x');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => server.close());
  return { requests, at: `http://127.0.0.1:${server.address().port}` };
}

describe('vxl view', () => {
  let browser, work, files;

  before(async () => {
    work = workdir();
    files = {
      head: path.join(work, 'head.vxl'),
      scaled: path.join(work, 'scaled.vxl'),
      cubes: path.join(work, 'cubes.vxl'),
      waves: path.join(work, 'waves.vxl'),
      phantom: phantom(work),
    };
    volumeFile(files.head, HEAD, head);
    // The same head with samples up to 992: no file of levels, so both tools
    // scale each sample by 248 / 992.
    volumeFile(files.scaled, HEAD, (s, r, c) => 4 * head(s, r, c));
    volumeFile(files.cubes, CUBES, cubes);
    volumeFile(files.waves, WAVES, waves);
    fs.writeFileSync(path.join(work, 'red.tf'), '# red skin, white bone\n40 0 1 0 0\n64 0.1 1 0.2 0.2\n100 0 1 1 1\n160 0.8 1 1 1\n');
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  function view(file, name, ...options) {
    const html = path.join(work, name + '.html');
    must('vxl', ['view', file, html, '--force', ...options], work);
    return html;
  }

  async function rendered(file, mode, azimuth, elevation, size, ...options) {
    const png = path.join(work, 'render.png');
    must('vxl', ['render', file, png, '--mode', mode, '--azimuth', String(azimuth), '--elevation', String(elevation),
      '--size', String(size), ...options], work);
    return (await decodePng(browser, png)).data;
  }

  describe('the 3D view matches vxl render', () => {
    const views = [[30, 20], [0, 0], [90, 0], [-45, 60], [200, -30], [0, 90], [137.5, -90]];
    const cases = [
      { file: 'head', modes: ['surface', 'volume', 'mip'], views },
      { file: 'scaled', modes: ['surface', 'volume', 'mip'], views: [[30, 20], [-120, 35]] },
      { file: 'phantom', modes: ['surface', 'volume', 'mip'], views: [[30, 20]], size: 192 },
      { file: 'cubes', modes: ['surface', 'volume', 'mip'], views: [[30, 20], [-45, 60], [100, -15]], size: 240 },
      // The options reach the page: its first view is theirs.
      { file: 'head', modes: ['surface'], views: [[-60, 10]], options: ['--level', '150'] },
      { file: 'head', modes: ['volume'], views: [[15, 25]], options: ['--tf', 'red.tf'] },
      { file: 'waves', modes: ['volume'], views: [[30, 20], [0, 0], [-100, -40]], options: ['--tf', 'red.tf'] },
    ];
    for (const c of cases) {
      test(`${c.file} ${c.options ? c.options.join(' ') : ''}`, async () => {
        const size = c.size || SIZE;
        const options = c.options || [];
        const [azimuth0, elevation0] = c.views[0];
        const html = view(files[c.file], c.file + '-match', '--mode', c.modes[0], '--azimuth', String(azimuth0),
          '--elevation', String(elevation0), ...options);
        const page = await openView(browser, html, `#size=${size}`);
        for (const mode of c.modes)
          for (const [azimuth, elevation] of c.views) {
            await page.evaluate((s) => vxlView.set(s), { mode, azimuth, elevation });
            const got = await canvasPixels(page, 'view3d');
            const want = await rendered(files[c.file], mode, azimuth, elevation, size,
              ...options.filter(() => (options[0] === '--tf') === (mode === 'volume')));
            const { share, worst } = compare(got, want);
            assert.ok(share <= MATCH, `${mode} at ${azimuth}, ${elevation}: ${(100 * share).toFixed(3)} % of pixels ` +
              `differ by more than 8 (the most by ${worst})`);
          }
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  });

  describe('markers land where the camera says', () => {
    // A 3-voxel marker 12 voxels from the centre of a 31-voxel cube, toward
    // the top (slice 0), the front (row 0) or the patient's left (the last
    // columns): at 62 pixels, two a voxel, 24 off the centre.
    const markers = { top: [15, 15, 3], front: [15, 3, 15], left: [27, 15, 15] };
    // (marker, azimuth, elevation) -> (across, down): -1 left or up, 0 middle, 1 right or down.
    const where = [
      ['top', 0, 0, 0, -1], ['front', 0, 0, 0, 0], ['left', 0, 0, 1, 0],
      ['front', 90, 0, -1, 0], ['left', 90, 0, 0, 0],
      ['top', 0, 90, 0, 0], ['front', 0, 90, 0, 1], ['left', 0, 90, 1, 0],
    ];
    const side = (at) => at < 31 - 18 ? -1 : at > 31 + 18 ? 1 : Math.abs(at - 31) < 4 ? 0 : null;
    for (const [name, [c0, r0, s0]] of Object.entries(markers)) {
      test(name, async () => {
        const file = path.join(work, `marker-${name}.vxl`);
        volumeFile(file, [31, 31, 31], (s, r, c) =>
          Math.abs(c - c0) <= 1 && Math.abs(r - r0) <= 1 && Math.abs(s - s0) <= 1 ? 248 : 0);
        const page = await openView(browser, view(file, 'marker'), '#size=62');
        for (const [marker, azimuth, elevation, across, down] of where) {
          if (marker !== name)
            continue;
          for (const mode of ['mip', 'surface']) {
            await page.evaluate((s) => vxlView.set(s), { mode, azimuth, elevation });
            const pixels = greys(await canvasPixels(page, 'view3d'));
            let n = 0, x = 0, y = 0;
            pixels.forEach((g, i) => { if (g > 0) { n += 1; x += i % 62; y += Math.floor(i / 62); } });
            assert.ok(n > 0, `${mode} at ${azimuth}, ${elevation}: nothing drawn`);
            assert.deepEqual([side(x / n), side(y / n)], [across, down], `${mode} at ${azimuth}, ${elevation}`);
          }
        }
        await page.close();
      });
    }
  });

  describe('the slices', () => {
    test('are vxl preview\'s pictures', async () => {
      must('vxl', ['preview', files.phantom, path.join(work, 'p')], work);
      const page = await openView(browser, view(files.phantom, 'slices'));
      for (const name of ['axial', 'coronal', 'sagittal']) {
        const want = await decodePng(browser, path.join(work, `p-${name}.png`));
        const size = await page.evaluate((id) => [document.getElementById(id).width, document.getElementById(id).height], name);
        assert.deepEqual(size, [want.width, want.height], name);
        assert.ok(Buffer.from(greys(await canvasPixels(page, name))).equals(Buffer.from(greys(want.data))), name);
      }
      await page.close();
    });

    test('follow a click in another, step with the wheel, and take the window', async () => {
      const page = await openView(browser, view(files.head, 'click'), '#size=300');
      const [columns, rows, slices] = HEAD;
      // A click a quarter across and three quarters down the axial slice.
      const box = await (await page.$('#axial')).boundingBox();
      await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
      const [s, r, c] = (await page.evaluate(() => vxlView.state())).slice;
      assert.deepEqual([s, r, c], [Math.floor(slices / 2), Math.floor(rows * 0.75), Math.floor(columns * 0.25)]);
      const plane = (w, h, sample) => Array.from({ length: w * h }, (_, i) => sample(i % w, Math.floor(i / w)));
      assert.deepEqual(Array.from(greys(await canvasPixels(page, 'coronal'))), plane(columns, slices, (x, y) => head(y, r, x)));
      assert.deepEqual(Array.from(greys(await canvasPixels(page, 'sagittal'))), plane(rows, slices, (x, y) => head(y, x, c)));
      // The wheel over the sagittal view steps its column.
      const sagittal = await (await page.$('#sagittal')).boundingBox();
      await page.mouse.move(sagittal.x + 5, sagittal.y + 5);
      await page.mouse.wheel({ deltaY: 100 });
      await page.waitForFunction((c) => vxlView.state().slice[2] === c + 1, {}, c);
      // A window of 64 about 96: 64 and below black, 128 and above white.
      await page.evaluate(() => vxlView.set({ window: [64, 96] }));
      const axial = greys(await canvasPixels(page, 'axial'));
      const want = plane(columns, rows, (x, y) => {
        const v = head(s, y, x);
        return Math.max(0, Math.min(255, Math.round((v - 64) * 255 / 64)));
      });
      assert.deepEqual(Array.from(axial), want);
      await page.close();
    });
  });

  describe('the view in the fragment, set() and state()', () => {
    test('a fragment opens its view, and set() writes it back', async () => {
      const html = view(files.head, 'fragment');
      const asked = { mode: 'mip', azimuth: 12.5, elevation: -7, zoom: 1.5, slice: [3, 4, 5], size: 200, level: 90,
        tf: 'bone', window: [100, 60], layout: 'grid', clip: [1, 70, 2, 60, 0, 55], colormap: 'hot' };
      const fragment = '#' + Object.entries(asked).map(([k, v]) => `${k}=${v}`).join('&');
      const page = await openView(browser, html, fragment);
      assert.deepEqual(await page.evaluate(() => vxlView.state()), asked);
      assert.equal(await page.evaluate(() => document.getElementById('view3d').width), 200);

      await page.evaluate(() => vxlView.set({ mode: 'volume', azimuth: 40, slice: [10, 20, 30] }));
      const changed = Object.assign({}, asked, { mode: 'volume', azimuth: 40, slice: [10, 20, 30] });
      assert.deepEqual(await page.evaluate(() => vxlView.state()), changed);
      const url = page.url();
      assert.match(url, /#mode=volume&azimuth=40&elevation=-7&zoom=1\.5&slice=10,20,30&size=200&/);
      const picture = await canvasPixels(page, 'view3d');

      // The link reopens the same view, the same pixels.
      const again = await openView(browser, url.replace('file://', ''), '');
      assert.deepEqual(await again.evaluate(() => vxlView.state()), changed);
      assert.ok((await canvasPixels(again, 'view3d')).equals(picture));

      // A fragment changed in place is followed.
      await again.evaluate(() => { location.hash = 'mode=surface&azimuth=0'; });
      await again.waitForFunction(() => vxlView.state().mode === 'surface' && vxlView.state().azimuth === 0);
      await page.close();
      await again.close();
    });

    test('set() refuses what is no view; a fragment\'s wrong keys are passed over', async () => {
      const page = await openView(browser, view(files.head, 'refuse'), '#mode=iso&zoom=-1&azimuth=45&slice=1,2');
      const state = await page.evaluate(() => vxlView.state());
      assert.equal(state.mode, 'surface');
      assert.equal(state.zoom, 1);
      assert.equal(state.azimuth, 45);
      assert.deepEqual(state.slice, [28, 32, 36]);
      for (const [asked, error] of [
        [{ colour: 'red' }, /no key 'colour'/], [{ zoom: 0 }, /zoom 0 is out of range/],
        [{ slice: [0, 0, 72] }, /slice/], [{ level: 249 }, /level/], [{ tf: 'file' }, /tf/], [{ mode: 'MIP' }, /mode/],
        [{ layout: 'quad' }, /layout/], [{ colormap: 'jet' }, /colormap/], [{ clip: [0, 72, 0, 64, 0, 57] }, /clip/],
        [{ clip: [5, 5, 0, 64, 0, 56] }, /clip/], [{ clip: [0, 72, 0, 64, 0.5, 56] }, /clip/],
      ])
        await assert.rejects(page.evaluate((a) => vxlView.set(a), asked), error);
      assert.deepEqual(await page.evaluate(() => vxlView.state()), state);
      await page.close();
    });
  });

  describe('the pointer and the keys', () => {
    test('drag turns, keys switch modes and reset, double-click shows the pane alone; the saved picture is the view', async () => {
      const page = await openView(browser, view(files.head, 'pointer'), '#size=240');
      const box = await (await page.$('#view3d')).boundingBox();
      await page.mouse.move(box.x + 100, box.y + 100);
      await page.mouse.down();
      await page.mouse.move(box.x + 140, box.y + 80, { steps: 4 });
      // While dragging the frame is drawn at half the side.
      assert.equal(await page.evaluate(() => document.getElementById('view3d').width), 120);
      await page.mouse.up();
      await page.waitForFunction(() => document.getElementById('view3d').width === 240);
      const turned = await page.evaluate(() => vxlView.state());
      assert.deepEqual([turned.azimuth, turned.elevation], [30 - 20, 20 - 10]);

      await page.keyboard.press('m');
      await page.waitForFunction(() => vxlView.state().mode === 'mip');
      await page.keyboard.press('r');
      await page.waitForFunction(() => vxlView.state().mode === 'surface' && vxlView.state().azimuth === 30);
      // A double-click shows the 3D view alone, another goes back to the row.
      await page.mouse.click(box.x + 50, box.y + 50, { clickCount: 2 });
      await page.waitForFunction(() => vxlView.state().layout === '3d');
      const alone = await (await page.$('#view3d')).boundingBox();
      await page.mouse.click(alone.x + 50, alone.y + 50, { clickCount: 2 });
      await page.waitForFunction(() => vxlView.state().layout === 'row');

      const downloads = path.join(work, 'downloads');
      fs.mkdirSync(downloads, { recursive: true });
      const session = await page.createCDPSession();
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
      await page.click('#save');
      const saved = path.join(downloads, 'head-view.png');
      for (let i = 0; i < 100 && !fs.existsSync(saved); ++i)
        await new Promise((resolve) => setTimeout(resolve, 100));
      assert.ok((await decodePng(browser, saved)).data.equals(await canvasPixels(page, 'view3d')));
      await page.close();
    });
  });

  describe('the comment', () => {
    test('a hostile comment loads, runs and opens nothing; its Japanese shows', async () => {
      const { requests, at } = await requestCounter();
      const japanese = '日本語のコメント';
      const hostile = `<!DOCTYPE html><html><head><meta charset="Shift_JIS"><title>comment</title>
  <link rel="stylesheet" href="${at}/style.css"><link rel="prefetch" href="${at}/prefetch">
  <style>@import url(${at}/import.css); body { background: url(${at}/background.png); }</style>
  <meta http-equiv="refresh" content="0; url=${at}/refresh">
  <script src="${at}/script.js"></script>
  <script>parent.document.title = 'taken'; top.location = '${at}/top'; window.open('${at}/open');
  fetch('${at}/fetch'); new Image().src = '${at}/script-image';</script>
  </head><body><p id="japanese">${japanese}</p>
  <img src="${at}/image.png"><iframe src="${at}/frame"></iframe><object data="${at}/object"></object>
  <form action="${at}/form" method="post"><input name="a" value="b"><button id="submit">send</button></form>
  <a id="top" href="${at}/link-top" target="_top">top</a> <a id="blank" href="${at}/link-blank" target="_blank">new</a>
  <a id="here" href="${at}/link-here">here</a>
  </body></html>`;
      const sjis = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'SHIFT_JIS'], { input: hostile });
      const file = path.join(work, 'hostile.vxl');
      volumeFile(file, [8, 8, 8], () => 64, sjis);
      const pagesBefore = (await browser.pages()).length;
      const page = await openView(browser, view(file, 'hostile'), '#size=64');
      const title = await page.title();
      const comment = () => page.frames().find((f) => f.parentFrame() === page.mainFrame());
      const frame = comment();
      assert.ok(frame, 'the comment has its frame');
      assert.equal(await frame.$eval('#japanese', (p) => p.textContent), japanese);
      for (const id of ['submit', 'top', 'blank', 'here']) {
        const link = await frame.$('#' + id);
        if (link)
          await link.click().catch(() => {});
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.deepEqual(requests, []);
      assert.equal(await page.title(), title);
      assert.ok(page.url().startsWith('file://'));
      assert.equal((await browser.pages()).length, pagesBefore + 1, 'no window was opened');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('comment').getAttribute('sandbox'),
        document.getElementById('comment-title').textContent]), ['', `Comment (${sjis.length} bytes)`]);
      // The comment is still there, its text decoded from Shift_JIS: put
      // back in its frame after a refused link, which may take a while on a
      // busy machine, so it is looked for until it shows or 20 s have passed.
      let shown = null;
      for (const end = Date.now() + 20000; shown === null && Date.now() < end;) {
        shown = await comment()?.$eval('#japanese', (p) => p.textContent).catch(() => null) ?? null;
        if (shown === null)
          await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(shown, japanese);
      await page.close();
    });

    test('a link followed again at once, and again, is put back each time', async () => {
      const file = path.join(work, 'linked.vxl');
      volumeFile(file, [8, 8, 8], () => 64, Buffer.from('<p id="text">linked</p><a id="away" href="http://127.0.0.1:9/away">away</a>'));
      const page = await openView(browser, view(file, 'linked'), '#size=64');
      const comment = () => page.frames().find((f) => f.parentFrame() === page.mainFrame());
      const shown = async () => {
        for (const end = Date.now() + 20000; Date.now() < end;) {
          if (await comment()?.$eval('#text', (p) => p.textContent).catch(() => null))
            return true;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        return false;
      };
      // Each time the link is followed the moment the comment is back.
      for (let time = 1; time <= 3; ++time) {
        assert.ok(await shown(), `the comment is back after the link was followed ${time - 1} times`);
        await comment().$eval('#away', (a) => a.click());
      }
      assert.ok(await shown(), 'the comment is back after the last time');
      await page.close();
    });
  });

  describe('the reading tools', () => {
    // A file with a geometry block: 0.5 mm voxels, an origin, a window in HU.
    const SHAPE = [40, 30, 20];
    const BLOCK = '<meta name="vxl-geometry" content="edge=0.5;origin=-10,-7.5,4;window=-1024,3072;unit=HU;modality=CT">\n';
    const sample = (s, r, c) => 8 * ((3 * c + 5 * r + 7 * s) % 32);
    let geo;
    before(() => {
      geo = path.join(work, 'geo.vxl');
      volumeFile(geo, SHAPE, sample, Buffer.from(BLOCK + '<p id="note">after the block</p>'));
    });

    test('the readout gives what numpy reads at known samples, in HU and LPS millimetres', async (t) => {
      const points = [[0, 0, 0], [39, 29, 19], [7, 11, 13], [20, 3, 9]];
      // Without numpy the test skips, but in CI (CI set), which installs it.
      if (!process.env.CI && spawnSync(PYTHON, ['-c', 'import numpy']).status !== 0)
        return t.skip(`${PYTHON} has no numpy (apt-get install python3-numpy)`);
      const numpy = JSON.parse(execFileSync(PYTHON, ['-c', `
import json, sys, numpy as np
f = sys.argv[1]
off = int(np.fromfile(f, '<i4', 8)[2])
v = np.fromfile(f, '<u2', offset=off).reshape(${SHAPE[2]}, ${SHAPE[1]}, ${SHAPE[0]})
print(json.dumps([int(v[s, r, c]) for c, r, s in ${JSON.stringify(points)}]))`, geo], { encoding: 'utf8' }));
      const page = await openView(browser, view(geo, 'geo'), '#size=64');
      for (const [i, [c, r, s]] of points.entries()) {
        const level = numpy[i];
        const got = await page.evaluate((p) => vxlView.probe(...p), [c, r, s]);
        assert.deepEqual(got, { level, low: -1024 + level / 8 * 128, high: -1024 + (level / 8 + 1) * 128, unit: 'HU',
          mm: [-10 + 0.5 * c, -7.5 + 0.5 * r, 4 - 0.5 * s] }, `at ${c}, ${r}, ${s}`);
      }
      // Under the pointer: the middle of sample (7, 11) of the axial slice.
      await page.evaluate(() => vxlView.set({ slice: [13, 0, 0] }));
      const box = await (await page.$('#axial')).boundingBox();
      await page.mouse.move(box.x + (7.5 / SHAPE[0]) * box.width, box.y + (11.5 / SHAPE[1]) * box.height);
      const level = numpy[2];
      assert.equal(await page.$eval('#probe', (o) => o.textContent),
        `column 7, row 11, slice 13 · -6.5, -2, -2.5 mm (LPS) · level ${level}: ${-1024 + level * 16} to ${-1024 + level * 16 + 128} HU`);
      // The header panel shows the block; the comment frame the rest of the comment.
      const rows = Object.fromEntries(await page.$$eval('#header tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
      assert.deepEqual([rows.edge, rows.origin, rows.window, rows.modality], ['0.5 mm', '-10, -7.5, 4 mm (LPS)', '-1024 to 3072 HU', 'CT']);
      const comment = () => page.frames().find((f) => f.parentFrame() === page.mainFrame());
      let text = null;
      for (const end = Date.now() + 20000; !text && Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 20)))
        text = await comment()?.$eval('body', (b) => b.innerText).catch(() => null);
      assert.equal(text, 'after the block');
      await page.close();

      // Without a block: positions in voxels, no interval.
      const bare = await openView(browser, view(files.head, 'bare-probe'), '#size=64');
      assert.deepEqual(await bare.evaluate(() => vxlView.probe(44, 28, 24)), { level: 248, low: null, high: null, unit: null, mm: null });
      assert.match(await bare.$eval('#probe', (o) => o.textContent), /^crosshair: column 36, row 32, slice 28 \(voxels\) · level \d+$/);
      await bare.close();
    });

    test('a distance between two clicks, in mm with a geometry, else in voxels; cleared', async () => {
      const page = await openView(browser, view(geo, 'measure'), '#size=64&layout=grid');
      assert.deepEqual(await page.evaluate(() => vxlView.measure([1, 2, 3], [4, 6, 3])), { mm: 2.5, voxels: 5 });
      for (const wrong of [[[1, 2], [3, 4, 5]], [[1, 2, 3], 'a'], [[1, 2, NaN], [0, 0, 0]]])
        await assert.rejects(page.evaluate((w) => vxlView.measure(...w), wrong), /two points/);
      await assert.rejects(page.evaluate(() => vxlView.probe(40, 0, 0)), /probe/);
      await page.click('#measure');
      const box = await (await page.$('#axial')).boundingBox();
      const at = (c, r) => [box.x + (c + 0.5) / SHAPE[0] * box.width, box.y + (r + 0.5) / SHAPE[1] * box.height];
      await page.mouse.click(...at(2, 3));
      await page.mouse.click(...at(26, 10));
      assert.equal(await page.$eval('#distance', (o) => o.textContent), 'distance 12.5 mm');
      // The crosshair stayed where it was.
      assert.deepEqual((await page.evaluate(() => vxlView.state())).slice, [10, 15, 20]);
      await page.keyboard.press('c');
      assert.equal(await page.$eval('#distance', (o) => o.textContent), '');
      const bare = await openView(browser, view(files.head, 'measure-bare'), '#size=64');
      assert.deepEqual(await bare.evaluate(() => vxlView.measure([0, 0, 0], [2, 3, 6])), { mm: null, voxels: 7 });
      await bare.close();
      await page.close();
    });

    test('the window in HU, its CT presets, and the colour maps', async () => {
      const page = await openView(browser, view(geo, 'window'), '#size=64');
      assert.deepEqual((await page.evaluate(() => vxlView.state())).window, [4096, 1024]);
      await page.select('#preset', '80,40');
      assert.deepEqual((await page.evaluate(() => vxlView.state())).window, [80, 40]);
      // Brain: from 0 to 80 HU, so the levels below are black, above white.
      const axial = greys(await canvasPixels(page, 'axial'));
      const s = 10;
      axial.forEach((g, i) => {
        const mid = -1024 + (sample(s, Math.floor(i / SHAPE[0]), i % SHAPE[0]) / 8 + 0.5) * 128;
        assert.equal(g, Math.max(0, Math.min(255, Math.round(mid * 255 / 80))), `pixel ${i}`);
      });
      await assert.rejects(page.evaluate(() => vxlView.set({ window: [0, 40] })), /window/);
      // Each map colours grey g as its own: inverted is 255 - g.
      await page.evaluate(() => vxlView.set({ window: [4096, 1024], colormap: 'inverted' }));
      const inverted = await canvasPixels(page, 'axial');
      await page.evaluate(() => vxlView.set({ colormap: 'grey' }));
      const grey = await canvasPixels(page, 'axial');
      for (let i = 0; i < grey.length; i += 4)
        assert.equal(inverted[i + 1], 255 - grey[i + 1]);
      await page.evaluate(() => vxlView.set({ colormap: 'viridis' }));
      const viridis = await canvasPixels(page, 'axial');
      assert.ok(!viridis.equals(grey) && viridis[0] !== viridis[1], 'viridis is no grey');
      await page.close();
    });

    test('each layout shows its panes, slices at a CSS pixel a sample or more, letters clear of captions', async () => {
      const page = await openView(browser, view(files.head, 'layouts'));
      const shown = { row: ['view3d', 'axial', 'coronal', 'sagittal'], grid: ['view3d', 'axial', 'coronal', 'sagittal'],
        axial: ['axial'], coronal: ['coronal'], sagittal: ['sagittal'], '3d': ['view3d'] };
      for (const [layout, panes] of Object.entries(shown)) {
        await page.evaluate((l) => vxlView.set({ layout: l }), layout);
        assert.match(page.url(), new RegExp(`layout=${layout}`));
        const seen = await page.evaluate(() => ['view3d', 'axial', 'coronal', 'sagittal'].filter((id) => document.getElementById(id).getClientRects().length > 0));
        assert.deepEqual(seen, panes, layout);
        for (const id of panes.filter((p) => p !== 'view3d')) {
          const r = await page.evaluate((id) => {
            const rect = (e) => { const b = e.getBoundingClientRect(); return { l: b.left, t: b.top, r: b.right, b: b.bottom }; };
            const box = document.getElementById(id + '-box');
            return { image: rect(document.getElementById(id)), pane: rect(box), width: document.getElementById(id).width,
              caption: rect(box.querySelector('figcaption')), edges: Array.from(box.querySelectorAll('.edge'), rect) };
          }, id);
          assert.ok(r.image.r - r.image.l >= r.width, `${layout}: ${id} at ${r.image.r - r.image.l} CSS pixels for ${r.width} samples`);
          const middle = (a) => [(a.l + a.r) / 2, (a.t + a.b) / 2];
          assert.ok(Math.abs(middle(r.image)[0] - middle(r.pane)[0]) <= 1.5, `${layout}: ${id} centred across`);
          const overlap = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
          for (const e of r.edges) {
            assert.ok(!overlap(e, r.caption) && !overlap(e, r.image), `${layout}: ${id}'s letter clear of the caption and the image`);
            // Beside its edge of the image: within a few pixels of it.
            const gap = Math.min(Math.abs(e.r - r.image.l), Math.abs(e.l - r.image.r), Math.abs(e.b - r.image.t), Math.abs(e.t - r.image.b));
            assert.ok(gap <= 4, `${layout}: ${id}'s letter ${gap} pixels from the image`);
          }
        }
      }
      // A double-click on a slice shows it alone, another goes back.
      await page.evaluate(() => vxlView.set({ layout: 'grid' }));
      const box = await (await page.$('#coronal')).boundingBox();
      await page.mouse.click(box.x + 5, box.y + 5, { clickCount: 2 });
      await page.waitForFunction(() => vxlView.state().layout === 'coronal');
      const alone = await (await page.$('#coronal')).boundingBox();
      await page.mouse.click(alone.x + 5, alone.y + 5, { clickCount: 2 });
      await page.waitForFunction(() => vxlView.state().layout === 'grid');
      assert.deepEqual(page.errors, []);
      await page.close();
    });

    test('keys work after a click on any control, but not while typing in a field', async () => {
      const page = await openView(browser, view(geo, 'focus'), '#size=64');
      let azimuth = (await page.evaluate(() => vxlView.state())).azimuth;
      for (const id of ['mode', 'level', 'tf', 'preset', 'colormap', 'layout', 'planes', 'clip-0', 'reset', 'help-button', 'view3d', 'axial']) {
        await page.click('#' + id);
        await page.keyboard.press('Escape');
        azimuth = (await page.evaluate(() => vxlView.state())).azimuth;
        await page.keyboard.press('ArrowLeft');
        await page.waitForFunction((a) => vxlView.state().azimuth === a + 5, { timeout: 20000 }, azimuth).catch(() => {
          throw new Error(`the arrow key did nothing after a click on #${id}`);
        });
      }
      await page.evaluate(() => vxlView.set({ mode: 'surface' }));
      await page.click('#window', { clickCount: 3 });
      await page.keyboard.type('m100');
      await page.keyboard.press('Enter');
      assert.equal((await page.evaluate(() => vxlView.state())).mode, 'surface');
      assert.deepEqual((await page.evaluate(() => vxlView.state())).window, [100, 1024]);
      await page.close();
    });

    test('the clip box keeps part of the 3D view; a click there puts the crosshair on the surface', async () => {
      // Two bright cubes, one toward the patient's right, one toward the left.
      const file = path.join(work, 'two.vxl');
      volumeFile(file, [31, 31, 31], (s, r, c) => Math.abs(r - 15) <= 5 && Math.abs(s - 15) <= 5 &&
        (Math.abs(c - 6) <= 3 || Math.abs(c - 24) <= 3) ? 248 : 0);
      const page = await openView(browser, view(file, 'clip', '--azimuth', '0', '--elevation', '0'), '#size=62');
      // Seen from the front: the patient's right on the screen's left.
      const halves = async () => {
        const g = greys(await canvasPixels(page, 'view3d'));
        let left = 0, right = 0;
        g.forEach((v, i) => { if (v > 0) { if (i % 62 < 31) left += 1; else right += 1; } });
        return [left > 0, right > 0];
      };
      assert.deepEqual(await halves(), [true, true]);
      await page.evaluate(() => vxlView.set({ clip: [0, 16, 0, 31, 0, 31] }));
      assert.deepEqual(await halves(), [true, false]);
      await page.evaluate(() => vxlView.set({ clip: [16, 31, 0, 31, 0, 31] }));
      assert.deepEqual(await halves(), [false, true]);
      assert.match(page.url(), /clip=16,31,0,31,0,31/);
      // The left cube's front face is at row 10, where the level 100 lies between 0 and 248.
      const box = await (await page.$('#view3d')).boundingBox();
      await page.mouse.click(box.x + box.width * (24.5 / 31), box.y + box.height / 2);
      await page.waitForFunction(() => vxlView.state().slice.join() === '15,10,24');
      await page.close();
    });
  });

  describe('another file, dropped or chosen', () => {
    // Chooses `file` with the page's file button, and waits for the page to
    // take it or to refuse it.
    async function choose(page, file) {
      const before = await page.$eval('#title', (t) => t.textContent);
      await (await page.$('#file')).uploadFile(file);
      await page.waitForFunction((b) => document.getElementById('title').textContent !== b ||
        !document.getElementById('note').hidden, {}, before);
      return page.$eval('#note', (n) => n.hidden ? '' : n.textContent);
    }

    test('a sound file is shown, its geometry read; one with other samples is told of rule 7', async () => {
      const page = await openView(browser, view(files.head, 'drop'), '#size=64');
      const file = path.join(work, 'dropped.vxl');
      const shape = [20, 10, 6];
      const block = '<meta name="vxl-geometry" content="edge=2;origin=1,2,3;window=0,256;unit=HU">\n';
      // An odd comment, so that the samples start at an odd offset (the next file's at an even one).
      volumeFile(file, shape, (s, r, c) => 8 * ((c + r + s) % 32), Buffer.from(block + '.'));
      assert.equal(await choose(page, file), '');
      assert.equal(await page.$eval('#title', (t) => t.textContent), 'dropped.vxl');
      assert.deepEqual((await page.evaluate(() => vxlView.state())).slice, [3, 5, 10]);
      assert.deepEqual(await page.evaluate(() => vxlView.probe(4, 5, 1)), { level: 80, low: 80, high: 88, unit: 'HU', mm: [9, 12, 1] });
      assert.deepEqual(Array.from(greys(await canvasPixels(page, 'sagittal'))).length, 10 * 6);
      assert.equal(await page.$eval('#comment-title', (t) => t.textContent), `Comment (${block.length + 1} bytes)`);
      // The 3D view is the file's: the page of vxl view shows the same picture.
      const viewed = await openView(browser, view(file, 'dropped-view'), '#size=64');
      await page.evaluate(() => vxlView.set({ layout: 'row' }));
      assert.ok((await canvasPixels(page, 'view3d')).equals(await canvasPixels(viewed, 'view3d')));
      await viewed.close();

      const scaled = path.join(work, 'odd.vxl');
      volumeFile(scaled, [4, 3, 2], (s, r, c) => 100 * c + r + s);
      const note = await choose(page, scaled);
      const check = run('vxl', ['check', scaled], work);
      assert.equal(note, `'odd.vxl': ${check.out.split(': failed: ')[1].trim()}; shown scaled, as vxl view shows it.`);
      assert.deepEqual(await page.evaluate(() => vxlView.probe(3, 2, 1).level), 303);

      // One wider than the GPU takes is reduced for the 3D view, as vxl view's page reduces it.
      const most = await page.evaluate(() => document.createElement('canvas').getContext('webgl2').getParameter(0x8073));
      const wide = path.join(work, 'wide-dropped.vxl');
      volumeFile(wide, [most + 1, 4, 2], () => 8);
      assert.match(await choose(page, wide), new RegExp(`reduced, by 2 along the columns \\(${Math.ceil((most + 1) / 2)} x 4 x 2\\)`));
      assert.deepEqual(page.errors, []);
      await page.close();
    });

    test('a broken file is refused in the sentences of vxl check', async () => {
      const page = await openView(browser, view(files.head, 'broken'), '#size=64');
      const good = () => {
        const b = Buffer.alloc(32 + 2 * 24);
        [0x004C5856, 80, 32, 4, 3, 2, 16, 48].forEach((v, i) => b.writeInt32LE(v, 4 * i));
        return b;
      };
      const broken = {
        short: Buffer.from('VXL'),
        magic: (() => { const b = good(); b.writeInt32LE(0x12345678, 0); return b; })(),
        size: (() => { const b = good(); b.writeInt32LE(81, 4); return b; })(),
        offset: (() => { const b = good(); b.writeInt32LE(10, 8); return b; })(),
        bits: (() => { const b = good(); b.writeInt32LE(8, 24); return b; })(),
        dims: (() => { const b = good(); b.writeInt32LE(-4, 12); b.writeInt32LE(0, 20); return b; })(),
        huge: (() => { const b = good(); [2147483647, 2147483647, 2147483647].forEach((v, i) => b.writeInt32LE(v, 12 + 4 * i)); return b; })(),
        image: (() => { const b = good(); b.writeInt32LE(46, 28); return b; })(),
      };
      for (const [name, bytes] of Object.entries(broken)) {
        const file = path.join(work, name + '.vxl');
        fs.writeFileSync(file, bytes);
        const check = run('vxl', ['check', file], work);
        assert.equal(check.status, 1, name);
        const sentences = check.out.split(': failed: ')[1].replace(/ \(samples not checked\)\n$/, '');
        assert.equal(await choose(page, file), `'${name}.vxl': not a sound voxel file: ${sentences}`, name);
        // The page goes on showing the file it had.
        assert.equal(await page.$eval('#title', (t) => t.textContent), 'head');
        await page.evaluate(() => { document.getElementById('note').hidden = true; });
      }
      // One past what the page reads into memory is refused before it is read
      // (a sparse file: no disk is spent on it).
      const big = path.join(work, 'big.vxl');
      fs.writeFileSync(big, '');
      fs.truncateSync(big, 1024 * 1024 * 1024 + 1);
      assert.equal(await choose(page, big), `'big.vxl': 1073741825 bytes, more than this page reads into the browser's memory ` +
        '(1024 MiB); vxl view makes a page of it');
      fs.rmSync(big);
      await page.evaluate(() => { document.getElementById('note').hidden = true; });
      // A malformed geometry block: told in the header panel as vxl check tells it.
      for (const block of ['<meta name="vxl-geometry" content="edge=0">\n', '<meta name="vxl-geometry" content="window=5,1;unit=HU">\n',
        '<meta name="vxl-geometry" content="origin=1,2">\n', '<meta name="vxl-geometry" content="edge=1;edge=2">\n',
        '<meta name="vxl-geometry" content="edge=1e999">\n', '<meta name="vxl-geometry" content="unit=H U">\n',
        '<meta name="vxl-geometry" content="edge=1">\r\n', '<meta name="vxl-geometry" content="edge=1">', '<meta name="vxl-geometry">\n',
        `<meta name="vxl-geometry" content="x=${'1'.repeat(4100)}">\n`]) {
        const file = path.join(work, 'block.vxl');
        volumeFile(file, [4, 3, 2], () => 8, Buffer.from(block));
        const check = run('vxl', ['check', file], work);
        const problem = check.out.match(/, (geometry: .*)\n$/)[1];
        await choose(page, file);
        const rows = Object.fromEntries(await page.$$eval('#header tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
        assert.equal(rows.geometry, problem, block);
        // A fresh title each time, so that the next choice is seen.
        await page.evaluate(() => { document.getElementById('title').textContent = 'head'; });
      }
      // vxl view's own page tells the library's sentence the same way.
      const viewed = await openView(browser, view(path.join(work, 'block.vxl'), 'block'), '#size=64');
      const rows = Object.fromEntries(await viewed.$$eval('#header tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
      assert.equal(rows.geometry, 'geometry: the block is longer than 4096 bytes');
      await viewed.close();
      await page.close();
    });

    test('the hostile comment of a chosen file loads, runs and opens nothing', async () => {
      const { requests, at } = await requestCounter();
      const hostile = `<meta name="vxl-geometry" content="edge=1">\n<html><head><link rel="stylesheet" href="${at}/style.css">
  <meta http-equiv="refresh" content="0; url=${at}/refresh"><script src="${at}/script.js"></script>
  <script>parent.document.title = 'taken'; top.location = '${at}/top'; fetch('${at}/fetch');</script></head>
  <body><p id="text">hostile</p><img src="${at}/image.png"><a id="here" href="${at}/link-here">here</a></body></html>`;
      const file = path.join(work, 'hostile-dropped.vxl');
      volumeFile(file, [8, 8, 8], () => 64, Buffer.from(hostile));
      const page = await openView(browser, view(files.head, 'hostile-drop'), '#size=64');
      const title = await page.title();
      await choose(page, file);
      const comment = () => page.frames().find((f) => f.parentFrame() === page.mainFrame());
      const shown = async () => {
        for (const end = Date.now() + 20000; Date.now() < end;) {
          const text = await comment()?.$eval('#text', (p) => p.textContent).catch(() => null);
          if (text)
            return text;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        return null;
      };
      assert.equal(await shown(), 'hostile');
      await comment().$eval('#here', (a) => a.click());
      assert.equal(await shown(), 'hostile');
      assert.deepEqual(requests, []);
      assert.equal(await page.title(), title);
      assert.equal(await page.$eval('#comment', (f) => f.getAttribute('sandbox')), '');
      await page.close();
    });
  });

  describe('without WebGL2', () => {
    test('one sentence says so, and the slices are shown', async () => {
      const bare = await launch({ webgl: false });
      try {
        const page = await openView(bare, view(files.head, 'bare'));
        const [note, canvasHidden] = await page.evaluate(() => [document.getElementById('no-webgl').textContent,
          document.getElementById('view3d').hidden]);
        assert.match(note, /^This browser offers no WebGL2, so the 3D view cannot be drawn[^.]*\.$/);
        assert.ok(canvasHidden);
        const [columns, rows] = HEAD;
        const s = Math.floor(HEAD[2] / 2);
        assert.deepEqual(Array.from(greys(await canvasPixels(page, 'axial'))),
          Array.from({ length: columns * rows }, (_, i) => head(s, Math.floor(i / columns), i % columns)));
        assert.deepEqual(page.errors, []);
      } finally {
        await bare.close();
      }
    });
  });

  describe('a volume wider than the GPU takes', () => {
    test('is shown reduced, and the page says so', async () => {
      const probe = await browser.newPage();
      const most = await probe.evaluate(() => document.createElement('canvas').getContext('webgl2').getParameter(0x8073));
      await probe.close();
      const file = path.join(work, 'wide.vxl');
      // Seen from above: the columns across, the rows down.
      volumeFile(file, [most + 1, 256, 2], (s, r, c) => (c > most / 4 && c < most / 2 ? 200 : 0));
      const page = await openView(browser, view(file, 'wide', '--mode', 'mip', '--azimuth', '0', '--elevation', '90'),
        '#size=100');
      const note = await page.evaluate(() => document.getElementById('note').textContent);
      assert.match(note, new RegExp(`reduced, by 2 along the columns \\(${Math.ceil((most + 1) / 2)} x 256 x 2\\)`));
      // The bright band from a quarter to half the width shows there.
      const pixels = greys(await canvasPixels(page, 'view3d'));
      const row = pixels.subarray(50 * 100, 51 * 100);
      assert.ok(row[37] > 100 && row[12] === 0 && row[62] === 0, Array.from(row).join(' '));
      await page.close();
    });
  });

  describe('the header panel', () => {
    test('shows the eight fields, the shape and the comment length', async () => {
      const file = path.join(work, 'commented.vxl');
      volumeFile(file, [5, 4, 3], () => 8, Buffer.from('<p>five</p>'));
      const page = await openView(browser, view(file, 'commented'), '#size=64');
      const rows = await page.$$eval('#header tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
      const image = 5 * 4 * 3 * 2;
      assert.deepEqual(rows.slice(0, 10), [['vxType', '0x004c5856'], ['vxSize', String(43 + image)], ['vxOffByte', '43'],
        ['vxLatitude', '5'], ['vxLongitude', '4'], ['vxAltitude', '3'], ['vxBitCount', '16'],
        ['vxSizeImage', String(image)], ['shape', '5 x 4 x 3'], ['comment', '11 bytes']]);
      await page.close();
    });
  });
});
