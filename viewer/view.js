// Shows tiles/tileset.json on a plain globe: no imagery, terrain or Ion services, so nothing leaves
// this machine. Query: ?distance=N puts the camera N times the tileset's size (bounding-sphere
// diameter) away; without it the whole tileset fills the view.
"use strict";

// What a page script or a test can inspect: ready once the camera looks at the loaded tileset.
const view = { ready: false, error: null, viewer: null, tileset: null };
window.davedudoView = view;

async function showTileset() {
  const viewer = new Cesium.Viewer("globe", {
    baseLayer: false,
    baseLayerPicker: false,
    geocoder: false,
    homeButton: false,
    sceneModePicker: false,
    navigationHelpButton: false,
    animation: false,
    timeline: false,
    fullscreenButton: false,
    infoBox: false,
    selectionIndicator: false,
    // Lets a test read back the last rendered frame.
    contextOptions: { webgl: { preserveDrawingBuffer: true } },
  });
  viewer.scene.globe.baseColor = Cesium.Color.fromCssColorString("#2f4f6f");
  view.viewer = viewer;

  const tileset = await Cesium.Cesium3DTileset.fromUrl("tiles/tileset.json");
  tileset.tileFailed.addEventListener((e) => console.error(`tile failed: ${e.url}: ${e.message}`));
  viewer.scene.primitives.add(tileset);
  view.tileset = tileset;

  const distance = Number(new URLSearchParams(location.search).get("distance") || 0);
  const sphere = tileset.boundingSphere;
  // A range of 0 lets Cesium fit the whole sphere into the view.
  const range = distance > 0 ? distance * 2 * sphere.radius : 0;
  viewer.camera.viewBoundingSphere(sphere, new Cesium.HeadingPitchRange(0, Cesium.Math.toRadians(-35), range));
  viewer.camera.lookAtTransform(Cesium.Matrix4.IDENTITY);
  view.ready = true;
}

showTileset().catch((e) => {
  view.error = String(e);
  console.error(`tileset not shown: ${e}`);
});
