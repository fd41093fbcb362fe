#!/usr/bin/env python3
"""Writes a photogrammetry-like textured OBJ scene: a hilly ground of many pieces that share a few
texture atlases, each piece's texture coordinates spread over a large part of its atlas, as exports
of survey and city models have them. Python 3 only, no packages.

usage: make-atlas-scene.py OUT_DIR [--cells N] [--pieces P] [--atlases 2048,1024,699] [--size METRES]

OUT_DIR receives scene.obj, scene.mtl, atlas_K.png and task.json (ENU placement, octree, threadnum 8,
output into OUT_DIR/tiles). --cells N gives 2 * N * N triangles (190: about 72k); the ground is cut
into P x P pieces (8 by default), piece k uses atlas k mod (number of atlases), and each piece maps
its patch onto its own rectangle of 35 % to 90 % of the atlas side, so the pieces' texel boxes
overlap heavily. Every fourth piece has its coordinates moved by whole periods (u + 1, v - 1 or
both), as some exporters write them; they stay within one repeat of the texture. The output is
the same for the same arguments.
"""
import argparse, json, math, os, random, struct, zlib


def write_png(path, width, height, rows):
    """rows: an iterable of height byte strings of width * 3 bytes (RGB), the image's top row first."""
    raw = bytearray()
    for row in rows:
        raw.append(0)
        raw += row
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(bytes(raw), 6)))
        f.write(chunk(b'IEND', b''))


def atlas_rows(side, seed):
    """Charts of ground colours with a light grain and dark chart borders, like a photo atlas."""
    rnd = random.Random(seed)
    chart = max(16, side // 16)
    colours = [(rnd.randint(60, 200), rnd.randint(70, 190), rnd.randint(40, 150)) for _ in range(256)]
    grain = bytes(rnd.randint(0, 7) for _ in range(side * 3 + 997))
    for y in range(side):
        cy = y // chart
        row = bytearray(side * 3)
        border_row = y % chart == 0
        for cx in range(side // chart + 1):
            r, g, b = colours[(cy * 17 + cx * 5) % 256]
            shade = (y % chart) * 40 // chart
            px = bytes((max(0, r - shade), max(0, g - shade // 2), max(0, b))) * chart
            x0 = cx * chart
            row[x0 * 3:(x0 + chart) * 3] = px[:max(0, min(chart, side - x0)) * 3]
        if border_row:
            row = bytearray(side * 3)
        else:
            for x0 in range(0, side, chart):
                row[x0 * 3:x0 * 3 + 3] = b'\0\0\0'
        off = (y * 31) % 997
        yield bytes((a + n) & 0xff if a < 230 else a for a, n in zip(row, grain[off:off + side * 3]))


def height_at(x, y, size):
    s = size / 200.0
    return (6 * math.sin(x / (23 * s)) * math.cos(y / (31 * s)) + 3 * math.sin((x + 2 * y) / (11 * s))
            + 0.8 * math.sin(x / (3.1 * s)) * math.sin(y / (2.7 * s)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--cells', type=int, default=190)
    ap.add_argument('--pieces', type=int, default=8)
    ap.add_argument('--atlases', default='2048,1024,699')
    ap.add_argument('--size', type=float, default=200.0)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    sides = [int(s) for s in a.atlases.split(',')]
    rnd = random.Random(21)

    for k, side in enumerate(sides):
        write_png(os.path.join(a.out, 'atlas_%d.png' % k), side, side, atlas_rows(side, 100 + k))
    with open(os.path.join(a.out, 'scene.mtl'), 'w') as f:
        for k in range(len(sides)):
            f.write('newmtl atlas_%d\nKa 1 1 1\nKd 1 1 1\nKs 0 0 0\nmap_Kd atlas_%d.png\n\n' % (k, k))

    n, p, size = a.cells, a.pieces, a.size
    step = size / n
    with open(os.path.join(a.out, 'scene.obj'), 'w') as f:
        f.write('mtllib scene.mtl\n')
        for y in range(n + 1):
            for x in range(n + 1):
                f.write('v %.4f %.4f %.4f\n' % (x * step, y * step, height_at(x * step, y * step, size)))
        vt = 0
        bounds = [round(i * n / p) for i in range(p + 1)]
        for py in range(p):
            for px in range(p):
                piece = py * p + px
                x0, x1, y0, y1 = bounds[px], bounds[px + 1], bounds[py], bounds[py + 1]
                # The piece's rectangle in its atlas, with a gentle warp so the mapping is not affine.
                w = rnd.uniform(0.35, 0.9)
                h = rnd.uniform(0.35, 0.9)
                u0, v0 = rnd.uniform(0, 1 - w), rnd.uniform(0, 1 - h)
                if piece % 4 == 3:
                    u0 += (1, 0, 1)[piece // 4 % 3]
                    v0 += (0, -1, -1)[piece // 4 % 3]
                f.write('o piece_%d\nusemtl atlas_%d\n' % (piece, piece % len(sides)))
                first = vt + 1
                for y in range(y0, y1 + 1):
                    for x in range(x0, x1 + 1):
                        s, t = (x - x0) / (x1 - x0), (y - y0) / (y1 - y0)
                        s2 = s + 0.04 * math.sin(3.1 * t) * s * (1 - s)
                        t2 = t + 0.04 * math.sin(2.3 * s) * t * (1 - t)
                        f.write('vt %.6f %.6f\n' % (u0 + w * s2, v0 + h * t2))
                        vt += 1
                cols = x1 - x0 + 1
                for y in range(y0, y1):
                    for x in range(x0, x1):
                        a00 = y * (n + 1) + x + 1
                        t00 = first + (y - y0) * cols + (x - x0)
                        a10, a01, a11 = a00 + 1, a00 + n + 1, a00 + n + 2
                        t10, t01, t11 = t00 + 1, t00 + cols, t00 + cols + 1
                        f.write('f %d/%d %d/%d %d/%d\n' % (a00, t00, a10, t10, a11, t11))
                        f.write('f %d/%d %d/%d %d/%d\n' % (a00, t00, a11, t11, a01, t01))

    task = {"inputs": [{"file": os.path.join(os.path.abspath(a.out), 'scene.obj'), "srs": "ENU:39.90691,116.39123",
                        "splitUnit": "octree"}],
            "output": {"path": os.path.join(os.path.abspath(a.out), 'tiles')}, "threadnum": 8}
    with open(os.path.join(a.out, 'task.json'), 'w') as f:
        json.dump(task, f, indent=2)
    print('%d triangles, %d pieces, atlases %s -> %s' % (2 * n * n, p * p, a.atlases, a.out))


main()
