// Runs one browser test file under node's test runner (each test is bounded
// by the harness's `test`).
//
// A failed file is run once more, and only its failed tests: a steady fault
// fails both runs, while a test that lost a race with a loaded machine (a
// real IMAP server, an ASan build and Chromium share the cores with the
// rest of the suite) is reported as flaky on standard error and passes. A
// failure that names no test (a hook, the file itself) runs the whole file
// again. MQ_BROWSER_RERUN=0 turns the second run off.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const file = process.argv[2];
if (!file) {
  console.error('usage: node run.mjs FILE.test.mjs');
  process.exit(2);
}

const scratch = mkdtempSync(path.join(os.tmpdir(), 'mq-browser-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

// One pass over the file; resolves to [exit code, names of failed tests,
// names of passed tests].
function pass(n, patterns) {
  const tap = path.join(scratch, `pass-${n}.tap`);
  const args = ['--test', '--test-concurrency=1',
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${tap}`];
  for (const p of patterns) args.push(`--test-name-pattern=${p}`);
  args.push(file);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: 'inherit' });
    child.on('exit', (code, signal) => {
      let text = '';
      try { text = readFileSync(tap, 'utf8'); } catch { /* no report: nothing ran */ }
      resolve([signal ? 1 : code, failedLeaves(text), passedNames(text)]);
    });
  });
}

// The failed tests without failed subtests (a describe block fails with its
// tests; hooks fail under the file's or the block's name).
function failedLeaves(text) {
  const failed = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = /^( *)not ok \d+ - (.*?)(?: # .*)?$/.exec(lines[i]);
    if (!m) continue;
    const depth = m[1].length;
    // The runner prints a test's subtests before its own line: a failure
    // right after a deeper one is the block that holds it.
    const prev = failed.length ? failed[failed.length - 1] : null;
    if (prev && prev.depth > depth) { prev.depth = depth; continue; }
    failed.push({ depth, name: unescapeTap(m[2]) });
  }
  return failed.map((f) => f.name);
}

function passedNames(text) {
  const passed = new Set();
  for (const line of text.split('\n')) {
    const m = /^ *ok \d+ - (.*?)(?: # (.*))?$/.exec(line);
    if (m && !/^SKIP/i.test(m[2] || '')) passed.add(unescapeTap(m[1]));
  }
  return passed;
}

const unescapeTap = (s) => s.replace(/\\#/g, '#').replace(/\\\\/g, '\\');

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

const name = path.basename(file);
const [first, failed] = await pass(1, []);
if (first === 0) process.exit(0);
if (process.env.MQ_BROWSER_RERUN === '0') process.exit(first);
console.error(`\n== ${name}: failed: ${failed.join(' | ') || '(no test named)'}; running again\n`);
let [code, , passed] = failed.length ? await pass(2, failed.map((n) => `^${escape(n)}$`)) : [1, [], new Set()];
if (failed.length === 0 || (code === 0 && !failed.every((n) => passed.has(n)))) [code] = await pass(3, []);
if (code === 0) console.error(`\n== FLAKY in ${name} (failed once, passed again): ${failed.join(' | ')}\n`);
process.exit(code);
