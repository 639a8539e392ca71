// The real AI clients judge what tolvane gives them: Claude Code and the Codex
// CLI (pinned in package-lock.json beside this file, installed by `make deps`)
// register tolvane with their own `mcp add`, start it and see it connect, and
// read what `tolvane init` installed for them. They cannot reach their models
// here, so only the commands that need none are used.
//
//   node client_test.mjs <claude|codex> <tolvane program> <work folder>
//
// Exit 0 when every check holds, 1 when one fails, 77 (skipped) when the client
// is not installed.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [client, tolvane, work] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const programs = { claude: 'claude', codex: 'codex' };
const names = { claude: 'Claude Code', codex: 'the Codex CLI' };
if (!programs[client] || !tolvane || !work) {
  console.error('usage: node client_test.mjs <claude|codex> <tolvane program> <work folder>');
  process.exit(2);
}
const program = path.join(here, 'node_modules', '.bin', programs[client]);
if (!fs.existsSync(program)) {
  console.log(`skipped: ${names[client]} is not installed (make deps installs it into ${path.dirname(program)})`);
  process.exit(77);
}

// A private home (and Codex's folder inside it) outside the temporary folder,
// where Codex declines to keep its helpers; made anew for every run.
const home = path.join(work, client);
fs.rmSync(home, { recursive: true, force: true });
fs.mkdirSync(home, { recursive: true });
const env = {
  PATH: process.env.PATH,
  HOME: home,
  CODEX_HOME: path.join(home, '.codex'),
  LANG: 'C.UTF-8',
  // Nothing outside this machine is asked: no update checks, no telemetry.
  DISABLE_AUTOUPDATER: '1',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  NO_COLOR: '1',
  // Claude Code's time for a server to start, in milliseconds, for a busy machine.
  MCP_TIMEOUT: '120000',
};
fs.mkdirSync(env.CODEX_HOME);

let failures = 0;
function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) {
    failures++;
    if (detail) console.log(detail.split('\n').map((l) => '    ' + l).join('\n'));
  }
}
function run(command, args) {
  const r = spawnSync(command, args, { cwd: home, env, encoding: 'utf8', timeout: 120000, input: '' });
  return { status: r.status, out: (r.stdout || '') + (r.stderr || ''), stdout: r.stdout || '' };
}
function shown(r) {
  return `exit ${r.status}\n${r.out}`;
}

// What `tolvane init` wrote, read from the files themselves: every skill is a
// folder holding SKILL.md, every agent a Markdown file naming itself.
function installed_skills(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder).filter((d) => fs.existsSync(path.join(folder, d, 'SKILL.md'))).sort();
}
function installed_agents(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder)
    .filter((f) => f.endsWith('.md'))
    .map((f) => /^name:\s*(\S+)/m.exec(fs.readFileSync(path.join(folder, f), 'utf8'))?.[1] ?? f)
    .sort();
}

const init = run(tolvane, ['init', '--client', client]);
check(init.status === 0, `tolvane init --client ${client}`, shown(init));

if (client === 'claude') {
  const added = run(program, ['mcp', 'add', 'tolvane', '--', tolvane]);
  check(added.status === 0, 'claude mcp add tolvane', shown(added));
  // `mcp list` starts every registered server and reports its handshake.
  const listed = run(program, ['mcp', 'list']);
  check(listed.out.includes(`tolvane: ${tolvane} - ✔ Connected`), 'claude mcp list: tolvane connects', shown(listed));

  // `/context` runs without a model and lists the skills and agents Claude
  // Code loaded, each with where it came from.
  const skills = installed_skills(path.join(home, '.claude', 'skills'));
  const agents = installed_agents(path.join(home, '.claude', 'agents'));
  check(skills.length > 0 && agents.length > 0, 'tolvane init wrote skills and agents',
        `skills: ${skills.join(', ')}\nagents: ${agents.join(', ')}`);
  const context = run(program, ['-p', '/context']);
  for (const skill of skills)
    check(new RegExp(`^\\| ${skill} \\| User \\|`, 'm').test(context.stdout), `claude lists the skill ${skill}`,
          shown(context));
  for (const agent of agents)
    check(new RegExp(`^\\| ${agent} \\| User \\|`, 'm').test(context.stdout), `claude lists the agent ${agent}`,
          shown(context));

  // Claude Code checks every hook entry of its settings when it starts and
  // names each one it cannot load; `doctor` prints what it found.
  const settings = path.join(home, '.claude', 'settings.json');
  const hooks = JSON.parse(fs.readFileSync(settings, 'utf8')).hooks ?? {};
  const entries = Object.values(hooks).flat();
  check(entries.length > 0 && entries.every((e) => e.hooks.every((h) => h.command.includes(' hook '))),
        'tolvane init wrote hook entries that call tolvane hook', JSON.stringify(hooks, null, 2));
  const doctor = run(program, ['doctor']);
  check(doctor.status === 0 && !doctor.out.includes(settings), 'claude doctor finds no fault in the hook entries',
        shown(doctor));
  // The same check names a fault in a copy with one entry broken, so its
  // silence above means the entries were read.
  const good = fs.readFileSync(settings, 'utf8');
  const broken = JSON.parse(good);
  broken.hooks.PreToolUse[0].hooks[0].type = 'not-a-hook-type';
  fs.writeFileSync(settings, JSON.stringify(broken));
  const faulty = run(program, ['doctor']);
  check(faulty.out.includes(`${settings} › hooks.PreToolUse.0.hooks.0.type`), 'claude doctor names a broken entry',
        shown(faulty));
  fs.writeFileSync(settings, good);

  // Every hook command, run as Claude Code runs it (by the shell), answers
  // with one JSON object.
  for (const entry of entries)
    for (const h of entry.hooks) {
      const r = spawnSync('/bin/sh', ['-c', h.command], { cwd: home, env, encoding: 'utf8', input: '{}' });
      let answer = null;
      try {
        answer = JSON.parse(r.stdout);
      } catch {}
      check(r.status === 0 && answer !== null && typeof answer === 'object', `the hook command runs: ${h.command}`,
            `exit ${r.status}\n${r.stdout}${r.stderr}`);
    }
} else {
  const added = run(program, ['mcp', 'add', 'tolvane', '--', tolvane]);
  check(added.status === 0, 'codex mcp add tolvane', shown(added));
  // Codex gives a server 10 seconds to start and drops it silently after
  // that, which a machine busy with the rest of the suite can exceed.
  fs.appendFileSync(path.join(env.CODEX_HOME, 'config.toml'), 'startup_timeout_sec = 120\n');
  const listed = run(program, ['mcp', 'get', 'tolvane']);
  check(listed.status === 0 && listed.out.includes(`command: ${tolvane}`) && /enabled: true/.test(listed.out),
        'codex mcp get tolvane: registered and enabled', shown(listed));

  // `debug prompt-input` builds what the model would be given: it starts the
  // registered servers (tolvane's own instructions appear under its tool
  // namespace) and lists the skills it found with their folder.
  const prompt = run(program, ['debug', 'prompt-input', 'hello']);
  check(/mcp__tolvane: Tolvane's tools come in toolsets/.test(prompt.stdout),
        'codex starts tolvane and reads its instructions', shown(prompt));
  const folder = path.join(home, '.agents', 'skills');
  const skills = installed_skills(folder);
  check(skills.length > 0, 'tolvane init wrote skills', `skills in ${folder}: none`);
  check(prompt.stdout.includes(`= \`${folder}\``), 'codex reads the skills folder tolvane init wrote', shown(prompt));
  for (const skill of skills)
    check(new RegExp(`- ${skill}: \\(file: r\\d+/${skill}/SKILL\\.md\\)`).test(prompt.stdout),
          `codex lists the skill ${skill}`, shown(prompt));
}

console.log(failures ? `${failures} checks failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
