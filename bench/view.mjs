// vxl view's rows of bench/run.sh, on one voxel file:
// - vxl view against `gzip -1` of the file (hyperfine, medians, warm
//   caches), and its peak resident memory (GNU time);
// - its page in Chromium on the software GPU (SwiftShader): the page's size,
//   the time from navigation to the first full frame at 512 x 512, and the
//   time of a full frame while turning (set() stepping the azimuth by 5
//   degrees) at 256 x 256 and 512 x 512 in each mode, medians.
// - then side by side with NiiVue in the same Chromium, with SwiftShader
//   pinned to 4 cores (VXL_BENCH_CPUS, default 0-3): the page and NiiVue on
//   the same samples, FILE.vxl and a noisy 512 x 512 x 400 volume made here,
//   runs interleaved (VXL_BENCH_RUNS, default 5): navigation to the first
//   frame, and the frame while turning at 512 x 512 in each of the page's
//   modes against NiiVue's render frame (it has one render mode), medians.
// Uses tests/browser's puppeteer-core (npm ci there) and NiiVue, the peer,
// as bench/view/package-lock.json pins it (npm ci in bench/view); without
// NiiVue the side-by-side rows are skipped.
//   node bench/view.mjs VXL FILE.vxl WORK_DIR [side]   (side: the side-by-side rows alone)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [vxl, volume, work, only] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const cpus = process.env.VXL_BENCH_CPUS || '0-3';
const runs = Number(process.env.VXL_BENCH_RUNS || 5);
// SwiftShader draws on the threads of Chromium's GPU process: the browser is
// started through taskset, so all of it runs on those cores alone.
fs.mkdirSync(work, { recursive: true });
const pinned = path.join(work, 'chromium-pinned');
fs.writeFileSync(pinned, `#!/bin/sh\nexec taskset -c ${cpus} ${process.env.VXL_CHROMIUM || '/usr/bin/chromium-headless-shell'} "$@"\n`,
  { mode: 0o755 });
process.env.VXL_CHROMIUM = pinned;
const { launch } = await import('../tests/browser/lib.mjs');
const html = path.join(work, 'view.html');
const median = (list) => { const s = [...list].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const row = (what, ...cells) => console.log(what.padEnd(44) + cells.map((c) => String(c).padStart(10)).join(' '));

if (only !== 'side') {
  // The tool against gzip -1 of the same file, each writing its own output.
  const copy = path.join(work, 'copy.vxl');
  fs.copyFileSync(volume, copy);
  const timings = path.join(work, 'view.json');
  execFileSync('hyperfine', ['-N', '--style', 'none', '--warmup', '2', '--runs', '20', '--export-json', timings,
    `${vxl} view ${copy} ${html} --force --quiet`, `gzip -1 -k -f ${copy}`], { stdio: 'ignore' });
  const [tool, gzip] = JSON.parse(fs.readFileSync(timings, 'utf8')).results.map((r) => r.median * 1000);
  execFileSync('/usr/bin/time', ['-f', '%M', '-o', path.join(work, 'peak.txt'), vxl, 'view', copy, html, '--force',
    '--quiet']);
  const peak = fs.readFileSync(path.join(work, 'peak.txt'), 'utf8').trim().split('\n').pop();
  console.log();
  row('vxl view (warm, medians)', 'tool ms', 'base ms', 'ratio', 'target');
  row('vxl view vs gzip -1 of the file', tool.toFixed(1), gzip.toFixed(1), (tool / gzip).toFixed(3), '2.00');
  row('vxl view, peak resident memory, KiB', peak);

  const text = fs.readFileSync(html, 'latin1');
  const volumeText = /id="vxl-volume">([^<]*)</.exec(text)[1].length;
  const browser = await launch();
  try {
    const firsts = [];
    let page;
    for (let run = 0; run < 5; ++run) {
      await page?.close();
      page = await browser.newPage();
      await page.setViewport({ width: 1400, height: 1000 });
      await page.goto('file://' + html + '#size=512');
      firsts.push(await page.evaluate(async () => {
        await vxlView.ready;
        return performance.getEntriesByName('vxl-view-ready')[0].startTime;
      }));
    }
    const frames = [];
    for (const mode of ['surface', 'volume', 'mip'])
      for (const size of [256, 512]) {
        const times = await page.evaluate(async (mode, size) => {
          await vxlView.set({ mode, size, azimuth: 30, elevation: 20 });
          const each = [];
          for (let step = 1; step <= 36; ++step) {
            const t = performance.now();
            await vxlView.set({ azimuth: 30 + 5 * step });
            each.push(performance.now() - t);
          }
          return each;
        }, mode, size);
        frames.push([mode, size, median(times)]);
      }
    const renderer = await page.evaluate(() => {
      const gl = document.createElement('canvas').getContext('webgl2');
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    });
    console.log(`\nvxl view's page in ${await browser.version()}, ${renderer}`);
    row('page', 'bytes', 'target');
    row('the whole HTML file', text.length, 2500000);
    row('the page without the volume', text.length - volumeText, 65536);
    row('navigation to the first full frame, 512', `${median(firsts).toFixed(0)} ms`, '1500 ms');
    row('full frame while turning (medians)', 'ms', 'target');
    for (const [mode, size, ms] of frames)
      row(`${mode} at ${size} x ${size}`, ms.toFixed(1), size === 256 ? 150 : '-');
  } finally {
    await browser.close();
  }
}

await sideBySide();

// The samples of a voxel file as the page holds them, one byte each.
function vxlBytes(file) {
  const b = fs.readFileSync(file);
  const [offset, nx, ny, nz] = [8, 12, 16, 20].map((at) => b.readInt32LE(at));
  const n = nx * ny * nz;
  const s = new Uint16Array(n);
  for (let i = 0; i < n; ++i)
    s[i] = b.readUInt16LE(offset + 2 * i);
  let most = 0;
  for (let i = 0; i < n; ++i)
    if (s[i] > most) most = s[i];
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; ++i)
    bytes[i] = most <= 248 ? s[i] : Math.floor((s[i] * 248 + Math.floor(most / 2)) / most);
  return { shape: [nx, ny, nz], bytes };
}

// The same bytes as an 8-bit NIfTI-1 file, 1 mm voxels.
function writeNifti(file, { shape, bytes }) {
  const h = Buffer.alloc(352);
  h.writeInt32LE(348, 0);
  [3, ...shape, 1, 1, 1, 1].forEach((v, i) => h.writeInt16LE(v, 40 + 2 * i));
  h.writeInt16LE(2, 70);   // unsigned char
  h.writeInt16LE(8, 72);
  [1, 1, 1, 1, 1, 1, 1, 1].forEach((v, i) => h.writeFloatLE(v, 76 + 4 * i));
  h.writeFloatLE(352, 108);
  h.writeFloatLE(1, 112);
  h.writeFloatLE(0, 116);
  h.writeUInt8(2, 123);    // mm
  h.writeFloatLE(248, 124);
  h.writeFloatLE(0, 128);
  h.writeInt16LE(1, 254);  // sform: the voxel indices in mm
  [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]].forEach((r, j) => r.forEach((v, i) => h.writeFloatLE(v, 280 + 16 * j + 4 * i)));
  h.write('n+1\0', 344, 'latin1');
  fs.writeFileSync(file, Buffer.concat([h, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length)]));
}

// A 512 x 512 x 400 volume of levels as a scanner's low-dose series looks:
// a head-shaped ellipsoid of soft tissue in a shell of bone, and noise
// everywhere, the air too, so that few blocks are clear in any mode.
function writeNoisy(file) {
  const [nx, ny, nz] = [512, 512, 400];
  const image = nx * ny * nz * 2, offset = 32;
  const b = Buffer.alloc(offset + image);
  [0x004C5856, offset + image, offset, nx, ny, nz, 16, image].forEach((v, i) => b.writeInt32LE(v, 4 * i));
  let seed = 0x9e3779b9;
  const uniform = () => {   // xorshift32
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed / 4294967296;
  };
  const noise = () => uniform() + uniform() + uniform() - 1.5;   // about +-1.5, sd 0.5
  let at = offset;
  for (let z = 0; z < nz; ++z)
    for (let y = 0; y < ny; ++y)
      for (let x = 0; x < nx; ++x, at += 2) {
        const r = Math.hypot((x - 256) / 200, (y - 256) / 230, (z - 200) / 180);
        const mean = r > 1 ? 16 : r > 0.92 ? 170 : 72;
        const v = Math.round(mean + (r > 1 ? 16 : 40) * noise());
        b.writeUInt16LE(Math.max(0, Math.min(248, v)), at);
      }
  fs.writeFileSync(file, b);
}

// The page and NiiVue on each volume, run after run in turn.
async function sideBySide() {
  const niivue = path.join(here, 'view', 'node_modules', '@niivue', 'niivue', 'build', 'index.min.js');
  if (!fs.existsSync(niivue)) {
    console.log('\nNiiVue is not installed (npm ci in bench/view): the side-by-side rows are skipped');
    return;
  }
  const version = JSON.parse(fs.readFileSync(path.join(path.dirname(niivue), '..', 'package.json'), 'utf8')).version;
  const noisy = path.join(work, 'noisy.vxl');
  writeNoisy(noisy);
  const volumes = [['CThead', volume], ['noisy 512 x 512 x 400', noisy]].map(([name, file], i) => {
    const html = path.join(work, `side-${i}.html`), nii = `side-${i}.nii`;
    execFileSync(vxl, ['view', file, html, '--force', '--quiet']);
    writeNifti(path.join(work, nii), vxlBytes(file));
    return { name, page: path.basename(html), nii };
  });
  fs.writeFileSync(path.join(work, 'niivue.html'), `<!DOCTYPE html>
<html><body style="margin:0"><canvas id="gl" width="512" height="512" style="width:512px;height:512px"></canvas>
<script type="module">
// The package's one-file build exports its module's text.
import { esm } from './niivue.min.js';
const { Niivue } = await import('data:text/javascript,' + esm);
const canvas = document.getElementById('gl');
const nv = new Niivue({ isResizeCanvas: false, forceDevicePixelRatio: 1, logLevel: 'silent' });
await nv.attachToCanvas(canvas);
nv.setSliceType(nv.sliceTypeRender);
await nv.loadVolumes([{ url: './' + location.hash.slice(1) }]);
const gl = canvas.getContext('webgl2'), pixel = new Uint8Array(4);
const frame = (azimuth, elevation) => {
  nv.scene.renderAzimuth = azimuth;
  nv.scene.renderElevation = elevation;
  nv.drawScene();
  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);   // done when the GPU is
};
frame(30, 20);
performance.mark('niivue-ready');
window.bench = { frame };
</script></body></html>
`);
  // Pages and module scripts from one local origin (a module is not run from file://).
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.nii': 'application/octet-stream' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).slice(1);
    const file = name === 'niivue.min.js' ? niivue : path.join(work, path.basename(name));
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}/`;
  const load = [];
  const browser = await launch();
  const turns = (first) => Array.from({ length: 36 }, (_, k) => first + 5 * (k + 1));
  try {
    const results = volumes.map(() => ({ first: [], vxlFirst: [], modes: { surface: [], volume: [], mip: [] }, peer: [] }));
    for (let run = 0; run < runs; ++run) {
      load.push(os.loadavg()[0]);
      for (const [v, vol] of volumes.entries()) {
        const order = run % 2 === 0 ? ['vxl', 'niivue'] : ['niivue', 'vxl'];
        for (const who of order) {
          const page = await browser.newPage();
          await page.setViewport({ width: 1400, height: 1000 });
          if (who === 'vxl') {
            await page.goto(origin + vol.page + '#size=512', { timeout: 0 });
            results[v].vxlFirst.push(await page.evaluate(async () => {
              await vxlView.ready;
              return performance.getEntriesByName('vxl-view-ready')[0].startTime;
            }));
            for (const mode of ['surface', 'volume', 'mip'])
              results[v].modes[mode].push(median(await page.evaluate(async (mode, steps) => {
                await vxlView.set({ mode, size: 512, azimuth: 30, elevation: 20 });
                const each = [];
                for (const azimuth of steps) {
                  const t = performance.now();
                  await vxlView.set({ azimuth });
                  each.push(performance.now() - t);
                }
                return each;
              }, mode, turns(30))));
          } else {
            await page.goto(origin + 'niivue.html#' + vol.nii, { timeout: 0 });
            await page.waitForFunction(() => window.bench, { timeout: 0, polling: 50 });
            results[v].first.push(await page.evaluate(() => performance.getEntriesByName('niivue-ready')[0].startTime));
            results[v].peer.push(median(await page.evaluate((steps) => steps.map((azimuth) => {
              const t = performance.now();
              window.bench.frame(azimuth, 20);
              return performance.now() - t;
            }), turns(30))));
          }
          await page.close();
        }
      }
    }
    console.log(`\nvxl view's page beside NiiVue ${version}, ${await browser.version()}, SwiftShader on cores ${cpus}, ` +
      `${runs} runs in turn, medians (load average ${Math.min(...load).toFixed(1)} to ${Math.max(...load).toFixed(1)})`);
    row('volume, row', 'page ms', 'NiiVue ms', 'ratio', 'target');
    for (const [v, vol] of volumes.entries()) {
      const r = results[v], peer = median(r.peer);
      const first = median(r.vxlFirst), peerFirst = median(r.first);
      row(`${vol.name}, first frame`, first.toFixed(0), peerFirst.toFixed(0), (first / peerFirst).toFixed(3), '0.20');
      for (const mode of ['surface', 'volume', 'mip']) {
        const ms = median(r.modes[mode]);
        row(`${vol.name}, ${mode} frame while turning`, ms.toFixed(1), peer.toFixed(1), (ms / peer).toFixed(3), '0.50');
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
}
