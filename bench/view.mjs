// vxl view's rows of bench/run.sh, on one voxel file:
// - vxl view against `gzip -1` of the file (hyperfine, medians, warm
//   caches), and its peak resident memory (GNU time);
// - its page in Chromium on the software GPU (SwiftShader): the page's size,
//   the time from navigation to the first full frame at 512 x 512, and the
//   time of a full frame while turning (set() stepping the azimuth by 5
//   degrees) at 256 x 256 and 512 x 512 in each mode, medians.
// Uses tests/browser's puppeteer-core (npm ci there).
//   node bench/view.mjs VXL FILE.vxl WORK_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from '../tests/browser/lib.mjs';

const [vxl, volume, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const html = path.join(work, 'view.html');
const median = (list) => { const s = [...list].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const row = (what, ...cells) => console.log(what.padEnd(44) + cells.map((c) => String(c).padStart(10)).join(' '));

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
