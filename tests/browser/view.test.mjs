// The viewer page of scripts/view.sh, in headless Chromium on the converted sample: the tileset loads
// without console errors and the rendered frame shows the model where the tileset lies on screen.
// Environment: DAVEDUDO_BINARY (the program), VIEWER_MODULES and BROWSER_TEST_MODULES (the folders
// that hold node_modules of viewer/ and tests/browser/), SHOTS_DIR (where screenshots are kept).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startViewerServer } from "../../viewer/serve.mjs";

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} must be set`);
  return path.resolve(value);
};
const { chromium } = createRequire(path.join(env("BROWSER_TEST_MODULES"), "package.json"))("playwright-core");

const chromiumArgs = [
  "--headless", "--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
  "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
  "--disable-quic",
];
const viewport = { width: 800, height: 600 };

let workDir;
let server;
let context;
let origin;

// Converts the bundled sample with its own task settings into workDir/out.
function convertSample() {
  const task = JSON.parse(fs.readFileSync(path.join(sourceDir, "samples/building-task.json"), "utf8"));
  for (const input of task.inputs) input.file = path.join(sourceDir, input.file);
  task.output.path = path.join(workDir, "out");
  const taskFile = path.join(workDir, "task.json");
  fs.writeFileSync(taskFile, JSON.stringify(task));
  const logDir = path.join(workDir, "log");
  fs.mkdirSync(logDir);
  const run = spawnSync(env("DAVEDUDO_BINARY"), [`--task=${taskFile}`, `--log_dir=${logDir}`],
                        { encoding: "utf8", timeout: 120000 });
  assert.equal(run.status, 0, run.stderr);
  assert.doesNotMatch(run.stdout, /"error"/, run.stdout);
  assert.ok(fs.existsSync(path.join(task.output.path, "tileset.json")), "no tileset.json written");
  return task.output.path;
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "davedudo-view-"));
  const tilesetDir = convertSample();
  server = await startViewerServer({
    tilesetDir,
    cesiumDir: path.join(env("VIEWER_MODULES"), "node_modules/cesium/Build/Cesium"),
    port: 0,
  });
  origin = `http://127.0.0.1:${server.address().port}`;
  // A fresh profile each run; --headless comes from the headless option.
  context = await chromium.launchPersistentContext(path.join(workDir, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    viewport,
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// Reads back the frame with the tileset shown or hidden: RGBA bytes of the canvas, after two frames.
async function frame(page, show) {
  return page.evaluate(async (show) => {
    const { viewer, tileset } = window.davedudoView;
    tileset.show = show;
    for (let i = 0; i < 2; ++i) await new Promise((done) => requestAnimationFrame(done));
    viewer.scene.render();
    const canvas = viewer.scene.canvas;
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context2d = copy.getContext("2d");
    context2d.drawImage(canvas, 0, 0);
    return Array.from(context2d.getImageData(0, 0, copy.width, copy.height).data);
  }, show);
}

// The screen box (in canvas pixels) where the tileset's bounding sphere is seen.
function tilesetRegion(page) {
  return page.evaluate(() => {
    const { viewer, tileset } = window.davedudoView;
    const scene = viewer.scene;
    const sphere = tileset.boundingSphere;
    const centre = Cesium.SceneTransforms.worldToWindowCoordinates(scene, sphere.center);
    const pixelSize = scene.camera.getPixelSize(sphere, scene.drawingBufferWidth, scene.drawingBufferHeight);
    const radius = Math.max(4, sphere.radius / pixelSize);
    const clamp = (v, hi) => Math.min(Math.max(Math.round(v), 0), hi);
    return {
      width: scene.canvas.width,
      x0: clamp(centre.x - radius, scene.canvas.width), x1: clamp(centre.x + radius, scene.canvas.width),
      y0: clamp(centre.y - radius, scene.canvas.height), y1: clamp(centre.y + radius, scene.canvas.height),
    };
  });
}

// Pixels of the region whose colour differs clearly between the two frames.
function changedPixels(a, b, region) {
  let changed = 0;
  for (let y = region.y0; y < region.y1; ++y) {
    for (let x = region.x0; x < region.x1; ++x) {
      const i = 4 * (y * region.width + x);
      const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
      if (d > 24) ++changed;
    }
  }
  return changed;
}

async function viewSample(t, name, distance) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  page.on("response", (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  // Nothing may come from outside this machine.
  await page.route("**/*", (r) => {
    if (r.request().url().startsWith(origin) || r.request().url().startsWith("data:")) return r.continue();
    problems.push(`outside request: ${r.request().url()}`);
    return r.abort();
  });
  try {
    await page.goto(`${origin}/?distance=${distance}`);
    await page.waitForFunction(() => {
      const v = window.davedudoView;
      return v.error !== null || (v.ready && v.tileset.tilesLoaded);
    }, null, { timeout: 90000 });
    assert.equal(await page.evaluate(() => window.davedudoView.error), null);

    const region = await tilesetRegion(page);
    const hidden = await frame(page, false);
    await page.screenshot({ path: path.join(env("SHOTS_DIR"), `${name}-hidden.png`) });
    const shown = await frame(page, true);
    await page.screenshot({ path: path.join(env("SHOTS_DIR"), `${name}-shown.png`) });
    const area = (region.x1 - region.x0) * (region.y1 - region.y0);
    const changed = changedPixels(shown, hidden, region);
    t.diagnostic(`${name}: ${changed} of ${area} pixels changed in the tileset's region ${JSON.stringify(region)}`);

    assert.deepEqual(problems, []);
    assert.ok(area > 0, `the tileset is off screen: ${JSON.stringify(region)}`);
    assert.ok(changed >= Math.max(16, 0.02 * area),
              `the model does not show: ${changed} of ${area} pixels differ from the empty globe`);
  } finally {
    await page.close();
  }
}

// Camera distances in multiples of the tileset's size (its bounding-sphere diameter), as the page's
// ?distance= takes them.
test("the viewer shows the sample from a quarter of its size", (t) => viewSample(t, "quarter", 0.25));

test("the viewer shows the sample from 10 times its size", (t) => viewSample(t, "distance10", 10));

// 0: the page's own zoom to the tileset, as a user of view.sh first sees it.
test("the viewer shows the sample in its first view", (t) => viewSample(t, "first-view", 0));
