// Serves the viewer page, CesiumJS and one tileset folder from one origin, so the page may read the
// tiles without any CORS set-up:  /  the page,  /cesium/  CesiumJS's built files,  /tiles/  the tileset.
//   node viewer/serve.mjs TILESET_DIR CESIUM_DIR [PORT] [HOST]
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const pageDir = path.dirname(fileURLToPath(import.meta.url));

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".wasm": "application/wasm",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".svg": "image/svg+xml",
  ".xml": "application/xml",
  ".glb": "model/gltf-binary",
  ".gltf": "model/gltf+json",
};

// The file below root that a URL path names, or null when it would leave root.
function fileBelow(root, urlPath) {
  const file = path.resolve(root, "." + path.posix.normalize("/" + urlPath));
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

function route(roots, urlPath) {
  if (urlPath === "/" || urlPath === "/index.html") return path.join(pageDir, "index.html");
  if (urlPath === "/view.js") return path.join(pageDir, "view.js");
  for (const [prefix, root] of Object.entries(roots)) {
    if (urlPath.startsWith(prefix)) return fileBelow(root, urlPath.slice(prefix.length));
  }
  return null;
}

// Starts the server; resolves to the http.Server once it listens (port 0 picks a free port).
export function startViewerServer({ tilesetDir, cesiumDir, port = 8080, host = "127.0.0.1" }) {
  const roots = { "/tiles/": path.resolve(tilesetDir), "/cesium/": path.resolve(cesiumDir) };
  const server = http.createServer((req, res) => {
    let urlPath;
    try {
      urlPath = decodeURIComponent(new URL(req.url, "http://localhost").pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const file = route(roots, urlPath);
    fs.stat(file ?? "", (err, stat) => {
      if (err || !stat.isFile()) {
        res.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
        return;
      }
      const type = contentTypes[path.extname(file).toLowerCase()] ?? "application/octet-stream";
      // Tiles change with every conversion: never let the browser keep them.
      res.writeHead(200, { "Content-Type": type, "Content-Length": stat.size, "Cache-Control": "no-store" });
      if (req.method === "HEAD") {
        res.end();
        return;
      }
      fs.createReadStream(file).pipe(res);
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server));
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [tilesetDir, cesiumDir, port = "8080", host = "127.0.0.1"] = process.argv.slice(2);
  if (!tilesetDir || !cesiumDir) {
    console.error("usage: node viewer/serve.mjs TILESET_DIR CESIUM_DIR [PORT] [HOST]");
    process.exit(2);
  }
  if (!fs.existsSync(path.join(tilesetDir, "tileset.json"))) {
    console.error(`${tilesetDir} holds no tileset.json`);
    process.exit(1);
  }
  try {
    const server = await startViewerServer({ tilesetDir, cesiumDir, port: Number(port), host });
    const { port: bound } = server.address();
    console.log(`serving ${path.resolve(tilesetDir)}`);
    console.log(`open http://${host === "0.0.0.0" ? "localhost" : host}:${bound}/ (Ctrl-C stops)`);
  } catch (e) {
    console.error(`cannot serve on ${host}:${port}: ${e.message}`);
    process.exit(1);
  }
}
