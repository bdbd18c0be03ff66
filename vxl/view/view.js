// vxl view's page: the volume that `vxl view` inlined, drawn in 3D on the
// GPU the way `vxl render` draws it (the shaders port its ray caster), three
// slices the way `vxl preview` draws them, the file's header and comment,
// and the reading tools: the value and position under the pointer,
// distances, windows in the file's unit. Another voxel file dropped onto the
// page is read and judged here, as the library judges it. Everything it
// needs is in this file; it asks the network for nothing. window.vxlView
// lets programs and tests drive it.
'use strict';
(function () {
  // Past these the 3D texture is made of the volume reduced by a whole
  // factor along the axes at fault (the slices always show every sample).
  const TEXTURE_BUDGET = 512 * 1024 * 1024;  // bytes, one a sample
  // Cells a side of the blocks each mode's caster passes over (surface,
  // volume, mip): the quickest on a software GPU. The mip's bound is its
  // maximum so far, which finer blocks seldom beat.
  const SIDES = [4, 4, 8];
  // The most GPU memory the volume mode's texture of gradients may take.
  const GRADIENT_BUDGET = 256 * 1024 * 1024;
  const MODES = ['surface', 'volume', 'mip'];
  const LAYOUTS = ['row', 'grid', 'axial', 'coronal', 'sagittal', '3d'];
  const LEVEL_TOP = 248;
  // A dropped file is held twice while it is read (its bytes and its
  // samples): past this it is refused rather than left to fail the tab.
  const FILE_MOST = 1024 * 1024 * 1024;
  // Bone alone: the default transfer function without its skin.
  const BONE = [[92, 0, 1, 0.95, 0.85], [100, 0, 1, 0.95, 0.85], [130, 0.6, 1, 0.95, 0.85], [248, 0.9, 1, 1, 1]];

  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });
  window.vxlView = Object.freeze({ ready, set, state, probe, measure, open: openFile });

  const $ = (id) => document.getElementById(id);
  let facts = null;        // what vxl view wrote about its file
  let file = null;         // the file shown: its name, header, samples' kind, geometry, comment
  let samples = null;      // the volume, one byte a sample, columns fastest
  let raw = null;          // a dropped file's own samples (vxl view's page holds only the bytes)
  let shape = [1, 1, 1];   // columns, rows, slices
  let presets = {};        // transfer functions by name
  let first = null;        // the view the file opened with, for reset
  let view = null;         // the view now
  let explicitSize = false;
  let alone = null;        // the layout a double-click left, to go back to
  let measuring = false;   // clicks set the distance's ends
  let ends = [];           // the distance's ends, [column, row, slice] each
  let hover = null;        // the sample under the pointer, or null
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
    presets = { default: facts.transfer.default, bone: BONE };
    if (facts.transfer.file)
      presets.file = facts.transfer.file;
    fillControls();
    const comment = fromBase64($('vxl-comment').textContent);
    $('vxl-comment').textContent = '';
    const bytes = await inflate($('vxl-volume').textContent);
    $('vxl-volume').textContent = '';  // the text is held once, as bytes
    if (bytes.length !== facts.shape[0] * facts.shape[1] * facts.shape[2])
      throw new Error(`The volume holds ${bytes.length} samples, not the ${facts.shape.join(' x ')} its header says.`);
    file = {
      stem: facts.stem, header: facts.header, levels: facts.levels, largest: facts.largest,
      geometry: facts.geometry || null, geometryProblem: facts.geometryProblem || null, comment,
    };
    take(bytes, null);
    view = Object.assign(freshView(), {
      mode: facts.view.mode, level: facts.view.level, tf: facts.view.tf,
      azimuth: facts.view.azimuth, elevation: facts.view.elevation,
    });
    first = copyView(view);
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
    showReadout();
    writeFragment();
    if (gpu) {
      waiters.push({ frame: 1, resolve: () => { performance.mark('vxl-view-ready'); resolveReady(); } });
      schedule(true);
    } else {
      resolveReady();
    }
  }

  // The file's volume becomes the one shown: its bytes (as vxl view makes
  // them), its own samples where the page has them, its header and comment.
  function take(bytes, own) {
    samples = bytes;
    raw = own;
    shape = [file.header[3], file.header[4], file.header[5]];
    ends = [];
    hover = null;
    $('title').textContent = file.stem + (file.dropped ? '.vxl' : '');
    showHeader();
    showComment(file.comment);
    setClipRanges();
  }

  // The view a file opens with, but for what the page was showing.
  function freshView() {
    const unit = windowUnit();
    return {
      mode: 'surface', level: 100, tf: 'default', azimuth: 30, elevation: 20, zoom: 1,
      slice: [Math.floor(shape[2] / 2), Math.floor(shape[1] / 2), Math.floor(shape[0] / 2)],
      // The slices as vxl preview draws them: the samples themselves, or
      // scaled so that the largest is white; with a window, all of it.
      window: unit ? [unit.high - unit.low, (unit.low + unit.high) / 2] : file.levels ? [255, 127.5] : [LEVEL_TOP, LEVEL_TOP / 2],
      layout: 'row', clip: [0, shape[0], 0, shape[1], 0, shape[2]], colormap: 'grey',
    };
  }

  function copyView(v) {
    return Object.assign({}, v, { slice: v.slice.slice(), window: v.window.slice(), clip: v.clip.slice() });
  }

  // The window of the values, { low, high, unit }, when the file has one
  // and its samples are the levels it divides.
  function windowUnit() {
    const g = file && file.geometry;
    if (!g || !g.window || !file.levels)
      return null;
    return { low: g.window[0], high: g.window[1], unit: g.unit || '' };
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
  // Each file's comment gets a new frame, so that no load of the last one's
  // is taken for the new one's.
  function showComment(bytes) {
    $('comment-title').textContent = `Comment (${bytes.length} bytes)`;
    const old = $('comment');
    const frame = old.cloneNode(false);
    frame.removeAttribute('srcdoc');
    old.replaceWith(frame);
    if (bytes.length === 0) {
      frame.hidden = true;
      return;
    }
    frame.hidden = false;
    let decoder;
    try {
      decoder = new TextDecoder(charsetOf(bytes));
    } catch (e) {
      decoder = new TextDecoder('utf-8');
    }
    const text = withoutRefresh(decoder.decode(bytes));
    // A link in the comment may take its frame elsewhere, which the policy
    // refuses with an error page: every load but that of the comment we put
    // there puts it back, once the load is done (never in the middle of it).
    // Only a navigation from within the comment makes such a load, so this
    // cannot loop by itself.
    let ours = true, pending = false;
    frame.addEventListener('load', () => {
      if (ours) {
        ours = false;
        return;
      }
      if (pending)
        return;
      pending = true;
      setTimeout(() => {
        pending = false;
        ours = true;
        frame.srcdoc = text;
      }, 0);
    });
    frame.srcdoc = text;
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
    const h = file.header;
    const names = ['vxType', 'vxSize', 'vxOffByte', 'vxLatitude', 'vxLongitude', 'vxAltitude', 'vxBitCount',
      'vxSizeImage'];
    const rows = names.map((name, i) => [name, i === 0 ? '0x' + (h[i] >>> 0).toString(16).padStart(8, '0')
      : String(h[i])]);
    rows.push(['shape', `${h[3]} x ${h[4]} x ${h[5]}`]);
    rows.push(['comment', `${h[2] - 32} bytes`]);
    rows.push(['samples', file.levels ? `levels, 0 to ${file.largest}`
      : `0 to ${file.largest}, shown x ${LEVEL_TOP} / ${file.largest}`]);
    const g = file.geometry;
    if (g) {
      rows.push(['edge', g.edge ? `${g.edge} mm` : 'not given']);
      rows.push(['origin', g.origin ? `${g.origin.join(', ')} mm (LPS)` : 'not given']);
      rows.push(['window', g.window ? `${g.window[0]} to ${g.window[1]}${g.unit ? ' ' + g.unit : ''}` : 'not given']);
      if (g.modality)
        rows.push(['modality', g.modality]);
    } else {
      rows.push(['geometry', file.geometryProblem || 'none: positions in voxels']);
    }
    const table = $('header');
    table.replaceChildren();
    for (const [name, value] of rows) {
      const tr = table.insertRow();
      const th = document.createElement('th');
      th.textContent = name;
      tr.appendChild(th);
      tr.insertCell().textContent = value;
    }
  }

  // ---- another file, read here ----

  // A file dropped or chosen: read in this browser, judged by the library's
  // rules in its words, and shown as vxl view would show it.
  async function openFile(chosen) {
    const name = chosen.name || 'the file';
    const refuse = (sentence) => {
      note(`'${name}': ${sentence}`);
      return Promise.reject(new Error(sentence));
    };
    if (chosen.size > FILE_MOST)
      return refuse(`${chosen.size} bytes, more than this page reads into the browser's memory ` +
        `(${FILE_MOST / 1048576} MiB); vxl view makes a page of it`);
    let bytes;
    try {
      bytes = new Uint8Array(await chosen.arrayBuffer());
    } catch (e) {
      return refuse(`cannot be read here: ${e.message || e}`);
    }
    const judged = judge(bytes);
    if (judged.problems.length)
      return refuse('not a sound voxel file: ' + judged.problems.join('; '));
    let own, shown;
    try {
      own = samplesOf(bytes, judged.header);
      shown = new Uint8Array(own.length);
    } catch (e) {
      return refuse(`its samples do not fit this browser's memory (${e.message || e})`);
    }
    const tally = levelTally(own, judged.header);
    for (let i = 0; i < own.length; ++i)
      shown[i] = tally.largest <= LEVEL_TOP ? Math.min(255, own[i])
        : Math.floor((own[i] * LEVEL_TOP + Math.floor(tally.largest / 2)) / tally.largest);
    const comment = bytes.slice(32, judged.header[2]);
    const geometry = readGeometry(comment);
    file = {
      stem: name.replace(/\.vxl$/i, ''), dropped: true, header: judged.header, levels: tally.largest <= LEVEL_TOP,
      largest: tally.largest, geometry: geometry.geometry, geometryProblem: geometry.problem, comment,
    };
    bytes = null;
    take(shown, own);
    const keep = { mode: view.mode, level: view.level, tf: view.tf, azimuth: view.azimuth, elevation: view.elevation,
      layout: view.layout, colormap: view.colormap, size: view.size };
    view = Object.assign(freshView(), keep);
    first = copyView(view);
    if (gpu) {
      restartGpu();
      gpu = startGpu();
    }
    const told = [];
    if (!$('note').hidden && gpu && gpu.texels.some((n, a) => n !== shape[a]))
      told.push($('note').textContent);
    if (tally.sentence)
      told.push(`'${name}': ${tally.sentence}; shown scaled, as vxl view shows it.`);
    note(told.join(' '));
    layout();
    drawSlices();
    return change({}, true).then(() => ({ name, shape: shape.slice() }));
  }

  function note(text) {
    $('note').textContent = text;
    $('note').hidden = text === '';
  }

  // The library's rules 1 to 6 on a file's bytes, in its sentences.
  function judge(bytes) {
    const size = bytes.length;
    if (size < 32)
      return { problems: [`rule 1: the file holds ${size} bytes, fewer than the 32 of a header`] };
    const d = new DataView(bytes.buffer, bytes.byteOffset, 32);
    const h = Array.from({ length: 8 }, (_, i) => d.getInt32(4 * i, true));
    const [type, vxSize, offset, lat, lon, alt, bits, image] = h;
    const problems = [];
    if (type !== 0x004C5856)
      problems.push(`rule 2: vxType is 0x${(type >>> 0).toString(16).toUpperCase().padStart(8, '0')}, not 0x004C5856 ("VXL\\0")`);
    if (vxSize !== size)
      problems.push(`rule 3: vxSize is ${vxSize} but the file holds ${size} bytes`);
    if (offset < 32 || offset > vxSize)
      problems.push(`rule 4: vxOffByte is ${offset}, outside 32 to vxSize (${vxSize})`);
    if (bits !== 16)
      problems.push(`rule 5: vxBitCount is ${bits}, not 16`);
    for (const [field, value] of [['vxLatitude', lat], ['vxLongitude', lon], ['vxAltitude', alt]])
      if (value <= 0)
        problems.push(`rule 5: ${field} is ${value}, not positive`);
    // As the library counts: in 64 bits, refusing a product that leaves them.
    const fits = (n) => n >= -(2n ** 63n) && n < 2n ** 63n;
    const product = `${lat} x ${lon} x ${alt} x 2`;
    const whole = BigInt(lat) * BigInt(lon) * BigInt(alt);
    if (!fits(whole) || !fits(whole * 2n))
      problems.push(`rule 6: vxSizeImage is ${image} but ${product} does not fit 64 bits`);
    else if (whole * 2n !== BigInt(image))
      problems.push(`rule 6: vxSizeImage is ${image} but ${product} = ${whole * 2n}`);
    const end = offset + image;
    if (end !== vxSize)
      problems.push(`rule 6: vxOffByte + vxSizeImage = ${offset} + ${image} = ${end}, not vxSize (${vxSize})`);
    return { problems, header: h };
  }

  // The samples, little-endian, wherever the comment leaves them: on a
  // little-endian machine a copy of their bytes (or none, at an even
  // offset), else read one by one.
  function samplesOf(bytes, h) {
    const count = h[3] * h[4] * h[5];
    if (new Uint8Array(new Uint16Array([1]).buffer)[0] === 1) {
      const at = bytes.byteOffset + h[2];
      return at % 2 === 0 ? new Uint16Array(bytes.buffer, at, count)
        : new Uint16Array(bytes.slice(h[2], h[2] + 2 * count).buffer);
    }
    const out = new Uint16Array(count);
    const d = new DataView(bytes.buffer, bytes.byteOffset + h[2], 2 * count);
    for (let i = 0; i < count; ++i)
      out[i] = d.getUint16(2 * i, true);
    return out;
  }

  // Rule 7 in the library's words, and the largest sample.
  function levelTally(s, h) {
    let largest = 0, off = 0, firstAt = -1;
    for (let i = 0; i < s.length; ++i) {
      const v = s[i];
      if (v > largest)
        largest = v;
      if ((v & 0xFF07) !== 0) {
        if (firstAt < 0)
          firstAt = i;
        off += 1;
      }
    }
    if (off === 0)
      return { largest, sentence: null };
    const plane = h[3] * h[4];
    return {
      largest,
      sentence: `rule 7: ${off} of ${s.length} samples are not a multiple of 8 from 0 to 248, the first ${s[firstAt]} ` +
        `at slice ${Math.floor(firstAt / plane)}, row ${Math.floor(firstAt % plane / h[3])}, column ${firstAt % h[3]}`,
    };
  }

  // ---- the geometry block at the comment's start ----

  // The block is judged as the library judges it (lib/geometry.cpp), in its
  // sentences: the comment begins with <meta name="vxl-geometry" or has no
  // block; one that does must be exactly <meta name="vxl-geometry"
  // content="ITEMS">, at most 4096 bytes, then one '\n'; ITEMS are printable
  // ASCII, KEY=VALUE separated by ';', no key twice, no value empty.
  const GEOMETRY_PREFIX = '<meta name="vxl-geometry"', GEOMETRY_CONTENT = ' content="';
  const GEOMETRY_LINE_MAX = 4096;

  // { geometry, problem }: the block read, or null with the sentence that
  // says what is wrong with it (both null when the comment has none).
  function readGeometry(comment) {
    const b = comment.subarray(0, GEOMETRY_LINE_MAX + 1);
    const count = b.length;
    const text = String.fromCharCode.apply(null, b.subarray(0, GEOMETRY_PREFIX.length));
    if (text !== GEOMETRY_PREFIX)
      return { geometry: null, problem: null };
    const bad = (problem) => ({ geometry: null, problem: 'geometry: ' + problem });
    const end = Math.min(count, GEOMETRY_LINE_MAX);
    const ranOut = count <= GEOMETRY_LINE_MAX ? 'the comment ends inside the block' : 'the block is longer than 4096 bytes';
    const form = (at) => `the block breaks the form <meta name="vxl-geometry" content="..."> at offset ${at}`;
    let i = GEOMETRY_PREFIX.length;
    for (let k = 0; k < GEOMETRY_CONTENT.length; ++k, ++i) {
      if (i >= end)
        return bad(ranOut);
      if (b[i] !== GEOMETRY_CONTENT.charCodeAt(k))
        return bad(form(i));
    }
    const from = i;
    for (; i < end && b[i] !== 0x22; ++i)
      if (b[i] < 0x20 || b[i] > 0x7E)
        return bad(`the block holds byte 0x${b[i].toString(16).toUpperCase().padStart(2, '0')} at offset ${i}, not printable ASCII`);
    const content = String.fromCharCode.apply(null, b.subarray(from, i));
    if (i + 1 >= end)
      return bad(ranOut);
    if (b[i + 1] !== 0x3E)
      return bad(form(i + 1));
    const newline = i + 2;
    if (newline >= count)
      return bad('the comment ends with the block, without its newline');
    if (b[newline] === 0x0D && newline + 1 < count && b[newline + 1] === 0x0A)
      return bad('the block\'s line ends in CR LF, not in LF alone');
    if (b[newline] !== 0x0A)
      return bad(`the block's line goes on after the element, at offset ${newline}`);
    const g = { edge: null, origin: null, window: null, unit: null, modality: null };
    const problem = geometryItems(content, g);
    return problem ? bad(problem) : { geometry: g, problem: null };
  }

  // The items into g; the sentence (without "geometry: ") of the first that
  // is wrong, or null.
  function geometryItems(text, g) {
    if (text === '')
      return null;
    const quote = (t) => t.length > 40 ? t.slice(0, 40) + '...' : t;
    const token = /^[A-Za-z0-9_-]+$/;
    const seen = new Set();
    for (const item of text.split(';')) {
      if (item === '')
        return 'the content holds an empty item (two \';\' in a row, or one at an end)';
      const equals = item.indexOf('=');
      if (equals <= 0 || equals === item.length - 1)
        return `the item "${quote(item)}" is not KEY=VALUE`;
      const key = item.slice(0, equals), value = item.slice(equals + 1);
      if (!token.test(key))
        return `the key "${quote(key)}" is not letters, digits, - or _`;
      if (seen.has(key))
        return `the key "${quote(key)}" is given twice`;
      seen.add(key);
      if (key === 'edge') {
        const n = geometryNumber(value);
        if (n === undefined)
          return `the edge "${quote(value)}" is not a number`;
        if (!Number.isFinite(n))
          return `the edge ${quote(value)} is not finite`;
        if (!(n > 0))
          return `the edge ${quote(value)} is not positive`;
        g.edge = n;
      } else if (key === 'origin' || key === 'window') {
        const want = key === 'origin' ? 3 : 2;
        const parts = value.split(',');
        const numbers = parts.map(geometryNumber);
        if (parts.length !== want || numbers.includes(undefined))
          return `the ${key} "${quote(value)}" is not ${want === 3 ? 'three' : 'two'} numbers separated by commas`;
        const infinite = numbers.findIndex((n) => !Number.isFinite(n));
        if (infinite >= 0)
          return `the ${key} holds ${quote(parts[infinite])}, which is not finite`;
        if (key === 'window' && !(numbers[0] < numbers[1]))
          return `the window's low end ${quote(parts[0])} is not below its high end ${quote(parts[1])}`;
        g[key] = numbers;
      } else if (key === 'unit' || key === 'modality') {
        if (!token.test(value) || value.length > 15)
          return `the ${key} "${quote(value)}" is not 1 to 15 letters, digits, - or _`;
        g[key] = value;
      }
    }
    return null;
  }

  // A number of the block: -?D+(.D+)?([eE][+-]?D+)?, or inf, infinity or
  // nan (in any case) as a number that is not finite; undefined for none.
  function geometryNumber(t) {
    if (/^-?(inf|infinity|nan)$/i.test(t))
      return NaN;
    return /^-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?$/.test(t) ? Number(t) : undefined;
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
    // Width and centre: in the file's unit when it has a window, else in
    // the shown bytes.
    window: (v) => {
      const w = numbers(v, 2);
      if (!w)
        return undefined;
      const unit = windowUnit();
      if (unit) {
        const span = 64 * (unit.high - unit.low);
        return w[0] > 0 && w[0] <= span && Math.abs(w[1] - unit.low) <= span ? w : undefined;
      }
      return w[0] >= 1 && w[0] <= 255 && w[1] >= 0 && w[1] <= 255 ? w : undefined;
    },
    layout: (v) => LAYOUTS.includes(v) ? v : undefined,
    // The box kept: columns, rows and slices, each from..to of 0..n.
    clip: (v) => {
      const c = numbers(v, 6);
      if (!c || c.some((x, i) => !Number.isInteger(x) || x < 0 || x > shape[i >> 1]) ||
          !(c[0] < c[1] && c[2] < c[3] && c[4] < c[5]))
        return undefined;
      return c;
    },
    colormap: (v) => Object.prototype.hasOwnProperty.call(COLORMAPS, v) ? v : undefined,
  };
  const FRAGMENT_KEYS = ['mode', 'azimuth', 'elevation', 'zoom', 'slice', 'size', 'level', 'tf', 'window', 'layout',
    'clip', 'colormap'];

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
      layout: view.layout, clip: view.clip.slice(), colormap: view.colormap,
    };
  }

  function fragment() {
    const s = state();
    const parts = [];
    for (const key of FRAGMENT_KEYS) {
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
    if ('layout' in changes && changes.layout !== view.layout)
      alone = null;
    Object.assign(view, changes);
    if ('size' in changes || 'layout' in changes)
      layout();
    if ('slice' in changes || 'window' in changes || 'colormap' in changes)
      drawSlices();
    showControls();
    showReadout();
    writeFragment();
    if (!gpu)
      return Promise.resolve();
    const done = new Promise((resolve) => waiters.push({ frame: drawn + 1, resolve }));
    schedule(full);
    return done;
  }

  // ---- reading: values, positions, distances ----

  function checkedSample(at, who) {
    if (!Array.isArray(at) || at.length !== 3 || at.some((x, a) => !Number.isInteger(x) || x < 0 || x >= shape[a]))
      throw new RangeError(`vxlView.${who}: [column, row, slice] within ${shape.join(' x ')}, not ${JSON.stringify(at)}`);
    return at;
  }

  // The sample at (column, row, slice) as the file holds it, or null where
  // the page has only its scaled byte.
  function sampleAt(c, r, s) {
    const i = (s * shape[1] + r) * shape[0] + c;
    return raw ? raw[i] : file.levels ? samples[i] : null;
  }

  // LPS millimetres of a point in samples, or null without an edge.
  function millimetres([c, r, s]) {
    const g = file.geometry;
    if (!g || !g.edge)
      return null;
    const o = g.origin || [0, 0, 0];
    // Columns run to the patient's left (+L), rows to the back (+P), slices
    // to the feet (-S).
    return [o[0] + c * g.edge, o[1] + r * g.edge, o[2] - s * g.edge];
  }

  function probe(c, r, s) {
    checkedSample([c, r, s], 'probe');
    const level = sampleAt(c, r, s);
    const unit = windowUnit();
    const step = unit ? (unit.high - unit.low) / 32 : 0;
    return {
      level,
      low: unit ? unit.low + (level / 8) * step : null,
      high: unit ? unit.low + (level / 8 + 1) * step : null,
      unit: unit ? unit.unit : null,
      mm: millimetres([c, r, s]),
    };
  }

  function measure(a, b) {
    const point = (p) => Array.isArray(p) && p.length === 3 && p.every(Number.isFinite);
    if (!point(a) || !point(b))
      throw new RangeError('vxlView.measure: two points of three numbers, [column, row, slice]');
    const d = a.map((x, i) => x - b[i]);
    const voxels = Math.hypot(d[0], d[1], d[2]);
    const g = file.geometry;
    return { mm: g && g.edge ? voxels * g.edge : null, voxels };
  }

  const round = (x, digits) => Number(x.toFixed(digits)).toString();

  function probeText([c, r, s]) {
    const p = probe(c, r, s);
    let text = `column ${c}, row ${r}, slice ${s}`;
    text += p.mm ? ` · ${p.mm.map((x) => round(x, 2)).join(', ')} mm (LPS)` : ' (voxels)';
    if (p.level === null)
      text += ` · about ${Math.round(samples[(s * shape[1] + r) * shape[0] + c] * file.largest / LEVEL_TOP)}`;
    else
      text += ` · level ${p.level}` + (p.low !== null ? `: ${round(p.low, 2)} to ${round(p.high, 2)}${p.unit ? ' ' + p.unit : ''}` : '');
    return text;
  }

  function distanceText() {
    if (!ends.length)
      return measuring ? 'measure: click the first end' : '';
    if (ends.length === 1)
      return 'measure: click the second end';
    const m = measure(ends[0], ends[1]);
    return `distance ${m.mm !== null ? round(m.mm, 2) + ' mm' : round(m.voxels, 2) + ' voxels'}`;
  }

  function showReadout() {
    if (!view)
      return;
    const at = hover || [view.slice[2], view.slice[1], view.slice[0]];
    $('probe').textContent = (hover ? '' : 'crosshair: ') + probeText(at);
    $('distance').textContent = distanceText();
    drawSliceOverlays();
  }

  function addEnd(point) {
    if (ends.length >= 2)
      ends = [];
    ends.push(point);
    if (ends.length === 2)
      setMeasuring(false);
    showReadout();
    drawOverlays();
  }

  function setMeasuring(on) {
    measuring = on;
    $('measure').setAttribute('aria-pressed', String(on));
    $('measure').classList.toggle('on', on);
    if (on && ends.length >= 2)
      ends = [];
    showReadout();
    drawOverlays();
  }

  // ---- the slices' colours ----

  // Each map: the colour of grey g (0..255) as 0xRRGGBB.
  const COLORMAPS = {
    grey: (g) => g * 0x010101,
    inverted: (g) => (255 - g) * 0x010101,
    // Black through red and yellow to white.
    hot: (g) => {
      const t = g / 255;
      const part = (x) => Math.round(255 * Math.max(0, Math.min(1, x)));
      return (part(3 * t) << 16) | (part(3 * t - 1) << 8) | part(3 * t - 2);
    },
    // Viridis, perceptually uniform: its ten published steps, between
    // which the colour runs straight.
    viridis: (g) => {
      const steps = [0x440154, 0x482878, 0x3e4989, 0x31688e, 0x26828e, 0x1f9e89, 0x35b779, 0x6ece58, 0xb5de2b, 0xfde725];
      const at = g / 255 * (steps.length - 1), i = Math.min(steps.length - 2, Math.floor(at)), f = at - i;
      let out = 0;
      for (const shift of [16, 8, 0]) {
        const a = (steps[i] >> shift) & 255, b = (steps[i + 1] >> shift) & 255;
        out |= Math.round(a + f * (b - a)) << shift;
      }
      return out;
    },
  };

  // The colour (as ImageData's little-endian word) of each byte 0..255.
  function sliceColours() {
    const [width, centre] = view.window;
    const unit = windowUnit();
    const map = COLORMAPS[view.colormap];
    const out = new Uint32Array(256);
    for (let v = 0; v < 256; ++v) {
      // grey = (value - (centre - width / 2)) x 255 / width: at the first
      // window the value itself (or the value x 255 / 248 where it was
      // scaled); in the unit, each level at the middle of its interval.
      const value = unit ? unit.low + (v / 8 + 0.5) * (unit.high - unit.low) / 32 : v;
      const g = Math.max(0, Math.min(255, Math.round((value - (centre - width / 2)) * 255 / width)));
      const rgb = map(g);
      out[v] = 0xFF000000 | ((rgb & 255) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 255);
    }
    return out;
  }

  // ---- layout ----

  // The panes each layout shows.
  const PANES = {
    row: ['3d', 'axial', 'coronal', 'sagittal'], grid: ['3d', 'axial', 'coronal', 'sagittal'],
    axial: ['axial'], coronal: ['coronal'], sagittal: ['sagittal'], '3d': ['3d'],
  };
  const PAD = 16;       // the band about each slice where its direction letters stand
  const CAPTION = 18;   // the strip under it where its caption stands

  // The room the panes have: the window's, less the bar and the readout.
  function room() {
    const top = $('views').getBoundingClientRect().top + window.scrollY;
    return { width: Math.max(200, window.innerWidth - 24), height: Math.max(200, window.innerHeight - top - 16) };
  }

  // The 3D view's side in CSS pixels, and the side of the square each
  // slice is fitted into.
  function sides() {
    const r = room();
    if (view.layout === 'row') {
      // The 3D view beside the column of slices, as it has always been.
      const bar = $('bar').getBoundingClientRect().height;
      const side = Math.max(128, Math.min(4096, Math.floor(Math.min((window.innerWidth - 60) * 0.75, window.innerHeight - bar - 40))));
      const d3 = explicitSize ? view.size : side;
      return { d3, slice: Math.max(96, Math.floor((d3 - 2 * 10) / 3) - 2 * PAD - CAPTION) };
    }
    const across = view.layout === 'grid' ? 2 : 1;
    const cell = Math.max(96, Math.floor(Math.min((r.width - 10 * (across - 1)) / across, (r.height - 10 * (across - 1)) / across)));
    return { d3: explicitSize ? view.size : cell, slice: Math.max(64, cell - 2 * PAD - CAPTION) };
  }

  function currentSize() {
    return sides().d3;
  }

  function layout() {
    const { d3, slice } = sides();
    const main = $('views');
    main.className = PANES[view.layout].length > 1 ? view.layout : 'alone';
    for (const name of ['3d', 'axial', 'coronal', 'sagittal'])
      $(name === '3d' ? 'view3d-box' : name + '-box').hidden = !PANES[view.layout].includes(name);
    for (const id of ['view3d', 'view3d-over']) {
      $(id).style.width = $(id).style.height = `${d3}px`;
    }
    // Each slice at its proportions (voxels are cubes), as large as its
    // square allows, in the middle of it: one CSS pixel a sample or more
    // wherever the square has the room.
    const fit = (id, w, h) => {
      const k = slice / Math.max(w, h);
      const cw = Math.max(1, Math.round(w * k)), ch = Math.max(1, Math.round(h * k));
      const box = $(id + '-box');
      box.style.width = `${slice + 2 * PAD + CAPTION}px`;
      box.style.height = `${slice + 2 * PAD + CAPTION}px`;
      const left = PAD + Math.floor((slice + CAPTION - cw) / 2), top = PAD + Math.floor((slice - ch) / 2);
      for (const c of [$(id), $(id + '-over')]) {
        c.style.width = `${cw}px`;
        c.style.height = `${ch}px`;
        c.style.left = `${left}px`;
        c.style.top = `${top}px`;
      }
      // The letters just outside the image's edges, in the band about it.
      const at = (which, x, y) => {
        const e = box.querySelector('.edge.' + which);
        e.style.left = `${x}px`;
        e.style.top = `${y}px`;
      };
      at('left', left - 3, top + ch / 2);
      at('right', left + cw + 3, top + ch / 2);
      at('top', left + cw / 2, top - 2);
      at('bottom', left + cw / 2, top + ch + 2);
    };
    fit('axial', shape[0], shape[1]);
    fit('coronal', shape[0], shape[2]);
    fit('sagittal', shape[1], shape[2]);
    if (samples) {
      placeCrosses();
      drawSliceOverlays();
    }
    if (gpu)
      schedule(true);
  }

  // A double-click shows its pane alone; another goes back to the layout
  // it left.
  function toggleAlone(name) {
    if (view.layout === name) {
      const back = alone || 'row';
      change({ layout: back }, true);
    } else {
      const from = view.layout;
      change({ layout: name }, true);
      alone = from;
    }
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
    const unit = windowUnit();
    for (const [id, i] of [['window', 0], ['window-level', 1]])
      if (document.activeElement !== $(id))
        $(id).value = String(view.window[i]);
    $('window-unit').textContent = unit ? unit.unit : 'of 255';
    const preset = $('preset');
    preset.disabled = !(unit && (unit.unit === 'HU' || (file.geometry.modality || '') === 'CT'));
    const named = Array.from(preset.options).find((o) => o.value === view.window.join(','));
    preset.value = named ? named.value : '';
    $('colormap').value = view.colormap;
    $('layout').value = view.layout;
    $('level-control').classList.toggle('disabled', view.mode !== 'surface');
    $('tf-control').classList.toggle('disabled', view.mode !== 'volume');
    view.clip.forEach((x, i) => { $('clip-' + i).value = String(x); });
    $('axial-index').textContent = `slice ${view.slice[0]}`;
    $('coronal-index').textContent = `row ${view.slice[1]}`;
    $('sagittal-index').textContent = `column ${view.slice[2]}`;
  }

  function setClipRanges() {
    for (let i = 0; i < 6; ++i) {
      const n = shape[i >> 1], input = $('clip-' + i);
      input.min = String(i % 2 ? 1 : 0);
      input.max = String(i % 2 ? n : n - 1);
    }
  }

  function listen() {
    $('mode').addEventListener('change', (e) => change({ mode: e.target.value }, true));
    $('level').addEventListener('input', (e) => change({ level: Number(e.target.value) }, true));
    $('tf').addEventListener('change', (e) => change({ tf: e.target.value }, true));
    const typedWindow = () => {
      const w = KEYS.window([$('window').value, $('window-level').value]);
      if (w)
        change({ window: w }, true);
      else
        showControls();
    };
    $('window').addEventListener('change', typedWindow);
    $('window-level').addEventListener('change', typedWindow);
    $('preset').addEventListener('change', (e) => {
      const w = KEYS.window(e.target.value);
      if (w)
        change({ window: w }, true);
    });
    $('colormap').addEventListener('change', (e) => change({ colormap: e.target.value }, true));
    $('layout').addEventListener('change', (e) => change({ layout: e.target.value }, true));
    for (let i = 0; i < 6; ++i)
      $('clip-' + i).addEventListener('input', (e) => {
        const clip = view.clip.slice();
        const lo = i - (i % 2), n = shape[i >> 1];
        clip[i] = Number(e.target.value);
        // The other end gives way, so that the box keeps a sample.
        if (clip[lo] >= clip[lo + 1]) {
          if (i % 2)
            clip[lo] = Math.max(0, clip[lo + 1] - 1);
          else
            clip[lo + 1] = Math.min(n, clip[lo] + 1);
        }
        change({ clip }, true);
      });
    $('measure').addEventListener('click', () => setMeasuring(!measuring));
    $('clear').addEventListener('click', clearDistance);
    $('planes').addEventListener('change', () => drawOverlays());
    $('reset').addEventListener('click', reset);
    $('save').addEventListener('click', savePicture);
    $('help-button').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });
    $('file').addEventListener('change', (e) => {
      const chosen = e.target.files[0];
      e.target.value = '';
      if (chosen)
        openFile(chosen).catch(() => {});
    });
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      const dropped = e.dataTransfer && e.dataTransfer.files[0];
      if (dropped)
        openFile(dropped).catch(() => {});
    });
    window.addEventListener('hashchange', () => {
      const asked = parseFragment(location.hash);
      if (Object.keys(asked).length)
        change(asked, true);
    });
    window.addEventListener('resize', () => layout());
    document.addEventListener('keydown', key);
    listenTurning();
    listenSlices();
  }

  function clearDistance() {
    ends = [];
    setMeasuring(false);
  }

  function reset() {
    const keep = { layout: view.layout };
    change(Object.assign(copyView(first), keep), true);
  }

  // Drag turns the head as if held: right turns its face to the right,
  // down tilts its top toward the eye. While dragging, frames are drawn at
  // half the side; the drag's end draws the full one. A click that does not
  // drag puts the crosshair (or a distance's end) where it meets the volume.
  function listenTurning() {
    const canvas = $('view3d');
    let grip = null;
    canvas.addEventListener('pointerdown', (e) => {
      if (e.button !== 0)
        return;
      canvas.setPointerCapture(e.pointerId);
      canvas.classList.add('turning');
      grip = { id: e.pointerId, x: e.clientX, y: e.clientY, azimuth: view.azimuth, elevation: view.elevation, moved: false };
    });
    canvas.addEventListener('pointermove', (e) => {
      if (!grip || e.pointerId !== grip.id)
        return;
      if (Math.abs(e.clientX - grip.x) + Math.abs(e.clientY - grip.y) < 3 && !grip.moved)
        return;
      grip.moved = true;
      const tenth = (x) => Math.round(x * 10) / 10;
      change({
        azimuth: tenth(grip.azimuth - 0.5 * (e.clientX - grip.x)),
        elevation: tenth(Math.max(-90, Math.min(90, grip.elevation + 0.5 * (e.clientY - grip.y)))),
      }, false);
    });
    const end = (e) => {
      if (!grip || e.pointerId !== grip.id)
        return;
      const clicked = !grip.moved && e.type === 'pointerup';
      grip = null;
      canvas.classList.remove('turning');
      if (clicked) {
        const hit = hit3d(e.clientX, e.clientY);
        if (hit && measuring)
          addEnd(hit.map((x) => Math.round(x * 100) / 100));
        else if (hit)
          return change({ slice: [2, 1, 0].map((a) => Math.max(0, Math.min(shape[a] - 1, Math.round(hit[a])))) }, true);
      }
      change({}, true);
    };
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
    canvas.addEventListener('dblclick', () => { if (!measuring) toggleAlone('3d'); });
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
      // The sample under the pointer, as [slice, row, column].
      const under = (e) => {
        const r = canvas.getBoundingClientRect();
        const at = view.slice.slice();
        const across = shape[2 - s.x], down = shape[2 - s.y];
        at[s.x] = Math.max(0, Math.min(across - 1, Math.floor((e.clientX - r.left) / r.width * across)));
        at[s.y] = Math.max(0, Math.min(down - 1, Math.floor((e.clientY - r.top) / r.height * down)));
        return at;
      };
      canvas.addEventListener('pointerdown', (e) => {
        if (measuring) {
          const at = under(e);
          addEnd([at[2], at[1], at[0]]);
          return;
        }
        canvas.setPointerCapture(e.pointerId);
        change({ slice: under(e) }, true);
      });
      canvas.addEventListener('pointermove', (e) => {
        const at = under(e);
        hover = [at[2], at[1], at[0]];
        if (canvas.hasPointerCapture(e.pointerId))
          change({ slice: at }, true);
        else
          showReadout();
      });
      canvas.addEventListener('pointerleave', () => {
        hover = null;
        showReadout();
      });
      canvas.addEventListener('dblclick', () => { if (!measuring) toggleAlone(id); });
      $(id + '-box').addEventListener('wheel', (e) => {
        e.preventDefault();
        const at = view.slice.slice();
        at[s.index] = Math.max(0, Math.min(shape[2 - s.index] - 1, at[s.index] + Math.sign(e.deltaY)));
        change({ slice: at }, true);
      }, { passive: false });
    }
  }

  // Whether keys typed at `t` are text: those are its own.
  function typing(t) {
    if (!t || !t.tagName)
      return false;
    if (t.isContentEditable || t.tagName === 'TEXTAREA')
      return true;
    return t.tagName === 'INPUT' && !/^(range|checkbox|radio|button|submit|reset|file|color)$/i.test(t.type);
  }

  function key(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || typing(e.target))
      return;
    const turn = (da, de) => change({
      azimuth: view.azimuth + da, elevation: Math.max(-90, Math.min(90, view.elevation + de)),
    }, true);
    const names = Object.keys(presets);
    const actions = {
      r: reset,
      s: () => change({ mode: 'surface' }, true), v: () => change({ mode: 'volume' }, true),
      m: () => change({ mode: 'mip' }, true),
      ArrowLeft: () => turn(5, 0), ArrowRight: () => turn(-5, 0),
      ArrowUp: () => turn(0, -5), ArrowDown: () => turn(0, 5),
      '+': () => change({ zoom: clampZoom(view.zoom * 1.25) }, true), '=': () => change({ zoom: clampZoom(view.zoom * 1.25) }, true),
      '-': () => change({ zoom: clampZoom(view.zoom / 1.25) }, true),
      '[': () => change({ level: Math.max(0, view.level - 4) }, true),
      ']': () => change({ level: Math.min(LEVEL_TOP, view.level + 4) }, true),
      t: () => change({ tf: names[(names.indexOf(view.tf) + 1) % names.length] }, true),
      l: () => change({ layout: LAYOUTS[(LAYOUTS.indexOf(view.layout) + 1) % LAYOUTS.length] }, true),
      d: () => setMeasuring(!measuring),
      c: clearDistance,
      p: savePicture,
      '?': () => { $('help').hidden = !$('help').hidden; },
      Escape: () => { $('help').hidden = true; },
    };
    const action = actions[e.key] || actions[e.key.toLowerCase()];
    if (action) {
      // Taken from the control that has the focus (a slider, a list), which
      // would read an arrow as its own.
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
      a.download = file.stem + '-view.png';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }, 'image/png');
  }

  // ---- the slices, as vxl preview draws them, through the window ----

  function drawSlices() {
    if (!samples)
      return;
    const colour = sliceColours();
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
        for (let x = 0; x < w; ++x)
          out[y * w + x] = colour[samples[at(x, y)]];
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

  // ---- what is drawn over the pictures: the distance, the 3D view's
  // directions and the crosshair's planes ----

  // An overlay canvas at its CSS size, cleared; its context in CSS pixels.
  function overlay(id) {
    const c = $(id);
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.offsetWidth * ratio)), h = Math.max(1, Math.round(c.offsetHeight * ratio));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    const g = c.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, c.offsetWidth, c.offsetHeight);
    return g;
  }

  function drawLine(g, a, b, dashed, label) {
    g.strokeStyle = g.fillStyle = '#40e0ff';
    g.lineWidth = 1.5;
    g.setLineDash(dashed ? [4, 3] : []);
    g.beginPath();
    g.moveTo(a[0], a[1]);
    g.lineTo(b[0], b[1]);
    g.stroke();
    for (const p of [a, b]) {
      g.beginPath();
      g.arc(p[0], p[1], 2.5, 0, 2 * Math.PI);
      g.fill();
    }
    if (label) {
      g.font = '12px system-ui, sans-serif';
      g.fillText(label, (a[0] + b[0]) / 2 + 6, (a[1] + b[1]) / 2 - 6);
    }
  }

  function distanceLabel() {
    return ends.length === 2 ? distanceText().replace(/^distance /, '') : '';
  }

  function drawOverlays() {
    drawSliceOverlays();
    if (gpu)
      drawOverlay3d();
  }

  function drawSliceOverlays() {
    if (!samples)
      return;
    const label = distanceLabel();
    for (const [id, sv] of Object.entries(SLICE_VIEWS)) {
      const g = overlay(id + '-over');
      const c = $(id);
      const across = shape[2 - sv.x], down = shape[2 - sv.y];
      // An end [column, row, slice] on the picture, and whether it lies in this slice.
      const place = (e) => {
        const p = [e[2], e[1], e[0]];
        return [(p[sv.x] + 0.5) / across * c.offsetWidth, (p[sv.y] + 0.5) / down * c.offsetHeight,
          Math.abs(p[sv.index] - view.slice[sv.index]) < 0.5];
      };
      const placed = ends.map(place);
      if (placed.length === 1)
        drawLine(g, placed[0], placed[0], !placed[0][2], '');
      if (placed.length === 2)
        drawLine(g, placed[0], placed[1], !(placed[0][2] && placed[1][2]), label);
    }
  }

  // The directions of the patient, the crosshair's planes and the distance,
  // by the camera of the 3D view.
  function drawOverlay3d() {
    const label = distanceLabel();
    const g = overlay('view3d-over');
    const side = $('view3d').offsetWidth;
    const c = makeCamera(shape[0], shape[1], shape[2], view.azimuth, view.elevation, side, side);
    const pixel = c.pixel / view.zoom;
    const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const screen = (p) => {
      const d = [p[0] - c.centre[0], p[1] - c.centre[1], p[2] - c.centre[2]];
      return [side / 2 + dot(d, c.right) / pixel, side / 2 - dot(d, c.up) / pixel];
    };
    if ($('planes').checked) {
      const [s, r, col] = view.slice;
      const lo = -0.5, [X, Y, Z] = shape.map((n) => n - 0.5);
      const planes = [
        ['#f0c040', [[lo, lo, s], [X, lo, s], [X, Y, s], [lo, Y, s]]],
        ['#60d060', [[lo, r, lo], [X, r, lo], [X, r, Z], [lo, r, Z]]],
        ['#e070e0', [[col, lo, lo], [col, Y, lo], [col, Y, Z], [col, lo, Z]]],
      ];
      g.lineWidth = 1;
      g.setLineDash([]);
      for (const [colour, corners] of planes) {
        g.strokeStyle = colour;
        g.beginPath();
        corners.map(screen).forEach((p, i) => (i ? g.lineTo(p[0], p[1]) : g.moveTo(p[0], p[1])));
        g.closePath();
        g.stroke();
      }
    }
    if (ends.length)
      drawLine(g, screen(ends[0]), screen(ends[ends.length - 1]), false, label);
    // The six directions from a corner, as the turn shows them: columns to
    // the patient's left, rows to the back, slices to the feet.
    const axes = [['L', [1, 0, 0]], ['R', [-1, 0, 0]], ['P', [0, 1, 0]], ['A', [0, -1, 0]], ['I', [0, 0, 1]], ['S', [0, 0, -1]]];
    const at = [30, side - 30];
    g.font = '600 11px system-ui, sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.setLineDash([]);
    // The far ones first, so that the near ones are drawn over them.
    axes.sort((a, b) => dot(b[1], c.direction) - dot(a[1], c.direction));
    for (const [letter, d] of axes) {
      const x = dot(d, c.right), y = -dot(d, c.up), near = dot(d, c.direction) <= 0;
      g.strokeStyle = g.fillStyle = near ? '#f0c040' : '#7a6a40';
      g.beginPath();
      g.moveTo(at[0], at[1]);
      g.lineTo(at[0] + 16 * x, at[1] + 16 * y);
      g.stroke();
      g.fillText(letter, at[0] + 24 * x, at[1] + 24 * y);
    }
    g.textAlign = 'start';
    g.textBaseline = 'alphabetic';
  }

  // Where the ray under a point of the 3D view meets the volume, in the
  // file's samples [column, row, slice]: the surface's crossing, the
  // volume's half opacity, the mip's brightest sample; null where it
  // meets nothing.
  function hit3d(clientX, clientY) {
    const canvas = $('view3d');
    const r = canvas.getBoundingClientRect();
    const side = r.width;
    const c = makeCamera(shape[0], shape[1], shape[2], view.azimuth, view.elevation, side, side);
    const pixel = c.pixel / view.zoom;
    const u = (clientX - r.left - side / 2) * pixel, v = (side / 2 - (clientY - r.top)) * pixel;
    const o = [0, 1, 2].map((a) => c.centre[a] + u * c.right[a] + v * c.up[a]), d = c.direction;
    let enter = -Infinity, leave = Infinity;
    for (let a = 0; a < 3; ++a) {
      const lo = view.clip[2 * a] - 0.5, hi = view.clip[2 * a + 1] - 0.5;
      if (Math.abs(d[a]) < 1e-12) {
        if (o[a] < lo || o[a] > hi)
          return null;
        continue;
      }
      const ta = (lo - o[a]) / d[a], tb = (hi - o[a]) / d[a];
      enter = Math.max(enter, Math.min(ta, tb));
      leave = Math.min(leave, Math.max(ta, tb));
    }
    if (enter > leave)
      return null;
    const table = view.mode === 'volume' ? transferTable(presets[view.tf]) : null;
    let best = -1, bestAt = null, taken = 0;
    for (let t = enter; t <= leave; t += 0.25) {
      const p = [o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]];
      const f = field(p);
      if (view.mode === 'surface' && f >= view.level)
        return p;
      if (view.mode === 'mip' && f > best) {
        best = f;
        bestAt = p;
      }
      if (table) {
        const i = Math.min(254, Math.floor(f)), frac = f - i;
        const opacity = table[4 * i + 3] + frac * (table[4 * i + 7] - table[4 * i + 3]);
        taken += (1 - taken) * Math.min(1, opacity) * 0.25;
        if (taken >= 0.5)
          return p;
      }
    }
    return bestAt && best > 0 ? bestAt : null;
  }

  // The samples' field between them, as the GPU filters it.
  function field([x, y, z]) {
    const [nx, ny, nz] = shape;
    const clamp = (v, n) => Math.max(0, Math.min(n - 1, v));
    x = clamp(x, nx);
    y = clamp(y, ny);
    z = clamp(z, nz);
    const x0 = Math.floor(x), y0 = Math.floor(y), z0 = Math.floor(z);
    const x1 = Math.min(nx - 1, x0 + 1), y1 = Math.min(ny - 1, y0 + 1), z1 = Math.min(nz - 1, z0 + 1);
    const fx = x - x0, fy = y - y0, fz = z - z0;
    const at = (i, j, k) => samples[(k * ny + j) * nx + i];
    const lerp = (a, b, f) => a + f * (b - a);
    return lerp(
      lerp(lerp(at(x0, y0, z0), at(x1, y0, z0), fx), lerp(at(x0, y1, z0), at(x1, y1, z0), fx), fy),
      lerp(lerp(at(x0, y0, z1), at(x1, y0, z1), fx), lerp(at(x0, y1, z1), at(x1, y1, z1), fx), fy), fz);
  }

  // The last file's textures and program let go, before the next file's.
  function restartGpu() {
    const gl = gpu.gl;
    for (let unit = 0; unit < gl.getParameter(gl.MAX_COMBINED_TEXTURE_IMAGE_UNITS); ++unit) {
      gl.activeTexture(gl.TEXTURE0 + unit);
      for (const [target, binding] of [[gl.TEXTURE_2D, gl.TEXTURE_BINDING_2D], [gl.TEXTURE_3D, gl.TEXTURE_BINDING_3D]]) {
        const t = gl.getParameter(binding);
        if (t) {
          gl.bindTexture(target, null);
          gl.deleteTexture(t);
        }
      }
    }
    // Every mode's program that was linked, not only the one in use.
    for (const made of gpu.programs)
      if (made)
        gl.deleteProgram(made.program);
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
    // The finest blocks from the samples; coarser ones, when a mode first
    // asks, from them.
    g.grids = { [SIDES[0]]: makeBlocks(texture, g.texels, SIDES[0]) };
    make(1, gl.TEXTURE_3D, gl.NEAREST);
    // The transfer function filtered by the GPU: one fetch a sample gives
    // the table's straight line between the two values about it, as vxl
    // render interpolates. Without filtering of 32-bit floats, half floats.
    g.transferFormat = gl.getExtension('OES_texture_float_linear') ? [gl.RGBA32F, gl.FLOAT] : [gl.RGBA16F, gl.FLOAT];
    make(2, gl.TEXTURE_2D, gl.LINEAR);
    make(3, gl.TEXTURE_3D, gl.NEAREST);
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
      const gradients = MODES[mode] === 'volume' ? makeGradients(g) : 0;
      const fragment = $('raycast-frag').textContent.trim()
        .replace(/\n/, `\n#define MODE ${mode}\n#define SIDE ${SIDES[mode]}\n#define GRADIENTS ${gradients ? 1 : 0}\n`);
      const program = link(gl, $('screen-vert').textContent, fragment);
      const uniforms = {};
      const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS);
      for (let i = 0; i < count; ++i) {
        const name = gl.getActiveUniform(program, i).name;
        uniforms[name] = gl.getUniformLocation(program, name);
      }
      gl.useProgram(program);
      gl.uniform1i(uniforms.volume, 0);
      gl.uniform1i(uniforms.corners, 1);
      gl.uniform1i(uniforms.transfer, 2);
      gl.uniform1i(uniforms.reach, 3);
      gl.uniform1i(uniforms.gradients, 4);
      gl.uniform1f(uniforms.gradientScale, gradients);
      gl.uniform3fv(uniforms.shape, shape);
      gl.uniform3fv(uniforms.texels, g.texels);
      const blocks = gridOf(g, SIDES[mode]);
      gl.uniform3fv(uniforms.blockCount, blocks.count);
      if (MODES[mode] === 'mip') {
        // The largest sample about each corner: the mip's bound.
        const largest = new Uint8Array(blocks.corners.length / 2);
        for (let i = 0; i < largest.length; ++i)
          largest[i] = blocks.corners[2 * i + 1];
        gl.activeTexture(gl.TEXTURE1);
        gl.texImage3D(gl.TEXTURE_3D, 0, gl.R8, blocks.count[0] + 1, blocks.count[1] + 1, blocks.count[2] + 1, 0,
          gl.RED, gl.UNSIGNED_BYTE, largest);
      }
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

  // The volume mode's shading, one fetch a sample rather than six: the
  // central differences of the filtered field, over a voxel edge along each
  // axis, are the filtered central differences of the samples (with the
  // edge clamp's). Made when the texture holds every sample and the
  // differences fit signed bytes exactly: all samples are multiples of some
  // step of 2 or more (levels are 8 apart), the differences held divided
  // by it. Returns the step, or 0 when the shader takes the six fetches.
  function makeGradients(g) {
    const [nx, ny, nz] = g.texels;
    if (g.texels.some((n, a) => n !== shape[a]) || 4 * nx * ny * nz > GRADIENT_BUDGET)
      return 0;
    let bits = 0;
    for (let i = 0; i < samples.length; ++i)
      bits |= samples[i];
    const step = Math.min(8, bits & -bits || 8), shift = Math.log2(step);
    if (step < 2)
      return 0;
    const held = new Int8Array(4 * nx * ny * nz);
    const plane = nx * ny;
    for (let z = 0, at = 0; z < nz; ++z)
      for (let y = 0; y < ny; ++y) {
        // The neighbours' offsets from this row, held at the edges.
        const row = z * plane + y * nx;
        const up = Math.max(y - 1, 0) * nx - y * nx, down = Math.min(y + 1, ny - 1) * nx - y * nx;
        const before = (Math.max(z - 1, 0) - z) * plane, after = (Math.min(z + 1, nz - 1) - z) * plane;
        for (let x = 0; x < nx; ++x, at += 4) {
          const i = row + x;
          held[at] = (samples[x + 1 < nx ? i + 1 : i] - samples[x > 0 ? i - 1 : i]) >> shift;
          held[at + 1] = (samples[i + down] - samples[i + up]) >> shift;
          held[at + 2] = (samples[i + after] - samples[i + before]) >> shift;
        }
      }
    const gl = g.gl;
    gl.activeTexture(gl.TEXTURE4);
    gl.bindTexture(gl.TEXTURE_3D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    for (const wrap of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T, gl.TEXTURE_WRAP_R])
      gl.texParameteri(gl.TEXTURE_3D, wrap, gl.CLAMP_TO_EDGE);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.RGBA8_SNORM, nx, ny, nz, 0, gl.RGBA, gl.BYTE, held);
    // Out of GPU memory, the six fetches still draw the same picture.
    if (gl.getError() !== gl.NO_ERROR)
      return 0;
    return 127 * step;
  }

  // Blocks of side cells: each one's least and largest sample, over the
  // side + 1 samples a side that its cells interpolate between.
  function makeBlocks(data, [nx, ny, nz], side) {
    const along = (n) => n > 1 ? Math.floor((n - 2) / side) + 1 : 1;
    const count = [along(nx), along(ny), along(nz)];
    const bounds = new Uint8Array(count[0] * count[1] * count[2] * 2);
    const lo = new Uint8Array(nx), hi = new Uint8Array(nx);
    for (let bz = 0; bz < count[2]; ++bz)
      for (let by = 0; by < count[1]; ++by) {
        lo.fill(255);
        hi.fill(0);
        const y1 = Math.min(by * side + side, ny - 1), z1 = Math.min(bz * side + side, nz - 1);
        for (let z = bz * side; z <= z1; ++z)
          for (let y = by * side; y <= y1; ++y) {
            const row = (z * ny + y) * nx;
            for (let x = 0; x < nx; ++x) {
              const v = data[row + x];
              if (v < lo[x]) lo[x] = v;
              if (v > hi[x]) hi[x] = v;
            }
          }
        const at = (bz * count[1] + by) * count[0];
        for (let bx = 0; bx < count[0]; ++bx) {
          const x1 = Math.min(bx * side + side, nx - 1);
          let l = 255, h = 0;
          for (let x = bx * side; x <= x1; ++x) {
            if (lo[x] < l) l = lo[x];
            if (hi[x] > h) h = hi[x];
          }
          bounds[2 * (at + bx)] = l;
          bounds[2 * (at + bx) + 1] = h;
        }
      }
    return { side, count, bounds };
  }

  // Each cell of a grid of `into` cells a side: the least and largest
  // sample of the (up to) 2 x 2 x 2 blocks of `count` it gathers, from block
  // from(i) along each axis for cell i.
  function unions(bounds, [nx, ny, nz], into, from) {
    const [cx, cy, cz] = into;
    const out = new Uint8Array(cx * cy * cz * 2);
    for (let z = 0; z < cz; ++z)
      for (let y = 0; y < cy; ++y)
        for (let x = 0; x < cx; ++x) {
          let lo = 255, hi = 0;
          for (let k = Math.max(from(z), 0); k <= Math.min(from(z) + 1, nz - 1); ++k)
            for (let j = Math.max(from(y), 0); j <= Math.min(from(y) + 1, ny - 1); ++j)
              for (let i = Math.max(from(x), 0); i <= Math.min(from(x) + 1, nx - 1); ++i) {
                const at = 2 * ((k * ny + j) * nx + i);
                if (bounds[at] < lo) lo = bounds[at];
                if (bounds[at + 1] > hi) hi = bounds[at + 1];
              }
          const at = 2 * ((z * cy + y) * cx + x);
          out[at] = lo;
          out[at + 1] = hi;
        }
    return out;
  }

  // Blocks of twice the side from a grid: each the union of the 8 it
  // covers, whose samples are its samples.
  function coarsen({ side, count, bounds }) {
    const twice = count.map((n) => Math.ceil(n / 2));
    return { side: 2 * side, count: twice, bounds: unions(bounds, count, twice, (i) => 2 * i) };
  }

  // The blocks of a side, with their corners, made once: for each corner of
  // the grid of blocks, count + 1 corners along each axis, the least and
  // largest sample of the 8 blocks that meet there. The shader takes a
  // ray's samples side at a time: a run's samples lie within half a block
  // of its middle along each axis, so within the blocks about the corner
  // nearest that middle.
  function gridOf(g, side) {
    if (!g.grids[side])
      g.grids[side] = coarsen(gridOf(g, side / 2));
    const grid = g.grids[side];
    if (!grid.corners)
      grid.corners = unions(grid.bounds, grid.count, grid.count.map((n) => n + 1), (i) => i - 1);
    return grid;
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

  const frames = new MessageChannel(), nextFrame = frames.port2;
  frames.port1.onmessage = () => frame();

  function schedule(full) {
    wantFull = full;
    if (scheduled)
      return;
    scheduled = true;
    // Drawn at once rather than at the next animation frame, so that set()
    // and ready resolve as soon as the GPU is done; by a message rather than
    // a timer, which the browser holds back 4 ms once timers nest (a frame
    // asked for as the last one resolves).
    nextFrame.postMessage(null);
  }

  function useTransfer(g) {
    if (g.tfName === view.tf)
      return;
    const gl = g.gl;
    const table = transferTable(presets[view.tf]);
    gl.activeTexture(gl.TEXTURE2);
    gl.texImage2D(gl.TEXTURE_2D, 0, g.transferFormat[0], 256, 1, 0, gl.RGBA, g.transferFormat[1], table);
    // How many values below each have opacity: the blocks about a corner
    // are clear when none between their least and largest sample has
    // (useReach asks).
    const below = new Float32Array(257);
    for (let v = 0; v < 256; ++v)
      below[v + 1] = below[v] + (table[v * 4 + 3] > 0 ? 1 : 0);
    g.tfName = view.tf;
    g.below = below;
  }

  // For each corner, how many corners away the nearest one is whose blocks
  // are not all clear at this level (surface) or transfer function (volume),
  // counted along the farthest axis (at most 255): two raster passes, each
  // corner taking one more than the least of its 13 neighbours already
  // passed. A run's middle lies at most one corner's spacing along each
  // axis from the last run's, so the shader passes as many runs as the
  // reach of the first in one step.
  function useReach(g) {
    const key = view.mode === 'surface' ? 'level ' + view.level : view.mode === 'volume' ? 'tf ' + view.tf : 'mip';
    if (g.reachKey === key || view.mode === 'mip')
      return;
    g.reachKey = key;
    const grid = gridOf(g, SIDES[MODES.indexOf(view.mode)]);
    const [nx, ny, nz] = grid.count.map((n) => n + 1), about = grid.corners, below = g.below;
    const reach = new Uint8Array(nx * ny * nz);
    for (let i = 0; i < reach.length; ++i) {
      const lo = about[2 * i], hi = about[2 * i + 1];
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
    gl.activeTexture(gl.TEXTURE3);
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
    // The box kept, 0..1 of the volume a side.
    gl.uniform3f(u.uClipLo, view.clip[0] / shape[0], view.clip[2] / shape[1], view.clip[4] / shape[2]);
    gl.uniform3f(u.uClipHi, view.clip[1] / shape[0], view.clip[3] / shape[1], view.clip[5] / shape[2]);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    // One pixel read back: the frame is done when it returns (finish() need
    // not wait for the GPU).
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, g.pixel);
    drawOverlay3d();
    if (!full)
      return;
    drawn += 1;
    const due = waiters.filter((w) => w.frame <= drawn);
    waiters = waiters.filter((w) => w.frame > drawn);
    for (const w of due)
      w.resolve();
  }
})();
