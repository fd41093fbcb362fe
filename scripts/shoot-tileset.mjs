// Looks at a converted tileset in the viewer page, in headless Chromium, from a few distances: saves
// a screenshot of each view and prints, per view, the seconds until every tile needed was drawn, the
// b3dm tiles and bytes the browser downloaded, and the memory CesiumJS holds for the tileset.
//
//   node scripts/shoot-tileset.mjs TILESET_DIR SHOTS_DIR [DISTANCE ...]
//
// DISTANCE is the camera distance in multiples of the tileset's size, as the page's ?distance= takes
// it (default: 0.15 0.5 3). Needs build/viewer and build/browser-test (scripts/npm-ci-into.sh viewer
// build/viewer; scripts/npm-ci-into.sh tests/browser build/browser-test) and /usr/bin/chromium.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startViewerServer } from "../viewer/serve.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const [tilesetDir, shotsDir, ...distances] = process.argv.slice(2);
if (!tilesetDir || !shotsDir) {
  console.error("usage: node scripts/shoot-tileset.mjs TILESET_DIR SHOTS_DIR [DISTANCE ...]");
  process.exit(2);
}
const { chromium } = createRequire(path.join(root, "build/browser-test/package.json"))("playwright-core");
fs.mkdirSync(shotsDir, { recursive: true });

const server = await startViewerServer({
  tilesetDir,
  cesiumDir: path.join(root, "build/viewer/node_modules/cesium/Build/Cesium"),
  port: 0,
});
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-background-networking"],
});
try {
  for (const distance of distances.length ? distances : ["0.15", "0.5", "3"]) {
    const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
    let tiles = 0;
    let bytes = 0;
    page.on("response", (r) => {
      if (!r.url().endsWith(".b3dm")) return;
      tiles += 1;
      bytes += Number(r.headers()["content-length"] || 0);
    });
    const start = Date.now();
    await page.goto(`${origin}/?distance=${distance}`);
    await page.waitForFunction(() => {
      const v = window.davedudoView;
      return v.error !== null || (v.ready && v.tileset.tilesLoaded);
    }, null, { timeout: 600000, polling: 200 });
    const seconds = (Date.now() - start) / 1000;
    const memory = await page.evaluate(() => {
      const t = window.davedudoView.tileset;
      return { error: window.davedudoView.error, memoryMB: t.totalMemoryUsageInBytes / 1e6 };
    });
    const file = path.join(shotsDir, `distance-${distance}.png`);
    await page.screenshot({ path: file });
    console.log(JSON.stringify({ distance: Number(distance), seconds, tiles, downloadMB: +(bytes / 1e6).toFixed(1),
                                 gpuMemoryMB: +memory.memoryMB.toFixed(1),
                                 error: memory.error, shot: file }));
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
