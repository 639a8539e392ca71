// Drives the built tolvane over Streamable HTTP with the official MCP
// TypeScript SDK client: initialize, list tools, load a toolset over POST and
// receive the list-changed notification on the client's event stream.
// Usage: node http_e2e.mjs <path to tolvane>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { tempDir } from './temp_dirs.mjs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const binary = process.argv[2];
if (!binary) throw new Error('usage: http_e2e.mjs <tolvane>');

const home = tempDir('tolvane-http-e2e-');
writeFileSync(join(home, 'tolvane.toml'), 'transport = "http"\nhttp_address = "127.0.0.1:0"\n');
const env = { ...process.env, APPDATA: join(home, 'appdata'), NO_COLOR: '1', TOLVANE_LOG: 'info' };
delete env.KICAD_API_SOCKET;

// Starts the server and resolves with its bound port, read from its listening line.
function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { env, cwd: home, stdio: ['pipe', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => {
      log += d;
      const m = log.match(/listening on http:\/\/127\.0\.0\.1:0\/mcp bound=127\.0\.0\.1:(\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${log}`)));
  });
}

test('SDK client over Streamable HTTP', async () => {
  const { child, port } = await startServer();
  const client = new Client({ name: 'tolvane-http-e2e', version: '1.0.0' });
  // The server subscribes an event stream before it sends the stream's head,
  // so once the client's GET has its answer, no notification can miss it.
  let streamOpened;
  const streamOpen = new Promise((resolve) => { streamOpened = resolve; });
  const observingFetch = async (url, init) => {
    const response = await fetch(url, init);
    if ((init?.method ?? 'GET') === 'GET' && response.headers.get('content-type') === 'text/event-stream') streamOpened();
    return response;
  };
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), { fetch: observingFetch });
  let changed = 0;
  const notified = new Promise((resolve) => {
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
      changed += 1;
      resolve();
    });
  });
  try {
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'tolvane');
    assert.equal(client.getServerCapabilities().tools.listChanged, true);

    const listed = await client.listTools();
    assert.equal(listed.tools[0].name, 'list_toolboxes');

    const health = await fetch(`http://127.0.0.1:${port}/health`);
    assert.equal(await health.text(), 'ok');
    await streamOpen;

    const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'sch_bus' } });
    assert.equal(loaded.isError, false);
    assert.equal(JSON.parse(loaded.content[0].text).loaded, 'sch_bus');
    await notified;
    assert.equal(changed, 1);

    const info = await client.callTool({ name: 'get_installation_info', arguments: {} });
    const report = JSON.parse(info.content[0].text);
    assert.equal(report.build.version, '0.14.1');
    assert.equal(report.installation.binary_on_disk.probe_status, 'ok');
    assert.equal(report.installation.binary_on_disk.newer_than_running, false);

    const foreign = await fetch(`http://127.0.0.1:${port}/health`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(foreign.status, 403);
  } finally {
    await client.close();
    child.removeAllListeners('exit');
    child.kill('SIGKILL');
  }
});
