#!/usr/bin/env bash
# Converts one task with a given program and prints its figures as one JSON line: wall time, peak
# memory, tiles, images (all, repeated within a tile, distinct over the tileset), image bytes and
# texels, b3dm bytes, triangles of the leaves. The task's output folder is emptied first.
#
# usage: scripts/measure-conversion.sh PROGRAM TASK.json [LABEL]
#   e.g. scripts/measure-conversion.sh build-release/app/davedudo out/scene/task.json new
set -euo pipefail
program=$(realpath "$1")
task=$(realpath "$2")
label=${3:-$(basename "$program")}
here=$(cd "$(dirname "$0")" && pwd)
stats=${TILESET_STATS:-$here/../../../shared/tools/tileset-stats.py}
[ -f "$stats" ] || stats=/work/shared/tools/tileset-stats.py

out=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["output"]["path"])' "$task")
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
rm -rf "$out"
mkdir -p "$out/log"

timing=$(mktemp)
/usr/bin/time -v "$program" --task="$task" --log_dir="$out/log" >"$out/log/stdout.txt" 2>"$timing" || true
wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$timing")
rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$timing")
rm -f "$timing"

python3 - "$out" "$label" "$wall" "$rss" "$stats" <<'EOF'
import hashlib, json, os, struct, subprocess, sys
out, label, wall, rss, stats = sys.argv[1:6]

def glb_images(path):
    b = open(path, 'rb').read()
    if b[:4] == b'b3dm':
        ft, fb, bt, bb = struct.unpack('<4I', b[12:28])
        b = b[28 + ft + fb + bt + bb:]
    jl = struct.unpack('<I', b[12:16])[0]
    j = json.loads(b[20:20 + jl])
    rest = b[20 + jl:]
    binc = rest[8:8 + struct.unpack('<I', rest[:4])[0]] if len(rest) >= 8 else b''
    for im in j.get('images', []):
        v = j['bufferViews'][im['bufferView']]
        o = v.get('byteOffset', 0)
        yield binc[o:o + v['byteLength']]

def size_of(img):
    if img[:4] == b'\x89PNG':
        return struct.unpack('>II', img[16:24])
    if img[:2] == b'\xff\xd8':
        i = 2
        while i + 9 < len(img):
            if img[i] != 0xff: i += 1; continue
            m = img[i + 1]
            if m in (0xc0, 0xc1, 0xc2):
                h, w = struct.unpack('>HH', img[i + 5:i + 9]); return w, h
            i += 2 + struct.unpack('>H', img[i + 2:i + 4])[0]
    return 0, 0

images = byts = texels = 0
distinct = set()
largest = (0, 0)
for dp, _, fs in os.walk(out):
    for f in fs:
        if not f.endswith('.b3dm'): continue
        for img in glb_images(os.path.join(dp, f)):
            images += 1; byts += len(img)
            distinct.add(hashlib.sha1(img).hexdigest())
            w, h = size_of(img); texels += w * h
            if w * h > largest[0] * largest[1]: largest = (w, h)
st = json.loads(subprocess.run([sys.executable, stats, os.path.join(out, 'tileset.json')],
                               capture_output=True, text=True, check=True).stdout)
h, m, s = ([0, 0] + [float(x) for x in wall.split(':')])[-3:]
print(json.dumps({'label': label, 'seconds': round(h * 3600 + m * 60 + s, 2), 'peakMB': round(int(rss) / 1024),
                  'tiles': st['tiles'], 'images': images, 'dupImagesInTile': st['dupImages'],
                  'distinctImages': len(distinct), 'imageMB': round(byts / 1e6, 1),
                  'imageMTexels': round(texels / 1e6, 1), 'largestImage': '%dx%d' % largest,
                  'b3dmMB': round(st['b3dmBytes'] / 1e6, 1), 'leafTris': st['leafTris']}))
EOF
