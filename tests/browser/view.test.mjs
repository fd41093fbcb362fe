// The viewer page of scripts/view.sh, in headless Chromium on the converted sample: the tileset loads
// without console errors and the rendered frame shows the model where the tileset lies on screen.
// And a thin model (the assimp spider, legs far longer than thick), seen from where the viewer first
// draws its coarsest level: that level keeps the legs within the error the viewer aims for.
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
let spiderDir;
let spiderServer;
let spiderOrigin;

// Converts a task into workDir/<name>; returns the output folder.
function convert(name, task) {
  task.output = { path: path.join(workDir, name) };
  const taskFile = path.join(workDir, `${name}-task.json`);
  fs.writeFileSync(taskFile, JSON.stringify(task));
  const logDir = path.join(workDir, `${name}-log`);
  fs.mkdirSync(logDir);
  const run = spawnSync(env("DAVEDUDO_BINARY"), [`--task=${taskFile}`, `--log_dir=${logDir}`],
                        { encoding: "utf8", timeout: 120000 });
  assert.equal(run.status, 0, run.stderr);
  assert.doesNotMatch(run.stdout, /"error"/, run.stdout);
  assert.ok(fs.existsSync(path.join(task.output.path, "tileset.json")), "no tileset.json written");
  return task.output.path;
}

// The bundled sample with its own task settings.
function convertSample() {
  const task = JSON.parse(fs.readFileSync(path.join(sourceDir, "samples/building-task.json"), "utf8"));
  for (const input of task.inputs) input.file = path.join(sourceDir, input.file);
  return convert("out", task);
}

const spiderObj = "/usr/share/assimp/models/OBJ/spider.obj";  // Debian's assimp-testmodels

function convertSpider() {
  return convert("spider", { inputs: [{ file: spiderObj, srs: "ENU:30.5,114.3", splitUnit: "octree" }] });
}

// The first tile with content, depth first from the root, through sub-tilesets: the coarsest level.
function coarsestTile(tilesetFile) {
  const walk = (tile, folder) => {
    const uri = tile.content?.uri;
    if (uri?.endsWith(".json")) {
      const sub = path.join(folder, uri);
      return walk(JSON.parse(fs.readFileSync(sub, "utf8")).root, path.dirname(sub));
    }
    if (uri) return { uri, geometricError: tile.geometricError };
    for (const child of tile.children ?? []) {
      const found = walk(child, folder);
      if (found) return found;
    }
    return null;
  };
  return walk(JSON.parse(fs.readFileSync(tilesetFile, "utf8")).root, path.dirname(tilesetFile));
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
  spiderDir = convertSpider();
  spiderServer = await startViewerServer({
    tilesetDir: spiderDir,
    cesiumDir: path.join(env("VIEWER_MODULES"), "node_modules/cesium/Build/Cesium"),
    port: 0,
  });
  spiderOrigin = `http://127.0.0.1:${spiderServer.address().port}`;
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
  spiderServer?.close();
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

// A page whose problems (console errors, failed or outside requests) are collected.
async function openPage(pageOrigin) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  page.on("response", (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  // Nothing may come from outside this machine.
  await page.route("**/*", (r) => {
    if (r.request().url().startsWith(pageOrigin) || r.request().url().startsWith("data:")) return r.continue();
    problems.push(`outside request: ${r.request().url()}`);
    return r.abort();
  });
  return { page, problems };
}

// Waits until the tileset has loaded every tile the current view needs.
async function tilesLoaded(page) {
  await page.waitForFunction(() => {
    const v = window.davedudoView;
    return v.error !== null || (v.ready && v.tileset.tilesLoaded);
  }, null, { timeout: 90000 });
  assert.equal(await page.evaluate(() => window.davedudoView.error), null);
}

async function viewSample(t, name, distance) {
  const { page, problems } = await openPage(origin);
  try {
    await page.goto(`${origin}/?distance=${distance}`);
    await tilesLoaded(page);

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

// Pixels of `mask` farther than `reach` pixels (chessboard distance) from every pixel of `near`.
function farFrom(mask, near, width, height, reach) {
  // Distance to the nearest pixel of `near`, in two passes (Rosenfeld and Pfaltz's chamfer).
  const far = width + height;
  const d = new Int32Array(width * height).fill(far);
  for (let i = 0; i < d.length; ++i) if (near[i]) d[i] = 0;
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const i = y * width + x;
      for (const [dx, dy] of [[-1, 0], [-1, -1], [0, -1], [1, -1]]) {
        const nx = x + dx, ny = y + dy;
        if (nx >= 0 && nx < width && ny >= 0) d[i] = Math.min(d[i], d[ny * width + nx] + 1);
      }
    }
  for (let y = height - 1; y >= 0; --y)
    for (let x = width - 1; x >= 0; --x) {
      const i = y * width + x;
      for (const [dx, dy] of [[1, 0], [1, 1], [0, 1], [-1, 1]]) {
        const nx = x + dx, ny = y + dy;
        if (nx >= 0 && nx < width && ny < height) d[i] = Math.min(d[i], d[ny * width + nx] + 1);
      }
    }
  let count = 0;
  for (let i = 0; i < d.length; ++i) if (mask[i] && d[i] > reach) ++count;
  return count;
}

// Where each pixel of the frame differs clearly from the empty globe.
function modelMask(shown, hidden) {
  const mask = new Uint8Array(shown.length / 4);
  for (let i = 0; i < mask.length; ++i) {
    const d = Math.max(Math.abs(shown[4 * i] - hidden[4 * i]), Math.abs(shown[4 * i + 1] - hidden[4 * i + 1]),
                       Math.abs(shown[4 * i + 2] - hidden[4 * i + 2]));
    mask[i] = d > 24 ? 1 : 0;
  }
  return mask;
}

test("the spider's coarsest level keeps its legs where the viewer draws it", async (t) => {
  const coarsest = coarsestTile(path.join(spiderDir, "tileset.json"));
  assert.ok(coarsest, "no tile with content");
  const { page, problems } = await openPage(spiderOrigin);
  try {
    await page.goto(`${spiderOrigin}/`);
    await tilesLoaded(page);
    // A few frames for the view to ask for its tiles, then until every one has loaded.
    await page.evaluate(() => {
      window.davedudoSettle = async () => {
        const nextFrame = () => new Promise((done) => requestAnimationFrame(done));
        for (let i = 0; i < 3; ++i) await nextFrame();
        while (!window.davedudoView.tileset.tilesLoaded) await nextFrame();
      };
    });
    // The camera where the coarsest tile's screen-space error is just below the viewer's limit:
    // closer than this the viewer draws finer tiles. Every distance counts from the bounding
    // sphere, which holds the tile's box.
    const visible = await page.evaluate(async (error) => {
      const { viewer, tileset } = window.davedudoView;
      const scene = viewer.scene;
      tileset.dynamicScreenSpaceError = false;
      tileset.foveatedScreenSpaceError = false;
      const sphere = tileset.boundingSphere;
      const sse = tileset.maximumScreenSpaceError;
      const distance = error * scene.drawingBufferHeight / (sse * scene.camera.frustum.sseDenominator);
      viewer.camera.viewBoundingSphere(sphere, new Cesium.HeadingPitchRange(0, Cesium.Math.toRadians(-35),
                                                                           sphere.radius + 1.1 * distance));
      viewer.camera.lookAtTransform(Cesium.Matrix4.IDENTITY);
      await window.davedudoSettle();
      const seen = new Set();
      const listener = tileset.tileVisible.addEventListener((tile) => seen.add(tile.content?.url ?? ""));
      scene.render();
      listener();
      return [...seen];
    }, coarsest.geometricError);
    t.diagnostic(`coarsest tile ${coarsest.uri} (error ${coarsest.geometricError}), visible: ${visible}`);
    assert.ok(visible.length === 1 && visible[0].endsWith(coarsest.uri), `not the coarsest level: ${visible}`);

    const hidden = await frame(page, false);
    const coarse = await frame(page, true);
    await page.screenshot({ path: path.join(env("SHOTS_DIR"), "spider-coarsest.png") });
    // The same view with every tile refined down to the leaves, which hold the model itself.
    await page.evaluate(async () => {
      window.davedudoView.tileset.maximumScreenSpaceError = 0.01;
      await window.davedudoSettle();
    });
    const fine = await frame(page, true);
    await page.screenshot({ path: path.join(env("SHOTS_DIR"), "spider-leaves.png") });

    const { width, height } = viewport;
    const coarseMask = modelMask(coarse, hidden), fineMask = modelMask(fine, hidden);
    const finePixels = fineMask.reduce((a, b) => a + b, 0);
    // What the leaves show may lie at most the viewer's limit (16 pixels) and a little edge
    // blur from what the coarsest level shows.
    const missing = farFrom(fineMask, coarseMask, width, height, 20);
    t.diagnostic(`model pixels: leaves ${finePixels}, coarsest ${coarseMask.reduce((a, b) => a + b, 0)}; ` +
                 `leaf pixels farther than 20 px from the coarsest level: ${missing}`);
    assert.deepEqual(problems, []);
    assert.ok(finePixels >= 16, `the spider does not show: ${finePixels} pixels`);
    assert.ok(missing <= 0.01 * finePixels, `${missing} of ${finePixels} leaf pixels are missing at the coarsest level`);
  } finally {
    await page.close();
  }
});
