// The browser tests as CTest runs them: skipped (status 77) with a message
// where Chromium or puppeteer-core is missing, except in CI (CI set), where
// that fails. `npm ci` in this folder installs puppeteer-core.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.VXL_CHROMIUM || '/usr/bin/chromium-headless-shell';
const missing = [];
if (!fs.existsSync(chromium))
  missing.push(`${chromium} (apt-get install chromium-headless-shell)`);
if (!fs.existsSync(path.join(here, 'node_modules', 'puppeteer-core')))
  missing.push(`puppeteer-core (npm ci in ${here})`);
if (missing.length) {
  if (process.env.CI) {
    console.error(`missing in CI: ${missing.join(', ')}`);
    process.exit(1);
  }
  console.log(`skipped: missing ${missing.join(', ')}`);
  process.exit(77);
}
const tests = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', ...tests], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
