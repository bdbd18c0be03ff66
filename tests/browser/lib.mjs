// What the browser tests share: the tools under test (as the other suites
// find them: VXL_VXL, VXL_RUNNER, else this build's), voxel files written
// here byte by byte, Chromium on the software GPU, and pixels read out of
// it. PNG files are decoded by Chromium itself, a reader users have.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const CHROMIUM = process.env.VXL_CHROMIUM || '/usr/bin/chromium-headless-shell';

function tool(name) {
  const chosen = { vxl: 'VXL_VXL', vxlconv: 'VXL_CONV', vxgenslices: 'VXL_GEN' }[name];
  const given = process.env[chosen] || process.env[chosen.replace('VXL_', 'VXL_DEFAULT_')];
  const runner = (process.env.VXL_RUNNER || '').split(/\s+/).filter(Boolean);
  return [...runner, given];
}

// Runs a tool in `cwd`; returns its status and both streams as text.
export function run(name, args, cwd) {
  const [program, ...before] = tool(name);
  const r = spawnSync(program, [...before, ...args], { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.error)
    throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Runs a tool that must succeed.
export function must(name, args, cwd) {
  const r = run(name, args, cwd);
  if (r.status !== 0)
    throw new Error(`${name} ${args.join(' ')}: status ${r.status}\n${r.out}${r.err}`);
  return r;
}

export function workdir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vxl-browser-'));
}

// A sound voxel file of sample(s, r, c), little-endian, behind `comment`.
export function volumeFile(file, [columns, rows, slices], sample, comment = Buffer.alloc(0)) {
  const image = columns * rows * slices * 2;
  const offset = 32 + comment.length;
  const bytes = Buffer.alloc(offset + image);
  [0x004C5856, offset + image, offset, columns, rows, slices, 16, image].forEach((v, i) => bytes.writeInt32LE(v, 4 * i));
  comment.copy(bytes, 32);
  let at = offset;
  for (let s = 0; s < slices; ++s)
    for (let r = 0; r < rows; ++r)
      for (let c = 0; c < columns; ++c, at += 2)
        bytes.writeUInt16LE(sample(s, r, c), at);
  fs.writeFileSync(file, bytes);
}

// The synthetic head phantom, converted: a realistic CT volume.
export function phantom(dir) {
  fs.mkdirSync(path.join(dir, 'slices'));
  must('vxgenslices', ['slices'], dir);
  must('vxlconv', ['slices', 'phantom.vxl'], dir);
  return path.join(dir, 'phantom.vxl');
}

// Chromium with WebGL2 on SwiftShader, offline: no first-run work, no
// component updates, no network of its own, a fresh profile.
export async function launch({ webgl = true } = {}) {
  const profile = workdir();
  const args = [
    '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  ];
  if (!webgl)
    args.push('--disable-webgl', '--disable-3d-apis');
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');  // root has no sandbox to enter
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, userDataDir: profile, args, headless: true });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// Opens a page of vxl view at `fragment` and waits for its first frame;
// the page's errors are collected in page.errors.
export async function openView(browser, html, fragment = '', viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  await page.setViewport(viewport);
  await page.goto('file://' + html + fragment);
  await page.evaluate(() => window.vxlView.ready);
  return page;
}

// The RGBA bytes of a canvas of the page.
export async function canvasPixels(page, id) {
  return Buffer.from(await page.evaluate((id) => {
    const c = document.getElementById(id);
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext('2d');
    g.drawImage(c, 0, 0);
    const data = g.getImageData(0, 0, c.width, c.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 8192)
      text += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
    return btoa(text);
  }, id), 'base64');
}

// A PNG file's pixels as RGBA, decoded by Chromium, with no colour
// conversion: { width, height, data }.
export async function decodePng(browser, file) {
  const page = await browser.newPage();
  try {
    const result = await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }),
        { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      const data = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      let text = '';
      for (let i = 0; i < data.length; i += 8192)
        text += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
      return { width: bitmap.width, height: bitmap.height, data: btoa(text) };
    }, fs.readFileSync(file).toString('base64'));
    return { width: result.width, height: result.height, data: Buffer.from(result.data, 'base64') };
  } finally {
    await page.close();
  }
}

// How two RGBA pictures of the same size differ: the share of pixels where
// some colour differs by more than `by`, and the largest difference.
export function compare(a, b, by = 8) {
  if (a.length !== b.length)
    throw new Error(`pictures of ${a.length / 4} and ${b.length / 4} pixels`);
  let off = 0, worst = 0;
  for (let i = 0; i < a.length; i += 4) {
    const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
    worst = Math.max(worst, d);
    if (d > by)
      off += 1;
  }
  return { share: off / (a.length / 4), worst };
}

// The grey level of every pixel of an RGBA picture (its red).
export function greys(rgba) {
  const out = new Uint8Array(rgba.length / 4);
  for (let i = 0; i < out.length; ++i)
    out[i] = rgba[4 * i];
  return out;
}

export { execFileSync, fs, path };
