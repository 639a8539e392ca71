// The viewer page's logic in a DOM under Node (jsdom, pinned by
// package-lock.json), with a mock of the program's bridge and a clock of the
// test's own; and the page-side bridge itself against a mock message handler.
//   node page_test.mjs [index.html] [bridge.js]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const PAGE = readFileSync(process.argv[2] ?? here('../../index.html'), 'utf8');
const BRIDGE = readFileSync(process.argv[3] ?? here('../../src/main/bridge.js'), 'utf8');
const RENDERING_MSG = 'Change detected - re-rendering...';

// A sheet as kicad-cli draws it: millimetres, a view box in millimetres, and
// a title of its own.
const sheetSvg = (w, h, tag = 'sheet') =>
  `<?xml version="1.0" standalone="no"?>\n<svg xmlns="http://www.w3.org/2000/svg" version="1.1" ` +
  `width="${w}.0000mm" height="${h}.0000mm" viewBox="0.0000 0.0000 ${w}.0000 ${h}.0000">\n` +
  `<title>SVG Image created as ${tag}.svg</title>\n<rect data-tag="${tag}" x="0" y="0" width="100%" height="100%"/>\n</svg>\n`;
const A3 = sheetSvg(420, 297, 'a3');
const A4 = sheetSvg(297, 210, 'a4');

function makeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms = 0) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    // Moves the clock on, running every timer that falls due, in order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

// The program's side: commands answered by `handlers` (a value, a promise, or
// a thrown text), listeners kept so that the test can emit events.
function makeBridge(handlers, refused) {
  const calls = [];
  const listeners = {};
  let drop = null;
  return {
    calls,
    listeners,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`no handler for ${cmd}`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, cb) {
      calls.push({ cmd: `listen:${event}` });
      if (refused.includes(event)) return Promise.reject('event.listen not allowed');
      listeners[event] = cb;
      return Promise.resolve(() => {});
    },
    onDragDropEvent(cb) {
      drop = cb;
      return Promise.resolve(() => {});
    },
    emit(event, payload) {
      listeners[event]({ event, payload });
    },
    drop(payload) {
      drop({ event: 'drag-drop', payload });
    },
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

async function openPage({ handlers = {}, refused = [], viewer = { width: 1000, height: 800, left: 0, top: 40 } } = {}) {
  const all = { get_startup_file: () => null, ...handlers };
  const bridge = makeBridge(all, refused);
  const clock = makeClock();
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('error', (...args) => errors.push(args.map(String).join(' ')));
  virtualConsole.on('jsdomError', (e) => errors.push(`jsdom: ${e.message}`));
  const dom = new JSDOM(PAGE, {
    runScripts: 'dangerously',
    virtualConsole,
    beforeParse(window) {
      window.plotwick = bridge;
      window.setTimeout = clock.setTimeout;
      window.clearTimeout = clock.clearTimeout;
      const proto = window.HTMLElement.prototype;
      Object.defineProperty(proto, 'clientWidth', { get() { return this.id === 'viewer' ? viewer.width : 0; } });
      Object.defineProperty(proto, 'clientHeight', { get() { return this.id === 'viewer' ? viewer.height : 0; } });
      const rect = proto.getBoundingClientRect;
      proto.getBoundingClientRect = function () {
        if (this.id !== 'viewer') return rect.call(this);
        return { left: viewer.left, top: viewer.top, width: viewer.width, height: viewer.height,
                 right: viewer.left + viewer.width, bottom: viewer.top + viewer.height, x: viewer.left, y: viewer.top };
      };
    },
  });
  await settle();
  const { window } = dom;
  const doc = window.document;
  const $ = (id) => doc.getElementById(id);
  const page = {
    window, doc, $, bridge, clock, errors,
    svg: () => $('svg-container').querySelector('svg'),
    zoom: () => $('zoom-display').textContent,
    status: () => $('status').textContent,
    flash: () => ({ text: $('flash').textContent, visible: $('flash').classList.contains('visible'),
                    error: $('flash').classList.contains('error') }),
    pan: () => {
      const m = /translate\((-?[\d.e+-]+)px, (-?[\d.e+-]+)px\)/.exec($('svg-container').style.transform);
      return m ? { x: Number(m[1]), y: Number(m[2]) } : { x: 0, y: 0 };
    },
    // scale from the SVG's size against its view box
    scale: () => Number(page.svg().getAttribute('width')) / Number(page.svg().getAttribute('viewBox').split(/\s+/)[2]),
    key: (key) => doc.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true })),
    click: (id) => $(id).dispatchEvent(new window.MouseEvent('click', { bubbles: true })),
    wheel: (clientX, clientY, deltaY, deltaX = 0) => {
      const e = new window.WheelEvent('wheel', { clientX, clientY, deltaY, deltaX, bubbles: true, cancelable: true });
      $('viewer').dispatchEvent(e);
      return e;
    },
  };
  return page;
}

// A page with a design of the given sheets open.
async function openDesign(sheets = [{ name: 'top', file: '/d/top.kicad_sch', depth: 0 }], svg = A3, extra = {}) {
  const page = await openPage({
    handlers: {
      get_startup_file: () => '/d/top.kicad_sch',
      open_schematic: ({ path }) => ({ svg, sheets, active_file: path, render_errors: [] }),
      ...extra,
    },
  });
  await settle();
  return page;
}

// Objects made in the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} is not ${b}`);

test('start-up: listeners first, then the startup file, which is loaded and fitted', async () => {
  const page = await openDesign();
  const order = page.bridge.calls.map((c) => c.cmd);
  assert.deepEqual(order, ['listen:change-detected', 'listen:sheets-updated', 'listen:schematic-updated',
                           'listen:viewer-error', 'get_startup_file', 'open_schematic']);
  assert.deepEqual(plain(page.bridge.calls[5].args), { path: '/d/top.kicad_sch' });
  assert.equal(page.$('filename').textContent, 'top.kicad_sch');
  assert.equal(page.status(), 'Watching for changes...');
  assert.equal(page.$('empty-state').hidden, true);
  assert.equal(page.$('loading-overlay').hidden, true);
  assert.equal(page.doc.title, 'Plotwick');
  // The web view's menu (with its reload entry) never opens over the page.
  const menu = new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  page.$('viewer').dispatchEvent(menu);
  assert.ok(menu.defaultPrevented);
  // The sheet's own title would show as a tooltip over the whole sheet.
  assert.equal(page.svg().querySelector('title'), null);
  assert.equal(page.svg().style.filter, 'invert(0.85) hue-rotate(180deg)');
});

test('start-up without a file, and with a failing get_startup_file', async () => {
  const ready = await openPage();
  assert.equal(ready.status(), 'Ready — drop a file or use the open_plotwick MCP tool');
  assert.equal(ready.$('filename').textContent, 'No file loaded');
  assert.equal(ready.$('empty-state').hidden, false);
  assert.equal(ready.$('sheet-selector').hidden, true);
  const empty = await openPage({ handlers: { get_startup_file: () => '' } });
  assert.equal(empty.status(), 'Ready — drop a file or use the open_plotwick MCP tool');
  assert.ok(!empty.bridge.calls.some((c) => c.cmd === 'open_schematic'));
  const failing = await openPage({ handlers: { get_startup_file: () => { throw 'bridge gone'; } } });
  assert.equal(failing.status(), 'Waiting...');
  assert.ok(!failing.flash().visible);
  assert.ok(failing.errors.some((e) => e.includes('bridge gone')), failing.errors.join('\n'));
});

test('loading shows the file name and the loading panel until the answer, then reports failed sheets', async () => {
  let answer;
  const page = await openPage({
    handlers: {
      get_startup_file: () => 'C:\\designs\\amp\\top.kicad_sch',
      open_schematic: () => new Promise((resolve) => { answer = resolve; }),
    },
  });
  assert.equal(page.$('filename').textContent, 'top.kicad_sch');
  assert.equal(page.status(), 'Rendering...');
  assert.equal(page.$('loading-overlay').hidden, false);
  assert.equal(page.$('empty-state').hidden, true);
  assert.equal(page.$('loading-text').textContent,
    'Rendering... (a large hierarchical design can take a while — every sheet is rendered up front)');
  answer({ svg: A4, sheets: [{ name: 'top', file: 'x', depth: 0 }], active_file: 'x',
           render_errors: ['a: kicad-cli failed: boom', 'b: kicad-cli failed: bang'] });
  await settle();
  assert.equal(page.$('loading-overlay').hidden, true);
  assert.deepEqual(page.flash(), { text: '2 sheet(s) failed to render', visible: true, error: true });
  assert.equal(page.status(), 'Watching for changes...');
});

test('a failed command is reported in the status and an error flash, and the last sheet stays', async () => {
  const page = await openDesign(undefined, A3, { refresh: () => { throw 'kicad-cli failed: no such sheet'; } });
  page.key('R');
  assert.equal(page.status(), 'Refreshing...');
  assert.equal(page.$('loading-text').textContent, 'Refreshing...');
  await settle();
  assert.equal(page.status(), 'Error: kicad-cli failed: no such sheet');
  // The error wraps rather than being cut short, and its whole text is the
  // status' tooltip.
  assert.ok(page.$('status').classList.contains('error'));
  assert.equal(page.$('status').title, 'Error: kicad-cli failed: no such sheet');
  assert.deepEqual(page.flash(), { text: 'kicad-cli failed: no such sheet', visible: true, error: true });
  assert.equal(page.$('loading-overlay').hidden, true);
  assert.equal(page.svg().querySelector('rect').dataset.tag, 'a3');
});

// 100 % is the sheet at its size on paper: a millimetre is 96 / 25.4 CSS pixels.
const MM = 96 / 25.4;
const zoomLabel = (scale) => `${Math.round((scale / MM) * 100)}%`;

test('fit: an A3 sheet in millimetres fills 95 % of the tighter dimension, centred', async () => {
  const page = await openDesign();
  const s = Math.min(1000 / 420, 800 / 297) * 0.95;
  near(page.scale(), s, 'scale');
  near(Number(page.svg().getAttribute('height')), 297 * s, 'height');
  near(page.pan().x, (1000 - 420 * s) / 2, 'panX');
  near(page.pan().y, (800 - 297 * s) / 2, 'panY');
  assert.equal(page.zoom(), zoomLabel(s));
  assert.equal(page.zoom(), '60%', 'an A3 sheet fitted to 1000 by 800 pixels is shown at 60 % of its size');
  page.key('+');
  page.key('0');
  near(page.scale(), s, 'fitted again by the key "0"');
  page.click('zoom-in');
  page.click('fit');
  near(page.scale(), s, 'fitted again by the button');
});

test('zoom is clamped at scales 40 and 0.05: one step further changes neither scale nor pan', async () => {
  const page = await openDesign();
  for (let i = 0; i < 60; i++) page.key('+');
  assert.equal(page.zoom(), zoomLabel(40));
  near(page.scale(), 40, 'scale at the top');
  let before = page.pan();
  page.key('=');
  page.wheel(100, 100, -1);
  assert.deepEqual(page.pan(), before);
  near(page.scale(), 40, 'still 40');
  for (let i = 0; i < 120; i++) page.key('-');
  assert.equal(page.zoom(), zoomLabel(0.05));
  near(page.scale(), 0.05, 'scale at the bottom');
  before = page.pan();
  page.click('zoom-out');
  page.wheel(100, 100, 1);
  assert.deepEqual(page.pan(), before);
  near(page.scale(), 0.05, 'still 0.05');
});

test('wheel zoom keeps the sheet point under the pointer; a sideways scroll zooms out', async () => {
  const page = await openDesign();
  const sheetPoint = (x, y) => ({ x: (x - page.pan().x) / page.scale(), y: (y - page.pan().y) / page.scale() });
  // The pointer at (300, 240) in the window is (300, 200) in the viewing area.
  const before = sheetPoint(300, 200);
  const s0 = page.scale();
  const event = page.wheel(300, 240, -120);
  assert.ok(event.defaultPrevented, 'the wheel must not scroll');
  near(page.scale(), s0 * 1.1, 'zoomed in by 1.1');
  const after = sheetPoint(300, 200);
  near(after.x, before.x, 'x under the pointer');
  near(after.y, before.y, 'y under the pointer');
  page.wheel(300, 240, 0, 50);
  near(page.scale(), s0 * 1.1 * 0.9, 'a sideways scroll zooms out by 0.9');
  page.wheel(300, 240, 120);
  near(page.scale(), s0 * 1.1 * 0.9 * 0.9, 'towards the user zooms out by 0.9');
});

test('buttons and keys zoom about the centre of the viewing area', async () => {
  const page = await openDesign();
  const centre = () => ({ x: (500 - page.pan().x) / page.scale(), y: (400 - page.pan().y) / page.scale() });
  const before = centre();
  const s0 = page.scale();
  page.click('zoom-in');
  near(page.scale(), s0 * 1.25, 'in by 1.25');
  near(centre().x, before.x, 'centre x');
  near(centre().y, before.y, 'centre y');
  page.key('-');
  near(page.scale(), s0 * 1.25 * 0.8, 'out by 0.8');
  near(centre().x, before.x, 'centre x after zooming out');
});

test('dragging pans the sheet with the pointer until the button is released', async () => {
  const page = await openDesign();
  const { window, $ } = page;
  const start = page.pan();
  $('viewer').dispatchEvent(new window.MouseEvent('mousedown', { clientX: 100, clientY: 100, bubbles: true }));
  assert.ok($('viewer').classList.contains('dragging'));
  window.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 130, clientY: 90 }));
  near(page.pan().x, start.x + 30, 'panX');
  near(page.pan().y, start.y - 10, 'panY');
  window.dispatchEvent(new window.MouseEvent('mouseup', {}));
  assert.ok(!$('viewer').classList.contains('dragging'));
  window.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 300, clientY: 300 }));
  near(page.pan().x, start.x + 30, 'no pan after release');
});

test('schematic-updated shows the new sheet at the same zoom and pan', async () => {
  const page = await openDesign();
  page.key('+');
  page.wheel(200, 300, -1);
  const { window, $ } = page;
  $('viewer').dispatchEvent(new window.MouseEvent('mousedown', { clientX: 10, clientY: 10, bubbles: true }));
  window.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 55, clientY: 25 }));
  window.dispatchEvent(new window.MouseEvent('mouseup', {}));
  const scale = page.scale();
  const pan = page.pan();
  const zoom = page.zoom();
  page.bridge.emit('schematic-updated', sheetSvg(420, 297, 'edited'));
  assert.equal(page.svg().querySelector('rect').dataset.tag, 'edited');
  near(page.scale(), scale, 'scale kept');
  assert.deepEqual(page.pan(), pan);
  assert.equal(page.zoom(), zoom);
  assert.deepEqual(page.flash(), { text: 'File changed — updated', visible: true, error: false });
  assert.equal(page.status(), 'Live');
  assert.equal(page.svg().querySelector('title'), null);
});

test('refresh keeps zoom and pan and says so', async () => {
  const page = await openDesign(undefined, A3, { refresh: () => sheetSvg(420, 297, 'refreshed') });
  page.key('+');
  const pan = page.pan();
  const scale = page.scale();
  page.key('r');
  await settle();
  assert.equal(page.svg().querySelector('rect').dataset.tag, 'refreshed');
  assert.deepEqual(page.pan(), pan);
  near(page.scale(), scale, 'scale kept');
  assert.deepEqual(page.flash(), { text: 'Refreshed', visible: true, error: false });
  assert.equal(page.status(), 'Ready');
  page.click('refresh');
  await settle();
  assert.equal(page.bridge.calls.filter((c) => c.cmd === 'refresh').length, 2);
  page.key('x');
  page.key('F5');
  assert.equal(page.bridge.calls.filter((c) => c.cmd === 'refresh').length, 2);
});

test('the sheet selector: hidden for one sheet, indented by depth, and selecting loads and fits', async () => {
  const one = await openDesign();
  assert.equal(one.$('sheet-selector').hidden, true);
  one.bridge.emit('sheets-updated', { sheets: [{ name: 'top', file: '/d/top.kicad_sch', depth: 0 }],
                                      active_file: '/d/top.kicad_sch' });
  assert.equal(one.$('sheet-selector').hidden, true);

  const sheets = [
    { name: 'top', file: '/d/top.kicad_sch', depth: 0 },
    { name: 'Power', file: '/d/power.kicad_sch', depth: 1 },
    { name: 'LDO', file: '/d/sub/ldo.kicad_sch', depth: 2 },
  ];
  const page = await openDesign(sheets, A3, { select_sheet: ({ file }) => sheetSvg(297, 210, file) });
  const selector = page.$('sheet-selector');
  assert.equal(selector.hidden, false);
  const level = '\u00a0 \u00a0 \u00a0 \u00a0 ';
  assert.deepEqual([...selector.options].map((o) => [o.value, o.textContent]), [
    ['/d/top.kicad_sch', 'top'],
    ['/d/power.kicad_sch', `${level}└─ Power`],
    ['/d/sub/ldo.kicad_sch', `${level}${level}└─ LDO`],
  ]);
  assert.equal(selector.value, '/d/top.kicad_sch');

  page.key('+');
  selector.value = '/d/sub/ldo.kicad_sch';
  selector.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.equal(page.status(), 'Loading sheet...');
  assert.equal(page.$('loading-text').textContent, 'Loading sheet...');
  await settle();
  assert.deepEqual(plain(page.bridge.calls.at(-1)), { cmd: 'select_sheet', args: { file: '/d/sub/ldo.kicad_sch' } });
  near(page.scale(), Math.min(1000 / 297, 800 / 210) * 0.95, 'the selected sheet is fitted');
  assert.equal(page.status(), 'Watching for changes...');

  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/gone.kicad_sch' });
  assert.equal(selector.selectedIndex, -1, 'an active file that matches no option selects none');
  assert.equal(page.status(), 'Live');
});

test('the sheet selector: a sheet placed twice is two pages, each selected by its sheet path', async () => {
  const sheets = [
    { name: 'top', file: '/d/top.kicad_sch', depth: 0, path: '/' },
    { name: 'left', file: '/d/amp.kicad_sch', depth: 1, path: '/left/' },
    { name: 'right', file: '/d/amp.kicad_sch', depth: 1, path: '/right/' },
  ];
  const page = await openDesign(sheets, A3, { select_sheet: ({ path }) => sheetSvg(297, 210, path) });
  const selector = page.$('sheet-selector');
  assert.deepEqual([...selector.options].map((o) => o.value), ['/', '/left/', '/right/']);
  selector.value = '/right/';
  selector.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await settle();
  assert.deepEqual(plain(page.bridge.calls.at(-1)),
                   { cmd: 'select_sheet', args: { file: '/d/amp.kicad_sch', path: '/right/' } });
  assert.equal(page.svg().querySelector('rect').dataset.tag, '/right/');

  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/amp.kicad_sch', active_path: '/right/' });
  assert.equal(selector.selectedIndex, 2, 'the page on screen, not the first instance of its file');
});

test('flash timers: an error hides after 4 s, a normal one after 2 s, a sticky one only when replaced', async () => {
  const page = await openPage();
  page.bridge.emit('viewer-error', 'Render failed: top: kicad-cli failed');
  assert.equal(page.status(), 'Error: Render failed: top: kicad-cli failed');
  assert.ok(page.$('status').classList.contains('error'));
  assert.deepEqual(page.flash(), { text: 'Render failed: top: kicad-cli failed', visible: true, error: true });
  page.clock.advance(3999);
  assert.ok(page.flash().visible);
  page.clock.advance(1);
  assert.ok(!page.flash().visible);

  page.key('r'); // no design: refresh fails
  await settle();
  page.bridge.emit('schematic-updated', A4);
  assert.deepEqual(page.flash(), { text: 'File changed — updated', visible: true, error: false });
  page.clock.advance(1999);
  assert.ok(page.flash().visible);
  page.clock.advance(1);
  assert.ok(!page.flash().visible);

  page.bridge.emit('change-detected', null);
  assert.equal(page.status(), RENDERING_MSG);
  assert.deepEqual(page.flash(), { text: RENDERING_MSG, visible: true, error: false });
  page.clock.advance(60000);
  assert.ok(page.flash().visible, 'the sticky message stays');

  // An earlier flash's timer never hides a later message.
  page.bridge.emit('viewer-error', 'first');
  page.clock.advance(3000);
  page.bridge.emit('change-detected', null);
  page.clock.advance(5000);
  assert.deepEqual(page.flash(), { text: RENDERING_MSG, visible: true, error: false });
});

test('the 150 ms check: "Re-render complete" only while the re-rendering message is still up', async () => {
  const sheets = [{ name: 'top', file: '/d/top.kicad_sch', depth: 0 }];
  const page = await openDesign(sheets);
  // Only other sheets changed: sheets-updated alone.
  page.bridge.emit('change-detected', null);
  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/top.kicad_sch' });
  page.clock.advance(149);
  assert.equal(page.flash().text, RENDERING_MSG);
  page.clock.advance(1);
  assert.deepEqual(page.flash(), { text: 'Re-render complete', visible: true, error: false });
  page.clock.advance(2000);
  assert.ok(!page.flash().visible);

  // The sheet on screen changed: its update takes over before the check.
  page.bridge.emit('change-detected', null);
  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/top.kicad_sch' });
  page.bridge.emit('schematic-updated', A3);
  page.clock.advance(150);
  assert.equal(page.flash().text, 'File changed — updated');

  // A render error is not replaced.
  page.bridge.emit('change-detected', null);
  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/top.kicad_sch' });
  page.bridge.emit('viewer-error', 'Render failed: top: boom');
  page.clock.advance(150);
  assert.deepEqual(page.flash(), { text: 'Render failed: top: boom', visible: true, error: true });

  // Nor is anything once the re-rendering message has been hidden.
  page.bridge.emit('change-detected', null);
  page.bridge.emit('viewer-error', 'x');
  page.clock.advance(4000);
  page.bridge.emit('sheets-updated', { sheets, active_file: '/d/top.kicad_sch' });
  page.clock.advance(150);
  assert.ok(!page.flash().visible);
});

test('a drop of several files loads the .kicad_sch one; a drop without one is refused', async () => {
  const opened = [];
  const page = await openPage({
    handlers: { open_schematic: ({ path }) => { opened.push(path); return { svg: A4, sheets: [], active_file: path, render_errors: [] }; } },
  });
  const viewer = page.$('viewer');
  page.bridge.drop({ type: 'enter', paths: [] });
  assert.ok(viewer.classList.contains('drop-target'));
  page.bridge.drop({ type: 'leave', paths: [] });
  assert.ok(!viewer.classList.contains('drop-target'));
  page.bridge.drop({ type: 'over', paths: [] });
  assert.ok(viewer.classList.contains('drop-target'));
  page.bridge.drop({ type: 'drop', paths: ['/d/notes.txt', '/d/amp/TOP.KICAD_SCH', '/d/other.kicad_sch'] });
  assert.ok(!viewer.classList.contains('drop-target'));
  await settle();
  assert.deepEqual(opened, ['/d/amp/TOP.KICAD_SCH']);
  assert.equal(page.$('filename').textContent, 'TOP.KICAD_SCH');

  page.bridge.drop({ type: 'drop', paths: ['/d/top.kicad_pcb', '/d/top.kicad_sch.bak'] });
  await settle();
  assert.deepEqual(opened, ['/d/amp/TOP.KICAD_SCH'], 'nothing is called');
  assert.deepEqual(page.flash(), { text: 'Not a .kicad_sch file', visible: true, error: true });
});

test('a listener the bridge refuses is reported, never silent, and the rest still works', async () => {
  const page = await openPage({ refused: ['sheets-updated'] });
  // The startup file was asked for after all four listeners.
  assert.equal(page.status(), 'Ready — drop a file or use the open_plotwick MCP tool');
  page.clock.advance(0);
  const missing = await openPage({ refused: ['viewer-error'], handlers: { get_startup_file: () => { throw 'x'; } } });
  assert.equal(missing.status(), 'Event wiring failed');
  assert.deepEqual(missing.flash(),
    { text: 'Event wiring failed for "viewer-error": event.listen not allowed', visible: true, error: true });
  missing.bridge.emit('change-detected', null);
  assert.equal(missing.status(), RENDERING_MSG);
});

test('the theme toggles the light look and the sheet filter', async () => {
  const page = await openDesign();
  page.click('theme');
  assert.ok(page.doc.body.classList.contains('light'));
  assert.equal(page.svg().style.filter, 'none');
  page.bridge.emit('schematic-updated', A4);
  assert.equal(page.svg().style.filter, 'none', 'a new sheet keeps the look');
  page.click('theme');
  assert.ok(!page.doc.body.classList.contains('light'));
  assert.equal(page.svg().style.filter, 'invert(0.85) hue-rotate(180deg)');
});

test('an SVG without a view box gets one from its width and height; without sizes it cannot be fitted', async () => {
  const page = await openDesign([], '<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="50.5mm"><rect/></svg>');
  assert.equal(page.svg().getAttribute('viewBox'), '0 0 100 50.5');
  near(page.scale(), Math.min(1000 / 100, 800 / 50.5) * 0.95, 'fitted from the derived view box');
  page.bridge.emit('schematic-updated', '<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>');
  const zoom = page.zoom();
  page.key('0');
  assert.equal(page.zoom(), zoom, 'fit does nothing');
  page.key('+');
  assert.notEqual(page.zoom(), zoom, 'the zoom display still changes');
});

test('open in KiCad: status on success, error report on failure, no loading panel', async () => {
  let fail = false;
  const page = await openDesign(undefined, A3, { open_in_kicad: () => { if (fail) throw 'No schematic loaded'; return null; } });
  page.click('open-kicad');
  assert.equal(page.$('loading-overlay').hidden, true);
  await settle();
  assert.equal(page.status(), 'Opened in KiCAD');
  fail = true;
  page.click('open-kicad');
  await settle();
  assert.equal(page.status(), 'Error: No schematic loaded');
  assert.deepEqual(page.flash(), { text: 'No schematic loaded', visible: true, error: true });
});

// --- The page-side bridge ----------------------------------------------------

function bridgeWindow() {
  const posted = [];
  const dom = new JSDOM('<!DOCTYPE html><body></body>', {
    runScripts: 'dangerously',
    beforeParse(window) {
      window.webkit = { messageHandlers: { plotwick: { postMessage: (m) => posted.push(JSON.parse(m)) } } };
    },
  });
  dom.window.eval(BRIDGE);
  return { window: dom.window, posted };
}

test('bridge: invoke posts {id, cmd, args} and settles with the program answer or error text', async () => {
  const { window, posted } = bridgeWindow();
  const first = window.plotwick.invoke('open_schematic', { path: '/d/top.kicad_sch' });
  const second = window.plotwick.invoke('refresh');
  assert.deepEqual(posted, [
    { id: 1, cmd: 'open_schematic', args: { path: '/d/top.kicad_sch' } },
    { id: 2, cmd: 'refresh', args: {} },
  ]);
  window.__plotwickNative.settle(2, false, 'No schematic loaded');
  window.__plotwickNative.settle(1, true, { svg: '<svg/>' });
  window.__plotwickNative.settle(1, false, 'settled twice'); // ignored
  assert.deepEqual(await first, { svg: '<svg/>' });
  await assert.rejects(second, (e) => e === 'No schematic loaded');
  await assert.rejects(window.plotwick.invoke(42), (e) => e === 'a command name must be a string');
});

test('bridge: events and drops reach their listeners; the globals cannot be replaced', async () => {
  const { window } = bridgeWindow();
  const seen = [];
  const stop = await window.plotwick.listen('sheets-updated', (e) => seen.push(e));
  await window.plotwick.listen('viewer-error', () => { throw new Error('a listener that throws'); });
  await window.plotwick.onDragDropEvent((e) => seen.push(e));
  window.__plotwickNative.emit('sheets-updated', { sheets: [], active_file: 'x' });
  window.__plotwickNative.emit('viewer-error', 'boom');
  window.__plotwickNative.dragDrop({ type: 'drop', paths: ['/d/a.kicad_sch'], position: { x: 1, y: 2 } });
  stop();
  window.__plotwickNative.emit('sheets-updated', { sheets: [], active_file: 'y' });
  assert.deepEqual(plain(seen), [
    { event: 'sheets-updated', payload: { sheets: [], active_file: 'x' } },
    { event: 'drag-drop', payload: { type: 'drop', paths: ['/d/a.kicad_sch'], position: { x: 1, y: 2 } } },
  ]);
  await assert.rejects(window.plotwick.listen('x', 'not a function'));
  const bridge = window.plotwick;
  window.eval('window.plotwick = null; window.__plotwickNative = null;');
  assert.equal(window.plotwick, bridge);
  assert.equal(typeof window.__plotwickNative.settle, 'function');
  window.eval(BRIDGE); // a second run keeps the first bridge
  assert.equal(window.plotwick, bridge);
});

test('bridge: without the program a call is rejected, never left pending', async () => {
  const dom = new JSDOM('<!DOCTYPE html><body></body>', { runScripts: 'dangerously' });
  dom.window.eval(BRIDGE);
  await assert.rejects(dom.window.plotwick.invoke('get_startup_file'), (e) => typeof e === 'string' && e.length > 0);
});
