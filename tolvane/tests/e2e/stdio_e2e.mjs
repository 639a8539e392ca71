// Drives the built tolvane over stdio with the official MCP TypeScript SDK
// client, then with raw lines for the protocol's edge cases.
// Usage: node stdio_e2e.mjs <path to tolvane>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tempDir } from './temp_dirs.mjs';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const binary = process.argv[2];
if (!binary) throw new Error('usage: stdio_e2e.mjs <tolvane>');
// A program that runs the binary (Wine for tolvane.exe), when it cannot run itself.
const runner = process.env.TOLVANE_E2E_RUNNER;
// Paths as the binary reads and writes them: under Wine the Linux root is
// drive Z:, so it is given Z:\... and answers with that form; and its
// programs end in ".exe".
const underWine = runner === 'wine';
const hostPath = (p) => (underWine ? 'Z:' + p.replaceAll('/', '\\') : p);
const programName = (name) => (underWine ? `${name}.exe` : name);
// The command that starts the server with a test's environment. Wine gives
// every program it starts the prefix's own profile folders (APPDATA,
// USERPROFILE, TMP and the like, whatever the caller set), so under Wine
// cmd.exe sets the test's own just before it starts the binary; the command
// line has no quotes for Wine to escape, so no path in it may hold a space.
const profileVariables = ['APPDATA', 'LOCALAPPDATA', 'USERPROFILE', 'TMP', 'TEMP'];
const server = (testEnv) => {
  if (!runner) return { command: binary, args: [] };
  if (!underWine) return { command: runner, args: [binary] };
  const names = profileVariables.filter((k) => testEnv[k]);
  for (const text of [...names.map((k) => testEnv[k]), hostPath(binary)]) {
    assert.doesNotMatch(text, /[\s"^%!&<>|()]/, `${text} goes into cmd.exe's command line as it is`);
  }
  const line = [...names.map((k) => `set ${k}=${testEnv[k]}`), hostPath(binary)].join('&&');
  return { command: 'wine', args: ['cmd', '/d', '/c', ...line.split(' ')] };
};

// A private state folder and working folder: no test touches the user's files.
const home = tempDir('tolvane-e2e-');
const env = { ...process.env, APPDATA: hostPath(join(home, 'appdata')), NO_COLOR: '1', TOLVANE_LOG: 'warn' };
delete env.KICAD_API_SOCKET;

test('SDK client: initialize, list tools, load a toolset, bad arguments', async () => {
  const transport = new StdioClientTransport({ ...server(env), env, cwd: home, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e', version: '1.0.0' });
  let changed = 0;
  const notified = new Promise((resolve) => {
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
      changed += 1;
      resolve();
    });
  });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, 'tolvane');
    assert.equal(client.getServerVersion().version, '0.14.1');
    assert.equal(client.getServerCapabilities().tools.listChanged, true);

    const listed = await client.listTools();
    const names = listed.tools.map((t) => t.name);
    assert.deepEqual(names.slice(0, 7), [
      'list_toolboxes', 'load_toolset', 'unload_toolset', 'get_active_toolsets',
      'get_recent_calls', 'server_stats', 'get_installation_info',
    ]);
    for (const t of listed.tools.slice(0, 7)) assert.equal(t.inputSchema.additionalProperties, false);

    const boxes = await client.callTool({ name: 'list_toolboxes', arguments: {} });
    const report = JSON.parse(boxes.content[0].text);
    assert.equal(report.toolsets.length, 22);
    assert.equal(report.total_tools, 240);
    assert.equal(report.loaded_count, 2);

    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'sch_bus' } });
    assert.equal(loaded.isError, false);
    assert.equal(JSON.parse(loaded.content[0].text).loaded, 'sch_bus');
    await notified;
    assert.equal(changed, 1);

    const bad = await client.callTool({ name: 'load_toolset', arguments: { name: 5 } });
    assert.equal(bad.isError, true);
    const body = JSON.parse(bad.content[0].text);
    assert.equal(body.error.kind, 'invalid_argument');
    assert.equal(body.error.field, 'name');
    assert.match(body.message, /^Argument 'name' is invalid: /);

    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(JSON.parse(unknown.content[0].text).error.kind, 'unknown_tool');

    // No resources are offered: a read is MCP's "Resource not found", which the
    // SDK raises as an error carrying the URI asked for.
    await assert.rejects(client.readResource({ uri: 'tolvane://nothing' }), (e) => {
      assert.equal(e.code, -32002);
      assert.deepEqual(e.data, { uri: 'tolvane://nothing' });
      return true;
    });

    const recent = await client.callTool({ name: 'get_recent_calls', arguments: { limit: 2 } });
    const calls = JSON.parse(recent.content[0].text).calls;
    assert.equal(calls.length, 2);
    assert.equal(calls[0].tool, 'no_such_tool');
    assert.equal(calls[0].status, 'not_found');
  } finally {
    await client.close();
  }
});

// Writes lines to a fresh server, closes its input and collects its output lines.
function exchange(lines) {
  return new Promise((resolve, reject) => {
    const { command, args } = server(env);
    const child = spawn(command, args, { env, cwd: home, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, lines: out.split('\n').filter((l) => l.length > 0) }));
    child.stdin.end(lines.join('\n') + '\n');
  });
}

test('raw lines: parse error, notification, ping, unknown method', async () => {
  const { code, lines } = await exchange([
    'this is not json',
    '{"jsonrpc":"2.0","method":"ping"}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '',
    '{"jsonrpc":"2.0","id":7,"method":"ping"}',
    '{"jsonrpc":"2.0","id":"x","method":"no/such/method"}',
    '[1,2,3]',
  ]);
  assert.equal(code, 0);
  assert.equal(lines.length, 4);
  const parseError = JSON.parse(lines[0]);
  assert.equal(parseError.id, null);
  assert.equal(parseError.error.code, -32700);
  assert.match(parseError.error.message, /^Parse error: /);
  assert.equal(lines[1], '{"jsonrpc":"2.0","id":7,"result":{}}');
  const unknown = JSON.parse(lines[2]);
  assert.equal(unknown.id, 'x');
  assert.equal(unknown.error.code, -32601);
  assert.equal(unknown.error.message, 'Method not found: no/such/method');
  // A batch is refused member by member: this protocol version has none.
  const batch = JSON.parse(lines[3]);
  assert.equal(batch.length, 3);
  for (const member of batch) {
    assert.equal(member.id, null);
    assert.equal(member.error.code, -32600);
    assert.match(member.error.message, /batches are not part of MCP protocol version 2025-06-18/);
  }
});

test('raw lines: the response line comes before its list_changed notification', async () => {
  const { lines } = await exchange([
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"unload_toolset","arguments":{"name":"config"}}}',
  ]);
  assert.equal(lines.length, 2);
  assert.equal(JSON.parse(lines[0]).id, 1);
  assert.equal(lines[1], '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}');
});

test('SDK client: config tools answer in their exact shapes', async () => {
  const own = tempDir('tolvane-e2e-config-');
  const appdata = join(own, 'appdata');
  const configEnv = { ...env, APPDATA: hostPath(appdata), TOLVANE_STATE_DIR: hostPath(join(own, 'state')) };
  const transport = new StdioClientTransport({ ...server(configEnv), env: configEnv, cwd: own, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e-config', version: '1.0.0' });
  await client.connect(transport);
  // One compact text item whose keys are in sorted order, at every level.
  const body = (result) => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    const text = result.content[0].text;
    const value = JSON.parse(text);
    assert.equal(JSON.stringify(value), text);
    const sorted = (v) => {
      if (Array.isArray(v)) { v.forEach(sorted); return; }
      if (v && typeof v === 'object') {
        const keys = Object.keys(v);
        assert.deepEqual(keys, [...keys].sort());
        keys.forEach((k) => sorted(v[k]));
      }
    };
    sorted(value);
    return value;
  };
  try {
    const listed = await client.listTools();
    const config = listed.tools.filter((t) => [
      'load_user_config', 'save_user_config', 'load_project_config', 'save_project_config',
      'get_effective_config', 'add_design_rule', 'list_design_rules',
    ].includes(t.name));
    assert.equal(config.length, 7);
    assert.deepEqual(config.find((t) => t.name === 'save_user_config').inputSchema, {
      additionalProperties: false,
      properties: {
        key_path: { description: "Dot-notation key, e.g. 'fab_constraints.fab_house'", type: 'string' },
        // Every JSON type is named, so that a strict schema check finds one.
        value: {
          additionalProperties: true,
          description: 'The value to store: a string, number, boolean, array or object (null too)',
          type: ['string', 'number', 'boolean', 'array', 'object', 'null'],
        },
      },
      required: ['key_path', 'value'],
      type: 'object',
    });

    const first = await client.callTool({ name: 'load_user_config', arguments: {} });
    assert.equal(first.isError, false);
    const created = body(first);
    assert.deepEqual(Object.keys(created), ['config', 'note', 'path', 'persisted', 'source']);
    const configFile = join(appdata, 'tolvane', 'config.json');
    assert.equal(created.path, hostPath(configFile));
    assert.equal(created.source, 'defaults');
    assert.equal(created.persisted, true);
    assert.equal(created.config.fab_constraints.layer_count, 2);
    assert.equal(created.config.fab_constraints.fab_house, 'JLCPCB');

    const again = body(await client.callTool({ name: 'load_user_config', arguments: {} }));
    assert.deepEqual(Object.keys(again), ['config', 'note', 'path', 'source']);
    assert.equal(again.source, 'file');
    assert.deepEqual(again.config, created.config);

    writeFileSync(configFile, '[]');
    const refused = await client.callTool({ name: 'load_user_config', arguments: {} });
    assert.equal(refused.isError, true);
    const error = body(refused);
    assert.deepEqual(error.error, {
      kind: 'invalid_configuration',
      path: created.path,
      reason: 'malformed_json: the document root is array, not an object',
    });
    assert.match(error.message, /^The user configuration at '.*' exists but cannot be used \(/);
    assert.equal(readFileSync(configFile, 'utf8'), '[]');
  } finally {
    await client.close();
  }
});

test('SDK client: the project toolset creates a project and reads it back', async () => {
  const state = tempDir('tolvane-e2e-project-');
  const projectEnv = { ...env, APPDATA: hostPath(join(state, 'appdata')), TOLVANE_STATE_DIR: hostPath(join(state, 'locks')) };
  const transport = new StdioClientTransport({ ...server(projectEnv), env: projectEnv, cwd: state, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    const names = (await client.listTools()).tools.map((t) => t.name);
    for (const n of ['create_project', 'open_project', 'save_project', 'rename_project', 'get_project_info',
      'snapshot_project', 'open_plotwick']) {
      assert.ok(names.includes(n), `${n} is listed`);
    }

    const dir = join(state, 'demo');
    const created = await client.callTool({ name: 'create_project', arguments: { path: hostPath(dir), name: 'demo' } });
    assert.equal(created.isError, false, created.content[0].text);
    for (const ext of ['kicad_pro', 'kicad_sch', 'kicad_pcb']) assert.ok(existsSync(join(dir, `demo.${ext}`)));
    JSON.parse(readFileSync(join(dir, 'demo.kicad_pro'), 'utf8'));  // always valid JSON
    assert.match(readFileSync(join(dir, 'demo.kicad_sch'), 'utf8'), /^\(kicad_sch\n/);

    const again = await client.callTool({ name: 'create_project', arguments: { path: hostPath(dir), name: 'demo' } });
    assert.equal(again.isError, true);  // never replaces an existing project

    const bad = await client.callTool({ name: 'create_project', arguments: { path: hostPath(dir), name: 'a"b' } });
    assert.equal(bad.isError, true);
    assert.equal(JSON.parse(bad.content[0].text).error.kind, 'invalid_argument');

    const info = await client.callTool({ name: 'get_project_info', arguments: { path: hostPath(join(dir, 'demo.kicad_pro')) } });
    assert.equal(info.isError, false, info.content[0].text);

    const missing = await client.callTool({ name: 'get_project_info', arguments: {} });
    assert.equal(missing.isError, true);
    const refusal = JSON.parse(missing.content[0].text);
    assert.deepEqual(refusal.error, { field: 'path', kind: 'invalid_argument', reason: 'missing' });
  } finally {
    await client.close();
  }
});

test('SDK client: the library toolset publishes its 17 tools and answers its lookups', async () => {
  const own = tempDir('tolvane-e2e-library-');
  // KiCad's user configuration folder under a private XDG_CONFIG_HOME (under
  // APPDATA on Windows), with one symbol library and one footprint folder
  // registered.
  const config = join(own, 'config', 'kicad', '10.0');
  mkdirSync(config, { recursive: true });
  const symbols = join(own, 'Device.kicad_sym');
  writeFileSync(symbols, '(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol "Resistor"\n\t\t(symbol "Resistor_0_1")\n\t)\n'
    + '\t(symbol "PRESET")\n\t(symbol "C")\n)\n');
  const pretty = join(own, 'Package.pretty');
  mkdirSync(pretty);
  writeFileSync(join(pretty, 'R_0402.kicad_mod'), '(footprint "R_0402")\n');
  writeFileSync(join(pretty, 'SOT-23.kicad_mod'), '(footprint "SOT-23")\n');
  // The uri as KiCad writes it: a backslash (of a Windows path) escaped.
  const line = (name, uri) =>
    `\t(lib (name "${name}")(type "KiCad")(uri "${uri.replaceAll('\\', '\\\\')}")(options "")(descr ""))\n`;
  writeFileSync(join(config, 'sym-lib-table'), `(sym_lib_table\n\t(version 7)\n${line('Device', hostPath(symbols))})\n`);
  writeFileSync(join(config, 'fp-lib-table'), `(fp_lib_table\n\t(version 7)\n${line('Package', hostPath(pretty))})\n`);
  // The tables are KiCad 10's, so the KiCad the server is set to is a KiCad
  // 10 (the stand-in's version), whichever KiCad is on PATH.
  const standin = hostPath(join(dirname(binary), programName('kicad-cli-standin')));
  writeFileSync(join(own, 'tolvane.toml'), `kicad_cli = ${JSON.stringify(standin)}\n`);
  const libraryEnv = {
    ...env, APPDATA: hostPath(join(own, underWine ? 'config' : 'appdata')), XDG_CONFIG_HOME: join(own, 'config'),
  };
  for (const major of ['10', '9', '8']) for (const kind of ['FOOTPRINT', 'SYMBOL', '3DMODEL']) delete libraryEnv[`KICAD${major}_${kind}_DIR`];
  const transport = new StdioClientTransport({ ...server(libraryEnv), env: libraryEnv, cwd: own, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e-library', version: '1.0.0' });
  await client.connect(transport);
  const body = (result) => {
    assert.equal(result.isError, false, result.content[0].text);
    return JSON.parse(result.content[0].text);
  };
  // The stand-in KiCad has no share folder: a listing or search says so, and
  // what to set, beside the user's own libraries.
  const withoutStockNote = (answer) => {
    const { note, ...rest } = answer;
    assert.match(note, /kicad_share_dir/);
    return rest;
  };
  try {
    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'library' } });
    assert.equal(loaded.isError, false);
    // tools/list walks the loaded toolsets in the router's own order; the
    // order within the toolset is the descriptor table's, checked beside it.
    const names = new Set((await client.listTools()).tools.map((t) => t.name));
    const library = [
      'create_footprint', 'edit_footprint_pad', 'set_footprint_metadata', 'set_footprint_models',
      'set_footprint_graphics', 'register_footprint_library', 'list_footprint_libraries', 'create_symbol',
      'delete_symbol', 'list_symbols_in_library', 'register_symbol_library', 'list_symbol_libraries',
      'search_symbols', 'list_library_footprints', 'get_footprint_info', 'search_footprints', 'get_symbol_info',
    ];
    for (const n of library) assert.ok(names.has(n), `${n} is listed`);

    const libs = withoutStockNote(body(await client.callTool({ name: 'list_symbol_libraries', arguments: {} })));
    assert.deepEqual(libs, {
      count: 1,
      libraries: [{
        description: '', nickname: 'Device', path: hostPath(symbols), scope: 'global', type: 'KiCad', uri: hostPath(symbols),
      }],
      // The table the listing read, so that a missing library can be looked for where it is registered.
      tables: [{ path: hostPath(join(config, 'sym-lib-table')), scope: 'global' }],
    });
    const inLib = body(await client.callTool({ name: 'list_symbols_in_library', arguments: { library_path: hostPath(symbols) } }));
    assert.deepEqual(inLib, { count: 3, library: hostPath(symbols), symbols: ['C', 'PRESET', 'Resistor'], truncated: false });
    const fps = body(await client.callTool({ name: 'list_library_footprints', arguments: { library_path: hostPath(pretty) } }));
    assert.deepEqual(fps, { count: 2, footprints: ['R_0402', 'SOT-23'], library: hostPath(pretty) });

    const sym = withoutStockNote(body(await client.callTool({ name: 'search_symbols', arguments: { query: 'RES' } })));
    assert.deepEqual(sym, {
      count: 2,
      query: 'res',
      results: [
        { id: 'Device:PRESET', library: 'Device', name: 'PRESET' },
        { id: 'Device:Resistor', library: 'Device', name: 'Resistor' },
      ],
      tables: [{ path: hostPath(join(config, 'sym-lib-table')), scope: 'global' }],
    });
    const fp = withoutStockNote(body(await client.callTool({ name: 'search_footprints', arguments: { query: 'SOT' } })));
    assert.deepEqual(fp, {
      count: 1, query: 'SOT', results: [{ id: 'Package:SOT-23', library: 'Package', name: 'SOT-23' }],
      tables: [{ path: hostPath(join(config, 'fp-lib-table')), scope: 'global' }],
    });

    const refused = await client.callTool({ name: 'search_footprints', arguments: { query: 'x', project_dir: hostPath(own) } });
    assert.equal(refused.isError, true);
    assert.equal(JSON.parse(refused.content[0].text).error.kind, 'invalid_argument');

    const resistor = body(await client.callTool({ name: 'get_symbol_info', arguments: { lib_id: 'Device:Resistor' } }));
    assert.deepEqual(resistor, { lib_id: 'Device:Resistor', library: 'Device', name: 'Resistor', pin_count: 0, pins: [], properties: {} });
    const deleted = body(await client.callTool({ name: 'delete_symbol', arguments: { library_path: hostPath(symbols), symbol_name: 'C' } }));
    assert.deepEqual(deleted, { deleted: 'C', success: true });
    assert.equal(readFileSync(symbols, 'utf8'),
      '(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol "Resistor"\n\t\t(symbol "Resistor_0_1")\n\t)\n\t(symbol "PRESET")\n)\n');
  } finally {
    await client.close();
  }
});

test('SDK client: the components toolset adds a part and reads it back', async () => {
  const own = tempDir('tolvane-e2e-components-');
  const componentsEnv = {
    ...env, APPDATA: hostPath(join(own, 'appdata')), TOLVANE_STATE_DIR: hostPath(join(own, 'locks')),
    XDG_CONFIG_HOME: join(own, 'config'),
  };
  const device = readFileSync(new URL('../../../tolvane-core/tests/fixtures/library/Device.kicad_sym', import.meta.url), 'utf8');
  writeFileSync(join(own, 'Device.kicad_sym'), device);
  writeFileSync(join(own, 'sym-lib-table'),
    '(sym_lib_table\n\t(version 7)\n\t(lib (name "Device")(type "KiCad")(uri "${KIPRJMOD}/Device.kicad_sym")(options "")(descr ""))\n)\n');
  const sheet = join(own, 'board.kicad_sch');
  writeFileSync(sheet, '(kicad_sch\n\t(version 20250114)\n\t(generator "eeschema")\n\t(generator_version "9.0")\n'
    + '\t(uuid "7a0e0000-0000-4000-8000-000000000001")\n\t(paper "A4")\n\t(lib_symbols\n\t)\n'
    + '\t(sheet_instances\n\t\t(path "/"\n\t\t\t(page "1")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n');
  const transport = new StdioClientTransport({ ...server(componentsEnv), env: componentsEnv, cwd: own, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e-components', version: '1.0.0' });
  await client.connect(transport);
  try {
    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'sch_components' } });
    assert.equal(loaded.isError, false, loaded.content[0].text);
    const tools = (await client.listTools()).tools.filter((t) => [
      'add_schematic_component', 'get_schematic_component', 'move_connected', 'get_schematic_view',
    ].includes(t.name));
    assert.equal(tools.length, 4);

    const added = await client.callTool({
      name: 'add_schematic_component', arguments: { schematic: hostPath(sheet), lib_id: 'Device:R', x: 10, y: 20, reference: 'R1' },
    });
    assert.equal(added.isError, false, added.content[0].text);
    const record = JSON.parse(added.content[0].text);
    assert.equal(record.x, 10.16);
    assert.equal(record.y, 20.32);
    assert.equal(record.outcome.status, 'complete');

    const got = await client.callTool({ name: 'get_schematic_component', arguments: { schematic: hostPath(sheet), reference: 'R1' } });
    assert.equal(got.isError, false, got.content[0].text);
    const part = JSON.parse(got.content[0].text);
    assert.equal(part.uuid, record.uuid);
    assert.equal(part.lib_id, 'Device:R');
    assert.equal(part.unit_count, 1);

    const refused = await client.callTool({ name: 'move_connected', arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text.length, 348);
  } finally {
    await client.close();
  }
});

test('SDK client: design_graph_status builds the graph once and then reuses it', async () => {
  const own = tempDir('tolvane-e2e-design-graph-');
  const fixtures = new URL('../../../tolvane-core/tests/fixtures/design_graph/', import.meta.url).pathname;
  const project = join(own, 'proj');
  cpSync(join(fixtures, 'project'), project, { recursive: true });
  // The kicad-cli stand-in, built beside the server, exports the fixture netlists.
  const scenario = join(own, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    netlist: {
      kicadsexpr: { content: { fixture: hostPath(join(fixtures, 'board.net')) } },
      kicadxml: { content: { fixture: hostPath(join(fixtures, 'board.xml')) } },
    },
  }));
  const standin = hostPath(join(dirname(binary), programName('kicad-cli-standin')));
  writeFileSync(join(own, 'tolvane.toml'), `kicad_cli = ${JSON.stringify(standin)}\n`);
  const graphEnv = {
    ...env, APPDATA: hostPath(join(own, 'appdata')), TOLVANE_STATE_DIR: hostPath(join(own, 'locks')),
    KICAD_CLI_STANDIN_SCENARIO: hostPath(scenario),
  };
  const transport = new StdioClientTransport({ ...server(graphEnv), env: graphEnv, cwd: own, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e-design-graph', version: '1.0.0' });
  await client.connect(transport);
  try {
    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'design_graph' } });
    assert.equal(loaded.isError, false, loaded.content[0].text);
    const listed = (await client.listTools()).tools.filter((t) => t.name === 'design_graph_status');
    assert.equal(listed.length, 1);

    const root = join(project, 'board.kicad_sch');
    const call = async (schematic) => client.callTool({ name: 'design_graph_status', arguments: { schematic: hostPath(schematic) } });
    const first = await call(root);
    assert.equal(first.isError, false, first.content[0].text);
    const a = JSON.parse(first.content[0].text);
    // Compact text, keys sorted.
    assert.equal(JSON.stringify(a), first.content[0].text);
    assert.deepEqual(Object.keys(a), [...Object.keys(a)].sort());
    assert.deepEqual(Object.keys(a.layers.inferred), [...Object.keys(a.layers.inferred)].sort());
    assert.equal(a.from_cache, false);
    assert.equal(a.components, 4);
    assert.equal(a.connectivity_source, 'kicad_netlist');
    assert.match(a.design_hash, /^[0-9a-f]{64}$/);

    const second = await call(join(project, 'power.kicad_sch'));
    const b = JSON.parse(second.content[0].text);
    assert.equal(b.from_cache, true);
    assert.equal(b.design_hash, a.design_hash);
    assert.equal(b.built_ms, a.built_ms);

    const folder = await call(project);
    assert.equal(folder.isError, true);
    assert.equal(JSON.parse(folder.content[0].text).message, `Schematic not found: ${hostPath(project)}`);
  } finally {
    await client.close();
  }
});

test('SDK client: query_components, query_nets and get_component_context over the stand-in netlists', async () => {
  const own = tempDir('tolvane-e2e-design-queries-');
  const fixtures = new URL('../../../tolvane-core/tests/fixtures/design_graph/', import.meta.url).pathname;
  const project = join(own, 'proj');
  cpSync(join(fixtures, 'project'), project, { recursive: true });
  const scenario = join(own, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    netlist: {
      kicadsexpr: { content: { fixture: hostPath(join(fixtures, 'queries.net')) } },
      kicadxml: { content: { fixture: hostPath(join(fixtures, 'queries.xml')) } },
    },
  }));
  const standin = hostPath(join(dirname(binary), programName('kicad-cli-standin')));
  writeFileSync(join(own, 'tolvane.toml'), `kicad_cli = ${JSON.stringify(standin)}\n`);
  const queryEnv = {
    ...env, APPDATA: hostPath(join(own, 'appdata')), TOLVANE_STATE_DIR: hostPath(join(own, 'locks')),
    KICAD_CLI_STANDIN_SCENARIO: hostPath(scenario),
  };
  const transport = new StdioClientTransport({ ...server(queryEnv), env: queryEnv, cwd: own, stderr: 'pipe' });
  const client = new Client({ name: 'tolvane-e2e-design-queries', version: '1.0.0' });
  await client.connect(transport);
  try {
    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'design_graph' } });
    assert.equal(loaded.isError, false, loaded.content[0].text);
    const schematic = join(project, 'board.kicad_sch');
    const provenance = ['connectivity_source', 'design_hash', 'excludes_unsaved_editor_state', 'exporter', 'warnings'];
    const answer = async (name, args) => {
      const r = await client.callTool({ name, arguments: { schematic: hostPath(schematic), ...args } });
      assert.equal(r.isError, false, r.content[0].text);
      const body = JSON.parse(r.content[0].text);
      // Compact text with sorted keys, and the provenance of the graph.
      assert.equal(JSON.stringify(body), r.content[0].text);
      assert.deepEqual(Object.keys(body), [...Object.keys(body)].sort());
      for (const key of provenance) assert.ok(key in body, `${name} lacks ${key}`);
      assert.equal(body.connectivity_source, 'kicad_netlist');
      assert.equal(body.excludes_unsaved_editor_state, true);
      return body;
    };
    const parts = await answer('query_components', { value: '4.7k', detail: true });
    assert.equal(parts.match_count, 6);
    assert.deepEqual(parts.lines[2], [1, 'R3', '4.7 k\u03a9', 'Resistor_SMD:R_0603_1608Metric', null]);
    const nets = await answer('query_nets', { name: '*_en' });
    assert.equal(nets.match_count, 1);
    assert.deepEqual(nets.by_netclass, { Default: 1 });
    assert.equal(nets.design_hash, parts.design_hash);
    const u1 = await answer('get_component_context', { reference: 'U1', pin_filter: 'EN' });
    assert.equal(u1.detail, 'neighbors');
    assert.deepEqual(u1.nets.map((n) => n.net), ['/Power/LDO_EN']);
    assert.deepEqual(u1.nets[0].neighbors, ['R1.2 = 4K7']);
  } finally {
    await client.close();
  }
});
