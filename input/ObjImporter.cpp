/*
 * Imports an OBJ text into a MyMesh together with its material records. runImport first tries
 * readObjInParallel unless the options ask for statement-by-statement reading. When that reader
 * hands the text over, or is skipped, the partial output is cleared, the source is rewound, and
 * ObjParser reads it instead. ObjParser makes a counting pass, rewinds the same LineReader, then
 * takes each statement through statement(), whose per-keyword methods append to the mesh vectors.
 * The material state supplies the texture slot that faces record. A failed import leaves the mesh
 * empty.
 */
#include "input/ObjImporter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "input/HugePageAdvice.h"
#include "input/MtlLibrary.h"
#include "input/MyMesh.h"
#include "input/ObjLineReader.h"
#include "input/ObjParallelReader.h"
#include "input/ObjTokens.h"

namespace QUVA {
namespace {

using namespace obj;

// ---------------------------------------------------------------------------------------------
// The one-thread reader: a first pass counts the elements, so that storage is reserved once, a
// second one takes the text statement by statement.

struct Corner {
    // Indices are zero-based once resolved; t and n stay -1 when the corner does not name them.
    std::int32_t v, t, n;
};

class ObjParser {
public:
    ObjParser(MyMesh& mesh, std::vector<ObjMaterial>& materials, MtlOpener& mtl)
        : mesh_(mesh), out_(materials), materials_(mtl, mesh.textures) {}

    // Both passes share one LineReader, so restart() must succeed between them; reader_ points at
    // it so that bad() can report line numbers.
    ObjImportResult run(ByteSource& src) {
        ObjImportResult res;
        LineReader reader(src);
        reader_ = &reader;
        ObjCounts counts;
        std::string_view counted;
        while (reader.next(counted)) countStatement(counted, counts);
        if (reader.failed()) return fail(res, faultText(reader));
        if (!reader.restart()) return fail(res, "cannot rewind the file");
        // Counts at or above the int32 maximum are refused because faces, edges and corners store
        // their indices as std::int32_t.
        const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        if (counts.v >= limit || counts.triangles >= limit || counts.edges >= limit || counts.vt >= limit ||
            counts.vn >= limit)
            return fail(res, "too many elements");
        hasVt_ = counts.vt > 0;
        // Normals become vertex normals when the file has one per vertex.
        vertexNormals_ = counts.vn > 0 && counts.vn == counts.v;
        mesh_.vert.reserve(counts.v);
        mesh_.face.reserve(counts.triangles);
        mesh_.edge.reserve(counts.edges);
        texcoords_.reserve(counts.vt);
        if (vertexNormals_) normals_.reserve(counts.vn);
        // The hints come after reserve(), since only then do data() and capacity() describe the
        // final storage.
        adviseHugePages(mesh_.vert.data(), mesh_.vert.capacity() * sizeof(MyVertex));
        adviseHugePages(mesh_.face.data(), mesh_.face.capacity() * sizeof(MyFace));
        adviseHugePages(texcoords_.data(), texcoords_.capacity() * sizeof(TexCoord));
        adviseHugePages(normals_.data(), normals_.capacity() * sizeof(Normal));

        std::string_view line;
        while (reader.next(line))
            if (!statement(line)) return fail(res, error_);
        if (reader.failed()) return fail(res, faultText(reader));
        // A text with no "v" at all fails here even when every statement was accepted, for example
        // a file holding only comments.
        if (mesh_.vert.empty()) return fail(res, "no vertex");
        // The int counters mirror the vector sizes, and the box is computed only after every
        // position is final.
        mesh_.vn = static_cast<int>(mesh_.vert.size());
        mesh_.fn = static_cast<int>(mesh_.face.size());
        mesh_.en = static_cast<int>(mesh_.edge.size());
        mesh_.updateBox();
        // The material records reach the caller only on success; failing paths leave out_ as it
        // was.
        out_ = materials_.records();
        res.ok = true;
        return res;
    }

private:
    ObjImportResult& fail(ObjImportResult& res, const std::string& what) {
        res.ok = false;
        res.error = what;
        return res;
    }
    // The line number is the reader's current one, which is the statement being handled.
    bool bad(const std::string& what) {
        error_ = "line " + std::to_string(reader_->lineNumber()) + ": " + what;
        return false;
    }

    // Calls visit(word) for each word after the keyword up to an inline comment; stops early when
    // visit returns false. The words of a face are walked, never stored.
    template <class Visit>
    static bool forEachValue(std::string_view line, Visit visit) {
        const char* p = line.data();
        const char* e = p + line.size();
        while (p < e && isBlank(*p)) ++p;
        while (p < e && !isBlank(*p)) ++p;  // the keyword
        for (;;) {
            while (p < e && isBlank(*p)) ++p;
            if (p == e || *p == '#') return true;
            const char* w = p;
            while (p < e && !isBlank(*p)) ++p;
            if (!visit(std::string_view(w, static_cast<std::size_t>(p - w)))) return false;
        }
    }

    // The corners of an "f" or "l" statement into corners_; false when one is malformed.
    bool readCorners(std::string_view line, std::size_t& count) {
        count = 0;
        forEachValue(line, [&](std::string_view) { return ++count, true; });
        corners_.resize(count);
        std::size_t i = 0;
        return forEachValue(line, [&](std::string_view word) { return corner(word, corners_[i++]); });
    }

    // tok_ stays filled for the per-keyword methods, which read it by index; a first word such as
    // "#v" makes the whole line a comment.
    bool statement(std::string_view line) {
        tokenize(line, tok_);
        if (tok_.empty()) return true;
        const std::string_view key = tok_[0];
        if (key.front() == '#') return true;
        if (key == "v") return vertex();
        if (key == "vt") return texcoord();
        if (key == "vn") return normal();
        if (key == "f") return faceStatement(line);
        if (key == "l") return lineStatement(line);
        if (key == "mtllib") return mtllib();
        if (key == "usemtl") return usemtl(line);
        return true;  // g, o, s, p and the rest carry nothing the mesh keeps
    }

    // Reads tok_[1] to tok_[count]; the callers have already checked valueCount() against count.
    bool readFinite(std::size_t count, double* values) {
        for (std::size_t k = 0; k < count; ++k) {
            values[k] = parseNumber(tok_[1 + k]);
            if (!std::isfinite(values[k])) return false;
        }
        return true;
    }

    // When normals go to the vertices, mesh_.normals grows in step with mesh_.vert, so that faces
    // can later write mesh_.normals[c.v].
    bool vertex() {
        const std::size_t nv = valueCount(tok_);
        if (nv < 3) return bad("v with fewer than 3 numbers");
        // Zeroed so that colour slots the statement does not give reach setVertexColour as 0.
        double p[7] = {0, 0, 0, 0, 0, 0, 0};
        if (!readFinite(3, p)) return bad("v with a number that is not finite");
        mesh_.vert.emplace_back();
        if (vertexNormals_) mesh_.normals.emplace_back();
        MyVertex& v = mesh_.vert.back();
        v.P[0] = p[0];
        v.P[1] = p[1];
        v.P[2] = p[2];
        if (nv >= 6) {
            // "v x y z r g b [a]": colours in 0..1 (scaled to bytes) or in 0..255.
            for (std::size_t k = 3; k < std::min<std::size_t>(nv, 7); ++k) p[k] = parseNumber(tok_[1 + k]);
            setVertexColour(v.C, p, nv);
        }
        return true;
    }

    bool texcoord() {
        if (valueCount(tok_) < 2) return bad("vt with fewer than 2 numbers");
        double uv[2];
        if (!readFinite(2, uv)) return bad("vt with a number that is not finite");
        texcoords_.push_back({uv[0], uv[1]});
        return true;
    }

    // normalCount_ counts every valid "vn", stored or not, so corners resolve their normal index
    // against all normals read so far.
    bool normal() {
        if (valueCount(tok_) != 3) return bad("vn without exactly 3 numbers");
        double n[3];
        if (!readFinite(3, n)) return bad("vn with a number that is not finite");
        ++normalCount_;
        if (vertexNormals_) normals_.push_back({n[0], n[1], n[2]});
        return true;
    }

    // One corner "v", "v/t", "v//n" or "v/t/n".
    bool corner(std::string_view t, Corner& c) {
        const char* p = t.data();
        const char* e = p + t.size();
        const char* s1 = static_cast<const char*>(std::memchr(p, '/', t.size()));
        if (!resolveIndex(p, s1 ? s1 : e, mesh_.vert.size(), c.v)) return false;
        c.t = c.n = -1;
        if (!s1) return true;
        const char* tb = s1 + 1;
        const char* s2 = static_cast<const char*>(std::memchr(tb, '/', static_cast<std::size_t>(e - tb)));
        const char* te = s2 ? s2 : e;
        if (te > tb && !resolveIndex(tb, te, texcoords_.size(), c.t)) return false;
        if (!s2) return true;
        if (s2 + 1 < e && !resolveIndex(s2 + 1, e, normalCount_, c.n)) return false;
        return true;
    }

    bool faceStatement(std::string_view line) {
        std::size_t n = 0;
        const bool wellFormed = readCorners(line, n);
        if (n < 3) return bad("face with fewer than 3 corners");
        if (!wellFormed) return bad("face index malformed or out of range");
        // A fan triangle naming one vertex twice fails the face (a polygon may pass a vertex twice
        // as long as no triangle of its fan repeats it).
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::int32_t a = corners_[0].v, b = corners_[i + 1].v, c = corners_[i + 2].v;
            if (a == b || b == c || a == c) return bad("face names one vertex twice");
        }
        // Checked before anything is appended, so a refused face leaves no partial triangles.
        if (mesh_.face.size() + (n - 2) >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return bad("too many faces");
        // Fan from the first corner; edges inside the polygon are flagged faux.
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::size_t idx[3] = {0, i + 1, i + 2};
            mesh_.face.emplace_back();
            MyFace& f = mesh_.face.back();
            // Wedges stay parallel to faces, one per face, but only while the text has any "vt".
            if (hasVt_) mesh_.wedges.emplace_back();
            for (int k = 0; k < 3; ++k) {
                const Corner& c = corners_[idx[k]];
                f.V[k] = c.v;
                if (hasVt_) {
                    // A corner without "vt" takes the first coordinate of the file.
                    const std::int32_t t = c.t >= 0 ? c.t : (texcoords_.empty() ? -1 : 0);
                    if (t >= 0) {
                        mesh_.wedges.back()[k].u = texcoords_[t].u;
                        mesh_.wedges.back()[k].v = texcoords_[t].v;
                    }
                }
                // With vertexNormals_, normalCount_ equals normals_.size(), so the bound holds for
                // every resolved index. The last corner naming a vertex sets its normal.
                if (vertexNormals_ && c.n >= 0 && static_cast<std::size_t>(c.n) < normals_.size()) {
                    const Normal& nn = normals_[c.n];
                    mesh_.normals[c.v] = {nn.x, nn.y, nn.z};
                }
            }
            // The slot is the one in force from the last material statement; without "vt" every
            // face takes 0.
            f.texIndex = hasVt_ ? static_cast<std::int16_t>(materials_.slot()) : 0;
            if (i != 0) f.flags |= MyFlags::FAUX0;
            if (i + 3 != n) f.flags |= MyFlags::FAUX2;
        }
        return true;
    }

    // A polyline of n points gives n-1 edges, for example "l 1 2 3" gives (1,2) and (2,3).
    bool lineStatement(std::string_view line) {
        std::size_t n = 0;
        const bool wellFormed = readCorners(line, n);
        if (n < 2) return bad("line with fewer than 2 points");
        if (!wellFormed) return bad("line index malformed or out of range");
        for (std::size_t i = 0; i + 1 < n; ++i) {
            mesh_.edge.emplace_back();
            mesh_.edge.back().V[0] = corners_[i].v;
            mesh_.edge.back().V[1] = corners_[i + 1].v;
        }
        return true;
    }

    bool mtllib() {
        // An "mtllib" with no name is ignored; only the first name after the keyword is used.
        if (valueCount(tok_) < 1) return true;
        return materials_.useLibrary(std::string(tok_[1]), reader_->lineNumber(), error_);
    }

    bool usemtl(std::string_view line) {
        // The name is the rest of the line, so a name with blanks stays whole; a bare "usemtl" is
        // ignored.
        if (tok_.size() < 2) return true;
        return materials_.useMaterial(restOfLine(line, "usemtl"), reader_->lineNumber(), error_);
    }

    struct TexCoord {
        double u, v;
    };
    struct Normal {
        double x, y, z;
    };

    MyMesh& mesh_;
    std::vector<ObjMaterial>& out_;
    MaterialState materials_;
    LineReader* reader_ = nullptr;  // the OBJ's, while run() reads it
    bool hasVt_ = false;
    bool vertexNormals_ = false;
    std::size_t normalCount_ = 0;
    std::vector<TexCoord> texcoords_;
    std::vector<Normal> normals_;
    std::vector<std::string_view> tok_;
    std::vector<Corner> corners_;
    std::string error_;
};


// The parallel reader sets handedOver when it leaves the text to the one-thread reader. Its
// partial mesh and materials are then discarded before the rewind.
ObjImportResult runImport(ByteSource& src, MtlOpener& opener, MyMesh& mesh, std::vector<ObjMaterial>& materials,
                          const ObjReadOptions& options) {
    mesh.clear();
    materials.clear();
    ObjImportResult res;
    try {
        bool handedOver = options.statementByStatement;
        if (!handedOver) res = readObjInParallel(src, opener, options, mesh, materials, handedOver);
        if (handedOver) {
            mesh.clear();
            materials.clear();
            if (!src.rewind()) {
                res.error = "cannot rewind the file";
            } else {
                ObjParser parser(mesh, materials, opener);
                res = parser.run(src);
            }
        }
    } catch (...) {
        // The exception still reaches the caller; only the mesh is emptied here.
        mesh.clear();  // elements the parallel reader had not written yet must not be read
        throw;
    }
    // clear() keeps the reserved capacity; shrink_to_fit gives back the vertex and face storage,
    // which is the largest.
    if (!res.ok) {
        // Release what a failed import built.
        mesh.clear();
        mesh.vert.shrink_to_fit();
        mesh.face.shrink_to_fit();
    }
    return res;
}

}  // namespace

// An unopenable path returns at once with the source's reason; material libraries are then looked
// up through a FileMtlOpener built from the OBJ's path.
ObjImportResult importObj(const std::string& path, MyMesh& mesh, std::vector<ObjMaterial>& materials,
                          const ObjReadOptions& options) {
    std::string reason;
    auto src = openFileSource(path, reason);
    if (!src) {
        ObjImportResult res;
        res.error = "cannot open the model file: " + reason;
        return res;
    }
    FileMtlOpener opener(path);
    return runImport(*src, opener, mesh, materials, options);
}

// The OBJ bytes are read in place through a MemorySource, and mtlText goes to the MemoryMtlOpener
// as given.
ObjImportResult importObjFromMemory(const char* objData, std::size_t objSize, const std::string* mtlText, MyMesh& mesh,
                                    std::vector<ObjMaterial>& materials, const ObjReadOptions& options) {
    MemorySource src(objData, objSize);
    MemoryMtlOpener opener(mtlText);
    return runImport(src, opener, mesh, materials, options);
}

}  // namespace QUVA
