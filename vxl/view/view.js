// vxl view's page: the volume that `vxl view` inlined, drawn in 3D on the
// GPU the way `vxl render` draws it (the shaders port its ray caster), three
// slices the way `vxl preview` draws them, and the file's header and
// comment. Everything it needs is in this file; it asks the network for
// nothing. window.vxlView lets programs and tests drive it.
'use strict';
(function () {
  // Past these the 3D texture is made of the volume reduced by a whole
  // factor along the axes at fault (the slices always show every sample).
  const TEXTURE_BUDGET = 512 * 1024 * 1024;  // bytes, one a sample
  const BLOCK = 16;                          // cells a side of the blocks passed over; as the shader's
  const MODES = ['surface', 'volume', 'mip'];
  const LEVEL_TOP = 248;
  // Bone alone: the default transfer function without its skin.
  const BONE = [[92, 0, 1, 0.95, 0.85], [100, 0, 1, 0.95, 0.85], [130, 0.6, 1, 0.95, 0.85], [248, 0.9, 1, 1, 1]];

  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });
  window.vxlView = Object.freeze({ ready, set, state });

  const $ = (id) => document.getElementById(id);
  let facts = null;        // what vxl view wrote about the file
  let samples = null;      // the volume, one byte a sample, columns fastest
  let shape = [1, 1, 1];   // columns, rows, slices
  let presets = {};        // transfer functions by name
  let first = null;        // the view the page opened with, for reset
  let view = null;         // the view now
  let explicitSize = false;
  let gpu = null;          // the 3D view's WebGL2 state, or null without it
  let drawn = 0;           // full frames drawn, for the waiters below
  let waiters = [];        // promises of set() and ready, waiting for a full frame
  let scheduled = false, wantFull = true;

  document.addEventListener('DOMContentLoaded', () => {
    start().catch((e) => fail(String(e && e.message || e)));
  });

  function fail(sentence) {
    const note = $('note');
    note.textContent = sentence;
    note.hidden = false;
    resolveReady();
  }

  async function start() {
    facts = JSON.parse($('vxl-facts').textContent);
    shape = facts.shape;
    presets = { default: facts.transfer.default, bone: BONE };
    if (facts.transfer.file)
      presets.file = facts.transfer.file;
    fillControls();
    showHeader();
    showComment();

    samples = await inflate($('vxl-volume').textContent);
    $('vxl-volume').textContent = '';  // the text is held once, as bytes
    if (samples.length !== shape[0] * shape[1] * shape[2])
      throw new Error(`The volume holds ${samples.length} samples, not the ${shape.join(' x ')} its header says.`);

    first = {
      mode: facts.view.mode, level: facts.view.level, tf: facts.view.tf,
      azimuth: facts.view.azimuth, elevation: facts.view.elevation, zoom: 1,
      slice: [Math.floor(shape[2] / 2), Math.floor(shape[1] / 2), Math.floor(shape[0] / 2)],
      // The slices as vxl preview draws them: the samples themselves, or
      // scaled so that the largest is white.
      window: facts.levels ? [255, 127.5] : [LEVEL_TOP, LEVEL_TOP / 2],
    };
    view = Object.assign({}, first, { slice: first.slice.slice(), window: first.window.slice() });
    const asked = parseFragment(location.hash);
    if (asked.size !== undefined)
      explicitSize = true;
    Object.assign(view, asked);

    let trouble = 'This browser offers no WebGL2, so the 3D view cannot be drawn; the slices below are.';
    try {
      gpu = startGpu();
    } catch (e) {
      trouble = `The 3D view cannot be drawn here: ${e.message}; the slices below can.`;
    }
    if (!gpu) {
      $('no-webgl').textContent = trouble;
      $('no-webgl').hidden = false;
      $('view3d').hidden = true;
      for (const id of ['mode', 'level', 'tf', 'save'])
        $(id).disabled = true;
    }
    layout();
    listen();
    showControls();
    drawSlices();
    writeFragment();
    if (gpu) {
      waiters.push({ frame: 1, resolve: () => { performance.mark('vxl-view-ready'); resolveReady(); } });
      schedule(true);
    } else {
      resolveReady();
    }
  }

  // ---- the volume and the comment as vxl view wrote them ----

  // Base64 in lines, as vxl view writes it (both decoders pass over the
  // line breaks).
  function fromBase64(text) {
    if (Uint8Array.fromBase64)
      return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
      bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  async function inflate(text) {
    if (typeof DecompressionStream !== 'function')
      throw new Error('This browser cannot inflate the volume (it has no DecompressionStream).');
    const packed = fromBase64(text);
    const stream = new Blob([packed]).stream().pipeThrough(new DecompressionStream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // The comment is a document of its own from an untrusted file: shown in a
  // frame without scripts, forms, popups or an origin, under this page's
  // policy (a srcdoc frame inherits it), so it can load and run nothing.
  function showComment() {
    const bytes = fromBase64($('vxl-comment').textContent);
    $('vxl-comment').textContent = '';
    $('comment-title').textContent = `Comment (${bytes.length} bytes)`;
    if (bytes.length === 0) {
      $('comment').hidden = true;
      return;
    }
    let decoder;
    try {
      decoder = new TextDecoder(charsetOf(bytes));
    } catch (e) {
      decoder = new TextDecoder('utf-8');
    }
    const frame = $('comment');
    const text = withoutRefresh(decoder.decode(bytes));
    frame.srcdoc = text;
    // A link in the comment may take its frame elsewhere, which the policy
    // refuses with an error page: the comment is put back (at most once a
    // second, so that nothing can make this loop).
    let loads = 0, restored = 0;
    frame.addEventListener('load', () => {
      loads += 1;
      if (loads === 1 || frame.dataset.restoring) {
        delete frame.dataset.restoring;
        return;
      }
      if (performance.now() - restored < 1000)
        return;
      restored = performance.now();
      frame.dataset.restoring = '1';
      frame.srcdoc = text;
    });
  }

  // The comment without its <meta http-equiv=refresh>, which would take its
  // frame to an error page at once (the policy refuses the address). Parsed
  // by DOMParser, which runs and loads nothing.
  function withoutRefresh(text) {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const refreshes = Array.from(doc.querySelectorAll('meta[http-equiv]')).filter((m) => /^\s*refresh\s*$/i.test(m.httpEquiv));
    if (refreshes.length === 0)
      return text;
    for (const meta of refreshes)
      meta.remove();
    return '<!DOCTYPE html>' + doc.documentElement.outerHTML;
  }

  // The encoding the comment names for itself, found as a browser finds it
  // in a document's first 1024 bytes: a byte order mark, else <meta
  // charset=...> or <meta http-equiv=Content-Type content="...; charset=...">.
  function charsetOf(bytes) {
    if (bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF)
      return 'utf-8';
    if (bytes[0] === 0xFE && bytes[1] === 0xFF)
      return 'utf-16be';
    if (bytes[0] === 0xFF && bytes[1] === 0xFE)
      return 'utf-16le';
    const head = new TextDecoder('windows-1252').decode(bytes.subarray(0, 1024));
    for (const meta of head.match(/<meta\b[^>]*>/gi) || []) {
      const named = /\bcharset\s*=\s*["']?\s*([^\s"';>\/]+)/i.exec(meta);
      if (named)
        return named[1];
    }
    return 'utf-8';
  }

  function showHeader() {
    const names = ['vxType', 'vxSize', 'vxOffByte', 'vxLatitude', 'vxLongitude', 'vxAltitude', 'vxBitCount',
      'vxSizeImage'];
    const rows = names.map((name, i) => [name, i === 0 ? '0x' + facts.header[i].toString(16).padStart(8, '0')
      : String(facts.header[i])]);
    rows.push(['shape', `${shape[0]} x ${shape[1]} x ${shape[2]}`]);
    rows.push(['comment', `${facts.header[2] - 32} bytes`]);
    rows.push(['samples', facts.levels ? `levels, 0 to ${facts.largest}`
      : `0 to ${facts.largest}, shown x ${LEVEL_TOP} / ${facts.largest}`]);
    const table = $('header');
    for (const [name, value] of rows) {
      const tr = table.insertRow();
      const th = document.createElement('th');
      th.textContent = name;
      tr.appendChild(th);
      tr.insertCell().textContent = value;
    }
  }

  // ---- the view: its keys, checked, in the fragment and in set() ----

  // Each key's reader: the value from its text (the fragment's) or as given
  // (set()'s), or undefined when it is none.
  const KEYS = {
    mode: (v) => MODES.includes(v) ? v : undefined,
    azimuth: (v) => finite(v),
    elevation: (v) => finite(v),
    zoom: (v) => { const z = finite(v); return z !== undefined && z >= 0.05 && z <= 100 ? z : undefined; },
    slice: (v) => {
      const s = numbers(v, 3);
      if (!s || s.some((x, a) => !Number.isInteger(x) || x < 0 || x >= shape[2 - a]))
        return undefined;
      return s;
    },
    size: (v) => { const s = finite(v); return Number.isInteger(s) && s >= 16 && s <= 4096 ? s : undefined; },
    level: (v) => { const l = finite(v); return l !== undefined && l >= 0 && l <= LEVEL_TOP ? l : undefined; },
    tf: (v) => Object.prototype.hasOwnProperty.call(presets, v) ? v : undefined,
    window: (v) => {
      const w = numbers(v, 2);
      return w && w[0] >= 1 && w[0] <= 255 && w[1] >= 0 && w[1] <= 255 ? w : undefined;
    },
  };

  function finite(v) {
    const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
    return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
  }

  function numbers(v, count) {
    const list = typeof v === 'string' ? v.split(',').map(finite) : Array.isArray(v) ? v.map(finite) : [];
    return list.length === count && list.every((x) => x !== undefined) ? list : undefined;
  }

  // The fragment's keys that read well; the others are left as they were.
  function parseFragment(hash) {
    const asked = {};
    for (const [key, text] of new URLSearchParams(hash.replace(/^#/, ''))) {
      if (!Object.prototype.hasOwnProperty.call(KEYS, key))
        continue;
      const value = KEYS[key](text);
      if (value !== undefined)
        asked[key] = value;
    }
    return asked;
  }

  function state() {
    if (!view)
      return null;
    return {
      mode: view.mode, azimuth: view.azimuth, elevation: view.elevation, zoom: view.zoom,
      slice: view.slice.slice(), size: currentSize(), level: view.level, tf: view.tf, window: view.window.slice(),
    };
  }

  function fragment() {
    const s = state();
    const parts = [];
    for (const key of ['mode', 'azimuth', 'elevation', 'zoom', 'slice', 'size', 'level', 'tf', 'window']) {
      if (key === 'size' && !explicitSize)
        continue;
      parts.push(`${key}=${Array.isArray(s[key]) ? s[key].join(',') : s[key]}`);
    }
    return '#' + parts.join('&');
  }

  function writeFragment() {
    const hash = fragment();
    if (location.hash === hash)
      return;
    try {
      history.replaceState(null, '', hash);
    } catch (e) {
      location.hash = hash;  // where the history cannot be rewritten (some file: pages)
    }
  }

  // Changes the view: every key checked first, then all at once. Resolves
  // once a full frame of the new view is on screen.
  function set(asked) {
    if (!view)
      return ready.then(() => view ? set(asked) : Promise.reject(new Error('vxlView: the page shows no volume')));
    if (asked === null || typeof asked !== 'object')
      return Promise.reject(new TypeError('vxlView.set takes an object of the fragment\'s keys'));
    const changes = {};
    for (const key of Object.keys(asked)) {
      if (!Object.prototype.hasOwnProperty.call(KEYS, key))
        return Promise.reject(new TypeError(`vxlView.set: no key '${key}'`));
      const value = KEYS[key](asked[key]);
      if (value === undefined)
        return Promise.reject(new RangeError(`vxlView.set: ${key} ${JSON.stringify(asked[key])} is out of range`));
      changes[key] = value;
    }
    return change(changes, true);
  }

  // The one way the view changes: from set(), the fragment, the controls,
  // the pointer and the keys. A full frame, unless `full` is false (a drag
  // in progress); the promise resolves when the next full frame is drawn.
  function change(changes, full) {
    if ('size' in changes)
      explicitSize = true;
    Object.assign(view, changes);
    if ('size' in changes)
      layout();
    if ('slice' in changes || 'window' in changes)
      drawSlices();
    showControls();
    writeFragment();
    if (!gpu)
      return Promise.resolve();
    const done = new Promise((resolve) => waiters.push({ frame: drawn + 1, resolve }));
    schedule(full);
    return done;
  }

  // ---- layout ----

  function currentSize() {
    if (explicitSize)
      return view.size;
    // What fits the window beside the column of slices.
    const bar = $('bar').getBoundingClientRect().height;
    const side = Math.min((window.innerWidth - 60) * 0.75, window.innerHeight - bar - 40);
    return Math.max(128, Math.min(4096, Math.floor(side)));
  }

  function layout() {
    const side = currentSize();
    const canvas = $('view3d');
    canvas.style.width = canvas.style.height = `${side}px`;
    // Each slice fits a square box a third of the 3D view's side, at the
    // volume's proportions (voxels are cubes).
    const box = Math.max(96, Math.floor((side - 2 * 10) / 3) - 34);
    const fit = (id, w, h) => {
      const k = box / Math.max(w, h);
      const el = $(id);
      el.style.width = `${Math.max(1, Math.round(w * k))}px`;
      el.style.height = `${Math.max(1, Math.round(h * k))}px`;
    };
    fit('axial', shape[0], shape[1]);
    fit('coronal', shape[0], shape[2]);
    fit('sagittal', shape[1], shape[2]);
    for (const id of ['axial', 'coronal', 'sagittal'])
      $(id + '-box').style.width = `${box}px`;
    if (samples)
      placeCrosses();
    if (gpu)
      schedule(true);
  }

  // ---- controls, pointer and keys ----

  function fillControls() {
    const tf = $('tf');
    for (const name of Object.keys(presets)) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name === 'file' ? `--tf ${facts.transfer.fileName}` : name === 'bone' ? 'bone only' : 'default';
      tf.appendChild(option);
    }
  }

  function showControls() {
    $('mode').value = view.mode;
    $('level').value = view.level;
    $('level-value').textContent = String(view.level);
    $('tf').value = view.tf;
    $('window').value = view.window[0];
    $('window-level').value = view.window[1];
    $('level-control').classList.toggle('disabled', view.mode !== 'surface');
    $('tf-control').classList.toggle('disabled', view.mode !== 'volume');
    $('axial-index').textContent = `slice ${view.slice[0]}`;
    $('coronal-index').textContent = `row ${view.slice[1]}`;
    $('sagittal-index').textContent = `column ${view.slice[2]}`;
  }

  function listen() {
    $('mode').addEventListener('change', (e) => change({ mode: e.target.value }, true));
    $('level').addEventListener('input', (e) => change({ level: Number(e.target.value) }, true));
    $('tf').addEventListener('change', (e) => change({ tf: e.target.value }, true));
    $('window').addEventListener('input', (e) => change({ window: [Number(e.target.value), view.window[1]] }, true));
    $('window-level').addEventListener('input', (e) => change({ window: [view.window[0], Number(e.target.value)] }, true));
    $('reset').addEventListener('click', reset);
    $('save').addEventListener('click', savePicture);
    $('help-button').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });
    window.addEventListener('hashchange', () => {
      const asked = parseFragment(location.hash);
      if (Object.keys(asked).length)
        change(asked, true);
    });
    window.addEventListener('resize', () => { if (!explicitSize) layout(); });
    document.addEventListener('keydown', key);
    listenTurning();
    listenSlices();
  }

  function reset() {
    change({
      mode: first.mode, level: first.level, tf: first.tf, azimuth: first.azimuth, elevation: first.elevation,
      zoom: 1, slice: first.slice.slice(), window: first.window.slice(),
    }, true);
  }

  // Drag turns the head as if held: right turns its face to the right,
  // down tilts its top toward the eye. While dragging, frames are drawn at
  // half the side; the drag's end draws the full one.
  function listenTurning() {
    const canvas = $('view3d');
    let grip = null;
    canvas.addEventListener('pointerdown', (e) => {
      if (e.button !== 0)
        return;
      canvas.setPointerCapture(e.pointerId);
      canvas.classList.add('turning');
      grip = { id: e.pointerId, x: e.clientX, y: e.clientY, azimuth: view.azimuth, elevation: view.elevation };
    });
    canvas.addEventListener('pointermove', (e) => {
      if (!grip || e.pointerId !== grip.id)
        return;
      const tenth = (x) => Math.round(x * 10) / 10;
      change({
        azimuth: tenth(grip.azimuth - 0.5 * (e.clientX - grip.x)),
        elevation: tenth(Math.max(-90, Math.min(90, grip.elevation + 0.5 * (e.clientY - grip.y)))),
      }, false);
    });
    const end = (e) => {
      if (!grip || e.pointerId !== grip.id)
        return;
      grip = null;
      canvas.classList.remove('turning');
      change({}, true);
    };
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
    canvas.addEventListener('dblclick', reset);
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      change({ zoom: clampZoom(view.zoom * Math.exp(-e.deltaY * 0.0015)) }, true);
    }, { passive: false });
  }

  function clampZoom(z) {
    return Math.round(Math.max(0.05, Math.min(100, z)) * 1000) / 1000;
  }

  // Each slice view: which view.slice entry it shows (0 slice, 1 row,
  // 2 column), and which entries its picture's x and y are.
  const SLICE_VIEWS = {
    axial: { index: 0, x: 2, y: 1 },
    coronal: { index: 1, x: 2, y: 0 },
    sagittal: { index: 2, x: 1, y: 0 },
  };

  function listenSlices() {
    for (const [id, s] of Object.entries(SLICE_VIEWS)) {
      const canvas = $(id);
      const move = (e) => {
        const r = canvas.getBoundingClientRect();
        const at = view.slice.slice();
        const across = shape[2 - s.x], down = shape[2 - s.y];
        at[s.x] = Math.max(0, Math.min(across - 1, Math.floor((e.clientX - r.left) / r.width * across)));
        at[s.y] = Math.max(0, Math.min(down - 1, Math.floor((e.clientY - r.top) / r.height * down)));
        change({ slice: at }, true);
      };
      canvas.addEventListener('pointerdown', (e) => {
        canvas.setPointerCapture(e.pointerId);
        move(e);
      });
      canvas.addEventListener('pointermove', (e) => { if (canvas.hasPointerCapture(e.pointerId)) move(e); });
      $(id + '-box').addEventListener('wheel', (e) => {
        e.preventDefault();
        const at = view.slice.slice();
        at[s.index] = Math.max(0, Math.min(shape[2 - s.index] - 1, at[s.index] + Math.sign(e.deltaY)));
        change({ slice: at }, true);
      }, { passive: false });
    }
  }

  function key(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(e.target.tagName))
      return;
    const turn = (da, de) => change({
      azimuth: view.azimuth + da, elevation: Math.max(-90, Math.min(90, view.elevation + de)),
    }, true);
    const names = Object.keys(presets);
    const actions = {
      r: reset, R: reset,
      s: () => change({ mode: 'surface' }, true), v: () => change({ mode: 'volume' }, true),
      m: () => change({ mode: 'mip' }, true),
      ArrowLeft: () => turn(5, 0), ArrowRight: () => turn(-5, 0),
      ArrowUp: () => turn(0, -5), ArrowDown: () => turn(0, 5),
      '+': () => change({ zoom: clampZoom(view.zoom * 1.25) }, true), '=': () => change({ zoom: clampZoom(view.zoom * 1.25) }, true),
      '-': () => change({ zoom: clampZoom(view.zoom / 1.25) }, true),
      '[': () => change({ level: Math.max(0, view.level - 4) }, true),
      ']': () => change({ level: Math.min(LEVEL_TOP, view.level + 4) }, true),
      t: () => change({ tf: names[(names.indexOf(view.tf) + 1) % names.length] }, true),
      p: savePicture,
      '?': () => { $('help').hidden = !$('help').hidden; },
      Escape: () => { $('help').hidden = true; },
    };
    const action = actions[e.key] || actions[e.key.toLowerCase()];
    if (action) {
      e.preventDefault();
      action();
    }
  }

  function savePicture() {
    if (!gpu)
      return;
    const canvas = $('view3d');
    canvas.toBlob((blob) => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = facts.stem + '-view.png';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }, 'image/png');
  }

  // ---- the slices, as vxl preview draws them, through the window ----

  function drawSlices() {
    const [width, level] = view.window;
    // grey = (value - (level - width / 2)) x 255 / width: at the first
    // window the value itself (or the value x 255 / 248 where it was scaled).
    const grey = new Uint8ClampedArray(256);
    for (let v = 0; v < 256; ++v)
      grey[v] = Math.round((v - (level - width / 2)) * 255 / width);
    const [columns, rows, slices] = shape;
    const plane = columns * rows;
    const paint = (id, w, h, at) => {
      const canvas = $(id);
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      const context = canvas.getContext('2d');
      const image = context.createImageData(w, h);
      const out = new Uint32Array(image.data.buffer);
      for (let y = 0; y < h; ++y)
        for (let x = 0; x < w; ++x) {
          const g = grey[samples[at(x, y)]];
          out[y * w + x] = 0xFF000000 | (g << 16) | (g << 8) | g;
        }
      context.putImageData(image, 0, 0);
    };
    const [s, r, c] = view.slice;
    paint('axial', columns, rows, (x, y) => s * plane + y * columns + x);
    paint('coronal', columns, slices, (x, y) => y * plane + r * columns + x);
    paint('sagittal', rows, slices, (x, y) => y * plane + x * columns + c);
    placeCrosses();
  }

  // The crosshair's lines through the middle of the samples it marks.
  function placeCrosses() {
    for (const [id, sv] of Object.entries(SLICE_VIEWS)) {
      const box = $(id + '-box');
      const across = shape[2 - sv.x], down = shape[2 - sv.y];
      const canvas = $(id);
      const left = canvas.offsetLeft, top = canvas.offsetTop;
      const w = canvas.offsetWidth, h = canvas.offsetHeight;
      const a = box.querySelector('.cross.across'), d = box.querySelector('.cross.down');
      a.style.left = `${left}px`;
      a.style.width = `${w}px`;
      a.style.top = `${top + (view.slice[sv.y] + 0.5) / down * h}px`;
      d.style.top = `${top}px`;
      d.style.height = `${h}px`;
      d.style.left = `${left + (view.slice[sv.x] + 0.5) / across * w}px`;
    }
  }

  // ---- the 3D view ----

  // vxl render's camera (vxl/render/camera.cpp), the same numbers in the
  // same order.
  function cosSin(degrees) {
    const turn = degrees % 360;
    const quarter = turn / 90;
    if (quarter === Math.floor(quarter))
      return [[1, 0], [0, 1], [-1, 0], [0, -1]][((quarter % 4) + 4) % 4];
    const radians = turn * 3.14159265358979323846 / 180;
    return [Math.cos(radians), Math.sin(radians)];
  }

  function makeCamera(columns, rows, slices, azimuth, elevation, width, height) {
    const [ca, sa] = cosSin(azimuth);
    const [ce, se] = cosSin(elevation);
    const level = [-sa, ca, 0];
    const c = {
      direction: [ce * level[0], ce * level[1], se],
      up: [se * level[0], se * level[1], -ce],
      right: [ca, sa, 0],
      centre: [(columns - 1) / 2, (rows - 1) / 2, (slices - 1) / 2],
    };
    const half = [columns / 2, rows / 2, slices / 2];
    let across = 0, along = 0;
    for (let corner = 0; corner < 8; ++corner) {
      const d = [corner & 1 ? half[0] : -half[0], corner & 2 ? half[1] : -half[1], corner & 4 ? half[2] : -half[2]];
      across = Math.max(across, Math.abs(d[0] * c.right[0] + d[1] * c.right[1] + d[2] * c.right[2]));
      along = Math.max(along, Math.abs(d[0] * c.up[0] + d[1] * c.up[1] + d[2] * c.up[2]));
    }
    c.pixel = Math.max(2 * across / width, 2 * along / height);
    return c;
  }

  // vxl render's transfer table (vxl/render/transfer.cpp): red, green, blue
  // and opacity at every value 0..255.
  function transferTable(points) {
    const table = new Float32Array(256 * 4);
    let next = 0;
    for (let v = 0; v < 256; ++v) {
      while (next < points.length && points[next][0] <= v)
        ++next;
      let p;
      if (next === 0) {
        p = points[0];
      } else if (next === points.length) {
        p = points[points.length - 1];
      } else {
        const a = points[next - 1], b = points[next];
        const f = (v - a[0]) / (b[0] - a[0]);
        p = [v, a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2]), a[3] + f * (b[3] - a[3]), a[4] + f * (b[4] - a[4])];
      }
      table.set([p[2], p[3], p[4], p[1]], v * 4);
    }
    return table;
  }

  function startGpu() {
    const canvas = $('view3d');
    const gl = canvas.getContext('webgl2', {
      alpha: false, antialias: false, depth: false, stencil: false, preserveDrawingBuffer: true,
      premultipliedAlpha: false, powerPreference: 'high-performance',
    });
    if (!gl)
      return null;
    const g = { gl, programs: [], tfName: null, pixel: new Uint8Array(4) };

    // The texture: the samples, or the volume reduced where the GPU's
    // largest side or the budget says so.
    const most = gl.getParameter(gl.MAX_3D_TEXTURE_SIZE);
    const factor = shape.map((n) => Math.ceil(n / most));
    const sides = () => shape.map((n, a) => Math.ceil(n / factor[a]));
    while (sides().reduce((x, y) => x * y) > TEXTURE_BUDGET) {
      const s = sides();
      const a = s.indexOf(Math.max(...s));
      factor[a] += 1;
    }
    g.texels = sides();
    const texture = factor.every((f) => f === 1) ? samples : reduce(samples, shape, factor);
    if (texture !== samples) {
      const axes = ['columns', 'rows', 'slices'];
      const why = shape.some((n) => n > most) ? `wider than this GPU's ${most} a side` : `above the ${TEXTURE_BUDGET / 1048576} MiB budget`;
      $('note').textContent = `The volume (${shape.join(' x ')}) is ${why}: the 3D view shows it reduced, by ` +
        factor.map((f, a) => f > 1 ? `${f} along the ${axes[a]}` : '').filter(Boolean).join(', ') +
        ` (${g.texels.join(' x ')}); the slices show every sample.`;
      $('note').hidden = false;
    }
    g.largest = 0;
    for (let i = 0; i < texture.length; ++i)
      if (texture[i] > g.largest)
        g.largest = texture[i];

    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const make = (unit, target, filter) => {
      const t = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(target, t);
      gl.texParameteri(target, gl.TEXTURE_MIN_FILTER, filter);
      gl.texParameteri(target, gl.TEXTURE_MAG_FILTER, filter);
      for (const wrap of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T, gl.TEXTURE_WRAP_R])
        gl.texParameteri(target, wrap, gl.CLAMP_TO_EDGE);
      return t;
    };
    make(0, gl.TEXTURE_3D, gl.LINEAR);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.R8, g.texels[0], g.texels[1], g.texels[2], 0, gl.RED, gl.UNSIGNED_BYTE, texture);
    if (gl.getError() !== gl.NO_ERROR)
      throw new Error(`the GPU does not take a texture of ${g.texels.join(' x ')} bytes`);
    const b = makeBlocks(texture, g.texels);
    g.blockCount = b.count;
    g.bounds = b.bounds;
    make(1, gl.TEXTURE_3D, gl.NEAREST);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.RG8, b.count[0], b.count[1], b.count[2], 0, gl.RG, gl.UNSIGNED_BYTE, b.bounds);
    make(2, gl.TEXTURE_2D, gl.NEAREST);
    make(3, gl.TEXTURE_2D, gl.NEAREST);
    make(4, gl.TEXTURE_3D, gl.NEAREST);
    gl.bindVertexArray(gl.createVertexArray());
    useProgram(g, MODES.indexOf(view.mode));
    return g;
  }

  // One program a mode, each linked when its mode is first drawn, with MODE
  // defined in the caster: a loop that holds one mode's work alone runs
  // several times faster on a software GPU than one that holds all three.
  // g.program and g.uniforms are the current mode's.
  function useProgram(g, mode) {
    const gl = g.gl;
    if (!g.programs[mode]) {
      const fragment = $('raycast-frag').textContent.trim().replace(/\n/, `\n#define MODE ${mode}\n`);
      const program = link(gl, $('screen-vert').textContent, fragment);
      const uniforms = {};
      const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS);
      for (let i = 0; i < count; ++i) {
        const name = gl.getActiveUniform(program, i).name;
        uniforms[name] = gl.getUniformLocation(program, name);
      }
      gl.useProgram(program);
      gl.uniform1i(uniforms.volume, 0);
      gl.uniform1i(uniforms.blocks, 1);
      gl.uniform1i(uniforms.transfer, 2);
      gl.uniform1i(uniforms.opaque, 3);
      gl.uniform1i(uniforms.reach, 4);
      gl.uniform3fv(uniforms.shape, shape);
      gl.uniform3fv(uniforms.texels, g.texels);
      gl.uniform3fv(uniforms.blockCount, g.blockCount);
      gl.uniform1f(uniforms.largest, g.largest);
      g.programs[mode] = { program, uniforms };
    }
    g.program = g.programs[mode].program;
    g.uniforms = g.programs[mode].uniforms;
    gl.useProgram(g.program);
  }

  function link(gl, vertex, fragment) {
    const program = gl.createProgram();
    for (const [type, source] of [[gl.VERTEX_SHADER, vertex], [gl.FRAGMENT_SHADER, fragment]]) {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, source.trim());
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS))
        throw new Error('a shader does not compile: ' + gl.getShaderInfoLog(shader));
      gl.attachShader(program, shader);
    }
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS))
      throw new Error('the shaders do not link: ' + gl.getProgramInfoLog(program));
    return program;
  }

  // Each block's least and largest sample, over the BLOCK + 1 samples a
  // side that its cells interpolate between, as vxl render's blocks.
  function makeBlocks(data, [nx, ny, nz]) {
    const along = (n) => n > 1 ? Math.floor((n - 2) / BLOCK) + 1 : 1;
    const count = [along(nx), along(ny), along(nz)];
    const bounds = new Uint8Array(count[0] * count[1] * count[2] * 2);
    const lo = new Uint8Array(nx), hi = new Uint8Array(nx);
    for (let bz = 0; bz < count[2]; ++bz)
      for (let by = 0; by < count[1]; ++by) {
        lo.fill(255);
        hi.fill(0);
        const y1 = Math.min(by * BLOCK + BLOCK, ny - 1), z1 = Math.min(bz * BLOCK + BLOCK, nz - 1);
        for (let z = bz * BLOCK; z <= z1; ++z)
          for (let y = by * BLOCK; y <= y1; ++y) {
            const row = (z * ny + y) * nx;
            for (let x = 0; x < nx; ++x) {
              const v = data[row + x];
              if (v < lo[x]) lo[x] = v;
              if (v > hi[x]) hi[x] = v;
            }
          }
        const at = (bz * count[1] + by) * count[0];
        for (let bx = 0; bx < count[0]; ++bx) {
          const x1 = Math.min(bx * BLOCK + BLOCK, nx - 1);
          let l = 255, h = 0;
          for (let x = bx * BLOCK; x <= x1; ++x) {
            if (lo[x] < l) l = lo[x];
            if (hi[x] > h) h = hi[x];
          }
          bounds[2 * (at + bx)] = l;
          bounds[2 * (at + bx) + 1] = h;
        }
      }
    return { count, bounds };
  }

  // The mean of each factor[0] x factor[1] x factor[2] box of samples.
  function reduce(data, [nx, ny, nz], [fx, fy, fz]) {
    const mx = Math.ceil(nx / fx), my = Math.ceil(ny / fy), mz = Math.ceil(nz / fz);
    const out = new Uint8Array(mx * my * mz);
    const sums = new Uint32Array(mx * my), counts = new Uint32Array(mx * my);
    for (let z = 0; z < mz; ++z) {
      sums.fill(0);
      counts.fill(0);
      for (let k = z * fz; k < Math.min(nz, z * fz + fz); ++k)
        for (let y = 0; y < ny; ++y) {
          const row = (k * ny + y) * nx, into = Math.floor(y / fy) * mx;
          for (let x = 0; x < nx; ++x) {
            const i = into + Math.floor(x / fx);
            sums[i] += data[row + x];
            counts[i] += 1;
          }
        }
      for (let i = 0; i < mx * my; ++i)
        out[z * mx * my + i] = Math.round(sums[i] / counts[i]);
    }
    return out;
  }

  function schedule(full) {
    wantFull = full;
    if (scheduled)
      return;
    scheduled = true;
    // Drawn at once rather than at the next animation frame, so that set()
    // and ready resolve as soon as the GPU is done.
    setTimeout(frame, 0);
  }

  function useTransfer(g) {
    if (g.tfName === view.tf)
      return;
    const gl = g.gl;
    const table = transferTable(presets[view.tf]);
    gl.activeTexture(gl.TEXTURE2);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA32F, 256, 1, 0, gl.RGBA, gl.FLOAT, table);
    // How many values below each have opacity: a block is clear when none
    // between its least and largest sample has.
    const below = new Float32Array(257);
    for (let v = 0; v < 256; ++v)
      below[v + 1] = below[v] + (table[v * 4 + 3] > 0 ? 1 : 0);
    gl.activeTexture(gl.TEXTURE3);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.R32F, 257, 1, 0, gl.RED, gl.FLOAT, below);
    g.tfName = view.tf;
    g.below = below;
  }

  // For each block, how many blocks away the nearest one is that is not
  // clear at this level (surface) or transfer function (volume), counted
  // along the farthest axis (at most 255): two raster passes, each block
  // taking one more than the least of its 13 neighbours already passed. The
  // shader passes a whole clear cube in one step.
  function useReach(g) {
    const key = view.mode === 'surface' ? 'level ' + view.level : view.mode === 'volume' ? 'tf ' + view.tf : 'mip';
    if (g.reachKey === key || view.mode === 'mip')
      return;
    g.reachKey = key;
    const [nx, ny, nz] = g.blockCount, bounds = g.bounds, below = g.below;
    const reach = new Uint8Array(nx * ny * nz);
    for (let i = 0; i < reach.length; ++i) {
      const lo = bounds[2 * i], hi = bounds[2 * i + 1];
      reach[i] = (view.mode === 'surface' ? hi < view.level : below[hi + 1] === below[lo]) ? 255 : 0;
    }
    for (const dir of [1, -1])
      for (let zi = 0; zi < nz; ++zi)
        for (let yi = 0; yi < ny; ++yi)
          for (let xi = 0; xi < nx; ++xi) {
            const z = dir > 0 ? zi : nz - 1 - zi, y = dir > 0 ? yi : ny - 1 - yi, x = dir > 0 ? xi : nx - 1 - xi;
            const at = (z * ny + y) * nx + x;
            let r = reach[at];
            for (let dz = -1; dz <= 0 && r > 0; ++dz)
              for (let dy = -1; dy <= (dz < 0 ? 1 : 0); ++dy)
                for (let dx = -1; dx <= (dz < 0 || dy < 0 ? 1 : -1); ++dx) {
                  const qz = z + dir * dz, qy = y + dir * dy, qx = x + dir * dx;
                  if (qz >= 0 && qz < nz && qy >= 0 && qy < ny && qx >= 0 && qx < nx)
                    r = Math.min(r, reach[(qz * ny + qy) * nx + qx] + 1);
                }
            reach[at] = r;
          }
    const gl = g.gl;
    gl.activeTexture(gl.TEXTURE4);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.R8, nx, ny, nz, 0, gl.RED, gl.UNSIGNED_BYTE, reach);
  }

  function frame() {
    scheduled = false;
    const g = gpu, gl = g.gl;
    const full = wantFull;
    const canvas = $('view3d');
    const fullSide = Math.max(1, Math.round(currentSize() * (window.devicePixelRatio || 1)));
    const side = full ? fullSide : Math.max(1, Math.round(fullSide / 2));
    if (canvas.width !== side || canvas.height !== side) {
      canvas.width = side;
      canvas.height = side;
    }
    gl.viewport(0, 0, side, side);
    useProgram(g, MODES.indexOf(view.mode));
    useTransfer(g);
    useReach(g);
    const c = makeCamera(shape[0], shape[1], shape[2], view.azimuth, view.elevation, side, side);
    const u = g.uniforms;
    gl.uniform1f(u.level, view.level);
    gl.uniform3fv(u.direction, c.direction);
    gl.uniform3fv(u.right, c.right);
    gl.uniform3fv(u.up, c.up);
    gl.uniform3fv(u.centre, c.centre);
    gl.uniform1f(u.pixel, c.pixel / view.zoom);
    gl.uniform2f(u.size, side, side);
    gl.uniform3f(u.uClipLo, 0, 0, 0);   // the box kept, 0..1 of the volume a side
    gl.uniform3f(u.uClipHi, 1, 1, 1);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    // One pixel read back: the frame is done when it returns (finish() need
    // not wait for the GPU).
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, g.pixel);
    if (!full)
      return;
    drawn += 1;
    const due = waiters.filter((w) => w.frame <= drawn);
    waiters = waiters.filter((w) => w.frame > drawn);
    for (const w of due)
      w.resolve();
  }
})();
