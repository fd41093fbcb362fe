#!/usr/bin/env node
// check-tiles.mjs: the external tile checks (check-tileset.mjs, validate-b3dm.mjs) over many tiles at
// the cost of a few Node starts. check-tileset.mjs --content starts a process per tile, which loads
// the glTF validator and the draco decoder again each time; here a few workers load them once and
// run validate-b3dm.mjs on file after file, each report exactly what the script itself prints.
//
//   check-tiles.mjs TILESET_JSON [--require-box] [--content | --sample] [--max=N] [--checks=DIR]
//     the tree checks of check-tileset.mjs (its report as it prints it), then, with --content,
//     validate-b3dm.mjs on every tile the tree names, or with --sample on the tiles of one branch
//     (from the root down to a deepest tile, with the siblings of each tile on the way), the first
//     tile of every depth and the first tile of every tileset file. Exit 0 when nothing failed.
//   check-tiles.mjs --files FILE... [--checks=DIR]
//     validate-b3dm.mjs --json on each file: one JSON array of {file, exitCode, report, output}
//     (report: what the script printed on standard output, parsed; null when that is no JSON, and
//     output then holds all it printed). Exit 0 when every file passed.
//
// The checks are those installed by scripts/install-tile-checks.sh: --checks=DIR, else
// $TILE_CHECKS_DIR, else build/tile-checks of this clone.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

// A worker loads the validator's modules once; every file after the first re-runs only the script.
// Its module instances stay in memory, so a worker hands over after this many files.
const FILES_PER_WORKER = 48;

// What process.exit throws while validate-b3dm.mjs runs in a worker.
class ScriptExit extends Error {
  constructor(code) { super(`process.exit(${code})`); this.code = code; }
}

if (!isMainThread) await validateInWorker(workerData);
else await main();

async function main() {
  const args = process.argv.slice(2);
  const option = name => args.find(a => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const checks = path.resolve(option('checks') ?? process.env.TILE_CHECKS_DIR ??
    path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'build', 'tile-checks'));
  if (!fs.existsSync(path.join(checks, 'validate-b3dm.mjs'))) {
    console.error(`no tile checks in ${checks}: bash scripts/install-tile-checks.sh`);
    process.exit(2);
  }
  const plain = args.filter(a => !a.startsWith('--'));
  if (args.includes('--files')) {
    const reports = await validateAll(checks, plain);
    console.log(JSON.stringify(reports));
    process.exitCode = reports.every(r => r.exitCode === 0) ? 0 : 1;
    return;
  }
  if (plain.length !== 1) {
    console.error('usage: check-tiles.mjs TILESET_JSON [--require-box] [--content | --sample] [--max=N] [--checks=DIR]\n' +
                  '       check-tiles.mjs --files FILE... [--checks=DIR]');
    process.exit(2);
  }
  const tileset = path.resolve(plain[0]);
  const treeArgs = [path.join(checks, 'check-tileset.mjs'), tileset,
    ...args.filter(a => a === '--require-box' || a.startsWith('--max='))];
  const tree = await new Promise(resolve =>
    execFile(process.execPath, treeArgs, { maxBuffer: 1 << 28 }, (error, stdout, stderr) =>
      resolve({ status: error ? (typeof error.code === 'number' ? error.code : 2) : 0, text: stdout + stderr })));
  process.stdout.write(tree.text);
  let failed = tree.status !== 0;
  const sample = args.includes('--sample');
  if ((sample || args.includes('--content')) && tree.status !== 2) {
    const all = contentFiles(tileset);
    const files = sample ? sampleOf(all) : all.map(t => t.file);
    const reports = await validateAll(checks, files);
    const bad = reports.filter(r => r.exitCode !== 0);
    const max = Number(option('max') ?? 30) || Infinity;
    for (const r of bad.slice(0, max)) console.log(`  ERROR ${path.relative(process.cwd(), r.file)}: ${summary(r)}`);
    console.log(`content files validated: ${reports.length} of ${all.length}${sample ? ' (sample)' : ''}, with errors: ${bad.length}`);
    failed ||= bad.length > 0;
  }
  console.log(failed ? 'FAIL' : 'OK');
  process.exitCode = failed ? 1 : 0;
}

// The first errors of a failed validation, as check-tileset.mjs words them.
function summary(r) {
  if (!r.report) return `validate-b3dm failed: ${r.output.trim().slice(0, 300)}`;
  const { errors = [], gltf, dracoDecoded } = r.report;
  const n = errors.length + (gltf?.errors ?? 0) + (dracoDecoded?.errors ?? 0);
  const first = [...errors, ...(gltf?.messages ?? []), ...(dracoDecoded?.messages ?? [])]
    .filter(m => !/^(WARNING|INFO|HINT) /.test(m)).slice(0, 3);
  return `${n} content error(s): ${first.join(' | ')}`;
}

// Every b3dm/glb content of the tree, external tilesets followed (once each), in tree order: file,
// depth (counted through external tilesets), the tileset file it is named in, and the tile's place
// (its child indices from the top root).
function contentFiles(top) {
  const found = [], visited = new Set();
  const walkFile = (file, depth, place) => {
    if (visited.has(file)) return;
    visited.add(file);
    let ts;
    try { ts = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return; }  // the tree checks report it
    const walk = (tile, depth, place) => {
      const uri = tile?.content?.uri ?? tile?.content?.url;
      if (typeof uri === 'string' && !/^[a-z][a-z0-9+.-]*:/i.test(uri)) {
        const target = path.resolve(path.dirname(file), decodeURIComponent(uri.split(/[?#]/)[0]));
        if (/\.json$/i.test(target)) walkFile(target, depth + 1, place);
        else if (fs.existsSync(target)) found.push({ file: target, depth, tileset: file, place });
      }
      (Array.isArray(tile?.children) ? tile.children : []).forEach((c, i) => walk(c, depth + 1, [...place, i]));
    };
    walk(ts.root, depth, place);
  };
  walkFile(top, 0, []);
  return found;
}

// The sample: one branch (the tiles whose place is a prefix of a deepest tile's place, and their
// siblings), the first tile of every depth and of every tileset file; in tree order.
function sampleOf(all) {
  if (!all.length) return [];
  const deepest = all.reduce((a, b) => (b.place.length > a.place.length ? b : a));
  const prefix = (p, q) => p.length <= q.length && p.every((x, i) => x === q[i]);
  const onBranch = t => prefix(t.place.slice(0, -1), deepest.place);
  const firstOfDepth = new Map(), firstOfFile = new Map();
  for (const t of all) {
    if (!firstOfDepth.has(t.depth)) firstOfDepth.set(t.depth, t);
    if (!firstOfFile.has(t.tileset)) firstOfFile.set(t.tileset, t);
  }
  const chosen = new Set([...firstOfDepth.values(), ...firstOfFile.values()]);
  return [...new Set(all.filter(t => chosen.has(t) || onBranch(t)).map(t => t.file))];
}

// validate-b3dm.mjs on each file, a few workers at a time, reports in the order of `files`.
async function validateAll(checks, files) {
  const script = path.join(checks, 'validate-b3dm.mjs');
  const batches = [];
  for (let i = 0; i < files.length; i += FILES_PER_WORKER) batches.push(files.slice(i, i + FILES_PER_WORKER));
  const jobs = Math.max(1, Math.min(batches.length, Number(process.env.TILE_CHECK_JOBS) || Math.min(4, os.cpus().length)));
  const results = [];
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async () => {
    for (let b; (b = next++) < batches.length;) results[b] = await runWorker(script, batches[b]);
  }));
  return results.flat();
}

function runWorker(script, files) {
  return new Promise(resolve => {
    const reports = [];
    let done = false;
    const finish = why => {
      if (done) return;
      done = true;
      // A worker that died leaves its remaining files failed, not unchecked.
      for (const file of files.slice(reports.length))
        reports.push({ file, exitCode: 2, report: null, output: `validator worker ended: ${why}` });
      resolve(reports);
    };
    const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { script, files }, stdout: true, stderr: true });
    worker.on('message', r => (r === 'done' ? finish('') : reports.push(r)));
    worker.on('error', e => finish(e.message));
    worker.on('exit', code => finish(`exit code ${code}`));
  });
}

// In a worker: validate-b3dm.mjs re-evaluated for each file (a fresh module instance, its imports
// shared), with the arguments it would get on a command line, its printing and its exit captured.
async function validateInWorker({ script, files }) {
  const url = pathToFileURL(script).href;
  const exit = process.exit;
  for (const [n, file] of files.entries()) {
    // Standard output and error apart, as a shell would keep them: the report is the former.
    let stdout = '', stderr = '';
    console.log = console.info = console.debug = (...parts) => { stdout += parts.join(' ') + '\n'; };
    console.error = console.warn = (...parts) => { stderr += parts.join(' ') + '\n'; };
    process.exit = code => { throw new ScriptExit(code ?? 0); };
    process.argv = [process.argv[0], script, file, '--json', '--max=0'];
    process.exitCode = undefined;
    let exitCode;
    try {
      await import(`${url}?file=${n}`);
      exitCode = process.exitCode ?? 0;
    } catch (e) {
      exitCode = e instanceof ScriptExit ? e.code : 2;
      if (!(e instanceof ScriptExit)) stderr += `${e?.stack ?? e}\n`;
    } finally {
      process.exit = exit;
    }
    let report = null;
    try { report = JSON.parse(stdout); } catch { /* the text goes back as it is */ }
    parentPort.postMessage({ file, exitCode: Number(exitCode), report, output: report ? '' : stdout + stderr });
  }
  process.exitCode = 0;
  parentPort.postMessage('done');
}
