#include "input/ObjParallelReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "input/HugePageAdvice.h"
#include "input/MtlLibrary.h"
#include "input/MyMesh.h"
#include "input/ObjChunkParser.h"
#include "input/ObjTextWindows.h"
#include "input/WorkerGroup.h"

namespace QUVA {
namespace obj {
namespace {

// Chunks small enough that the threads finish a window at nearly the same time; windows large
// enough that the waits between the phases are few.
constexpr std::size_t kChunkBytes = std::size_t(512) << 10;
constexpr std::size_t kWindowBytesPerThread = std::size_t(8) << 20;
constexpr std::size_t kMinWindowBytes = std::size_t(32) << 20;
constexpr unsigned kMaxThreads = 64;

struct Sizes {
    unsigned threads = 1;
    std::size_t windowBytes = kMinWindowBytes;
    std::size_t chunkBytes = kChunkBytes;
};

Sizes sizesFor(const ObjReadOptions& options) {
    Sizes s;
    const unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    s.threads = std::min(std::max(threads, 1u), kMaxThreads);
    s.chunkBytes = options.chunkBytes ? options.chunkBytes : kChunkBytes;
    s.windowBytes = options.windowBytes ? options.windowBytes
                                        : std::max(kMinWindowBytes, s.threads * kWindowBytesPerThread);
    return s;
}

struct WindowPlan {
    std::uint64_t begin = 0, end = 0;
    std::size_t firstChunk = 0, chunks = 0;
};

// What the first pass found: the windows, their chunks with the places of their elements, and
// the elements of the whole text.
struct TextPlan {
    std::vector<WindowPlan> windows;
    std::vector<ChunkPlan> chunks;
    ObjCounts total;
};

void add(ObjCounts& sum, const ObjCounts& c) {
    sum.v += c.v;
    sum.vt += c.vt;
    sum.vn += c.vn;
    sum.triangles += c.triangles;
    sum.edges += c.edges;
}

// Where the first statement begins (after a UTF-8 byte order mark); false for UTF-16 text, which
// the one-thread reader refuses at once.
bool textStart(ByteSource& src, std::uint64_t& start) {
    char head[3] = {0, 0, 0};
    const std::size_t got = src.readAt(0, head, 3);
    if (got >= 2 && (std::memcmp(head, "\xFE\xFF", 2) == 0 || std::memcmp(head, "\xFF\xFE", 2) == 0)) return false;
    start = (got == 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    return true;
}

// The first pass: windows cut into chunks, each chunk counted on the workers. False when the text
// is one for the one-thread reader.
bool planText(WindowReader& reader, WorkerGroup& workers, const Sizes& sizes, std::uint64_t start, TextPlan& plan) {
    long line = 1;
    std::uint32_t order = 0;
    for (std::uint64_t at = start;;) {
        TextWindow w;
        const WindowReader::Cut cut = reader.next(at, sizes.windowBytes, w);
        if (cut == WindowReader::Cut::End) return true;
        if (cut == WindowReader::Cut::TooLong) return false;
        const std::vector<std::size_t> starts = cutChunks(w, sizes.chunkBytes);
        const std::size_t first = plan.chunks.size();
        const std::size_t count = starts.size() - 1;
        plan.chunks.resize(first + count);
        for (std::size_t i = 0; i < count; ++i) {
            plan.chunks[first + i].begin = w.begin + starts[i];
            plan.chunks[first + i].end = w.begin + starts[i + 1];
        }
        workers.run(count, [&](std::size_t i) {
            ChunkPlan& c = plan.chunks[first + i];
            countChunk(w.data + (c.begin - w.begin), w.data + (c.end - w.begin), c);
        });
        for (std::size_t i = first; i < first + count; ++i) {
            ChunkPlan& c = plan.chunks[i];
            if (c.tooLong || ++order == 0) return false;
            c.firstLine = line;
            line += static_cast<long>(c.lineEnds);
            c.before = plan.total;
            add(plan.total, c.count);
            c.order = order;
        }
        plan.windows.push_back(WindowPlan{w.begin, w.end, first, count});
        at = w.end;
    }
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The mesh arrays at their full size, elements unset, and the reader's own arrays.
class Storage {
public:
    Storage(MyMesh& mesh, const ObjCounts& total, const TextTraits& traits) {
        growUnset(mesh.vert, total.v);
        growUnset(mesh.face, total.triangles);
        growUnset(mesh.edge, total.edges);
        if (traits.hasTexCoords) growUnset(mesh.wedges, total.triangles);
        // Set for every vertex once the text is read (finishVertices).
        if (traits.vertexNormals) growUnset(mesh.normals, total.v);
        adviseHugePages(mesh.vert.data(), mesh.vert.size() * sizeof(MyVertex));
        adviseHugePages(mesh.face.data(), mesh.face.size() * sizeof(MyFace));
        adviseHugePages(mesh.wedges.data(), mesh.wedges.size() * sizeof(MyFaceWedges));
        targets.vert = mesh.vert.data();
        targets.face = mesh.face.data();
        targets.wedges = traits.hasTexCoords ? mesh.wedges.data() : nullptr;
        targets.edge = mesh.edge.data();
        if (total.vt) {
            texcoords_.reset(new TexCoord[total.vt]);
            adviseHugePages(texcoords_.get(), total.vt * sizeof(TexCoord));
            targets.texcoords = texcoords_.get();
        }
        if (traits.vertexNormals) {
            normals_.reset(new Normal[total.vn]);
            adviseHugePages(normals_.get(), total.vn * sizeof(Normal));
            // Fresh zero pages: no vertex has a normal yet.
            normalOf_.reset(static_cast<std::uint64_t*>(std::calloc(total.v, sizeof(std::uint64_t))));
            if (!normalOf_) throw std::bad_alloc();
            targets.normals = normals_.get();
            targets.normalOf = normalOf_.get();
        }
    }

    MeshTargets targets;

private:
    std::unique_ptr<TexCoord[]> texcoords_;
    std::unique_ptr<Normal[]> normals_;
    std::unique_ptr<std::uint64_t[], FreeDeleter> normalOf_;
};

// The material statements of a window's chunks in file order, up to the first statement the first
// phase refused. Returns the line of the first failure (kNoError: none): the second phase parses
// only what lies before it.
long replayMaterials(MaterialState& state, std::vector<ChunkResult>& results, ChunkResult& failure) {
    for (ChunkResult& r : results) {
        r.startSlot = state.slot();
        for (MaterialStatement& m : r.materials) {
            const bool ok = m.library ? state.useLibrary(m.name, m.line, failure.error)
                                      : state.useMaterial(m.name, m.line, failure.error);
            if (!ok) {
                failure.errorLine = m.line;
                return m.line;
            }
            m.slot = state.slot();
        }
        if (r.errorLine != kNoError) return r.errorLine;
    }
    return kNoError;
}

// One window of the second pass: its chunks' elements, the material replay, then their faces.
// False, with `error`, at the first failing statement of the window.
bool parseWindow(const TextWindow& w, const WindowPlan& window, const TextPlan& plan, const TextTraits& traits,
                 const MeshTargets& targets, MaterialState& materials, WorkerGroup& workers, std::string& error) {
    std::vector<ChunkResult> results(window.chunks);
    auto bytes = [&](const ChunkPlan& c, const char*& b, const char*& e) {
        b = w.data + (c.begin - w.begin);
        e = w.data + (c.end - w.begin);
    };
    workers.run(window.chunks, [&](std::size_t i) {
        const ChunkPlan& c = plan.chunks[window.firstChunk + i];
        const char *b, *e;
        bytes(c, b, e);
        parseChunkElements(b, e, c, traits, targets, results[i]);
    });
    ChunkResult replay;
    const long stopLine = replayMaterials(materials, results, replay);
    workers.run(window.chunks, [&](std::size_t i) {
        const ChunkPlan& c = plan.chunks[window.firstChunk + i];
        if (c.firstLine >= stopLine) return;
        const char *b, *e;
        bytes(c, b, e);
        parseChunkFaces(b, e, c, traits, targets, stopLine, results[i]);
    });
    // The first failing statement of the text is the one of the lowest line.
    const ChunkResult* first = &replay;
    for (const ChunkResult& r : results)
        if (r.errorLine < first->errorLine) first = &r;
    if (first->errorLine == kNoError) return true;
    error = first->error;
    return false;
}

// Vertex normals from the winning corners, and the box of the positions (as MyMesh::updateBox
// takes it: the first of equal extremes wins, range by range in order).
void finishVertices(MyMesh& mesh, const MeshTargets& targets, WorkerGroup& workers) {
    constexpr std::size_t kRange = std::size_t(1) << 16;
    const std::size_t count = mesh.vert.size();
    const std::size_t ranges = (count + kRange - 1) / kRange;
    struct Box {
        double lo[3], hi[3];
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Box> boxes(ranges, Box{{inf, inf, inf}, {-inf, -inf, -inf}});
    workers.run(ranges, [&](std::size_t r) {
        Box& box = boxes[r];
        const std::size_t end = std::min(count, (r + 1) * kRange);
        for (std::size_t i = r * kRange; i < end; ++i) {
            MyVertex& v = mesh.vert[i];
            if (targets.normalOf) {
                MyNormal& normal = *new (mesh.normals.data() + i) MyNormal{};
                if (targets.normalOf[i]) {
                    const Normal& n = targets.normals[(targets.normalOf[i] & 0xffffffffu) - 1];
                    normal = {n.x, n.y, n.z};
                }
            }
            for (int k = 0; k < 3; ++k) {
                box.lo[k] = std::min(box.lo[k], v.P[k]);
                box.hi[k] = std::max(box.hi[k], v.P[k]);
            }
        }
    });
    Box all{{inf, inf, inf}, {-inf, -inf, -inf}};
    for (const Box& b : boxes) {
        for (int k = 0; k < 3; ++k) {
            all.lo[k] = std::min(all.lo[k], b.lo[k]);
            all.hi[k] = std::max(all.hi[k], b.hi[k]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        mesh.bboxMin[k] = count ? all.lo[k] : 1.0;
        mesh.bboxMax[k] = count ? all.hi[k] : -1.0;
    }
}

ObjImportResult failed(const std::string& why) {
    ObjImportResult res;
    res.error = why;
    return res;
}

}  // namespace

ObjImportResult readObjInParallel(ByteSource& src, MtlOpener& opener, const ObjReadOptions& options, MyMesh& mesh,
                                  std::vector<ObjMaterial>& materials, bool& handedOver) {
    handedOver = false;
    const Sizes sizes = sizesFor(options);
    WorkerGroup workers(sizes.threads);
    WindowReader reader(src, workers);

    // 1. The first pass: windows, chunks, and the elements each chunk defines.
    std::uint64_t start = 0;
    TextPlan plan;
    if (!textStart(src, start) || !planText(reader, workers, sizes, start, plan)) {
        handedOver = true;
        return ObjImportResult();
    }
    const ObjCounts& total = plan.total;
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (total.v >= limit || total.triangles >= limit || total.edges >= limit || total.vt >= limit ||
        total.vn >= limit)
        return failed("too many elements");

    // 2. The mesh at its full size; normals go to the vertices when there is one per vertex.
    TextTraits traits;
    traits.hasTexCoords = total.vt > 0;
    traits.vertexNormals = total.vn > 0 && total.vn == total.v;
    Storage storage(mesh, total, traits);

    // 3. The second pass, window by window, up to the first failing statement.
    MaterialState state(opener, mesh.textures);
    for (const WindowPlan& window : plan.windows) {
        TextWindow w;
        if (!reader.again(window.begin, window.end, w)) return failed("the model file changed while it was read");
        std::string error;
        if (!parseWindow(w, window, plan, traits, storage.targets, state, workers, error)) return failed(error);
    }
    if (mesh.vert.empty()) return failed("no vertex");

    // 4. Vertex normals, box, counts and the material records.
    finishVertices(mesh, storage.targets, workers);
    mesh.vn = static_cast<int>(mesh.vert.size());
    mesh.fn = static_cast<int>(mesh.face.size());
    mesh.en = static_cast<int>(mesh.edge.size());
    materials = state.records();
    ObjImportResult res;
    res.ok = true;
    return res;
}

}  // namespace obj
}  // namespace QUVA
