// tolvane.exe under Wine edits a copy of a KiCad demo that it reaches by its
// Windows path (Z:\...), and the Linux KiCad 9 then loads the result: its
// netlist holds the new value. Skips when kicad-cli is not installed.
// Usage: node windows_edit_e2e.mjs <path to tolvane.exe>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, readFileSync } from 'node:fs';
import { tempDir } from './temp_dirs.mjs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.argv[2];
if (!binary) throw new Error('usage: windows_edit_e2e.mjs <tolvane.exe>');
const kicadCli = '/usr/bin/kicad-cli';
const demo = '/usr/share/kicad/demos/ecc83';

// Wine shows the Linux root as drive Z:.
const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');

test('a schematic edit through tolvane.exe on a Windows path opens in KiCad 9',
  { skip: !existsSync(kicadCli) || !existsSync(demo) ? 'KiCad 9 and its demos are not installed' : false },
  async () => {
    const own = tempDir('tolvane-windows-edit-');
    const project = join(own, 'ecc83 démo');
    cpSync(demo, project, { recursive: true });
    const sheet = join(project, 'ecc83-pp.kicad_sch');
    const env = {
      ...process.env, NO_COLOR: '1', TOLVANE_LOG: 'warn',
      APPDATA: windowsPath(join(own, 'appdata')), TOLVANE_STATE_DIR: windowsPath(join(own, 'locks')),
    };
    delete env.KICAD_API_SOCKET;
    const transport = new StdioClientTransport({ command: 'wine', args: [binary], env, cwd: own, stderr: 'pipe' });
    const client = new Client({ name: 'tolvane-windows-e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      const loaded = await client.callTool({ name: 'load_toolset', arguments: { name: 'sch_components' } });
      assert.equal(loaded.isError, false, loaded.content[0].text);
      const edited = await client.callTool({
        name: 'edit_schematic_component',
        arguments: { schematic: windowsPath(sheet), reference: 'R1', value: '2k2 Ω' },
      });
      assert.equal(edited.isError, false, edited.content[0].text);
      const got = await client.callTool({
        name: 'get_schematic_component', arguments: { schematic: windowsPath(sheet), reference: 'R1' },
      });
      assert.equal(got.isError, false, got.content[0].text);
    } finally {
      await client.close();
    }

    // KiCad's own netlist of the edited sheet is the judge.
    const netlist = join(own, 'edited.net');
    execFileSync(kicadCli, ['sch', 'export', 'netlist', '--format', 'kicadxml', '--output', netlist, sheet],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: own } });
    const xml = readFileSync(netlist, 'utf8');
    const r1 = xml.match(/<comp ref="R1">[\s\S]*?<\/comp>/);
    assert.ok(r1, 'R1 is in the netlist');
    assert.match(r1[0], /<value>2k2 Ω<\/value>/);
    assert.match(readFileSync(sheet, 'utf8'), /^\(kicad_sch\n\t\(version 20250114\)/);
  });
