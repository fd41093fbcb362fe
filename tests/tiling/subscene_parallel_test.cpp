// The level-1 pieces and the cell split on a pool of threads: the same pieces, entries, children and
// clips as one face after another, on models large enough to be cut into chunks.

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/MyMesh.h"
#include "output/TaskPool.h"
#include "subscene_test_support.h"
#include "tiling/SubScene.h"

namespace QUVA {
namespace {

using testing_support::makeInput;
using testing_support::makeTexture;
using Runner = std::function<void(size_t, const std::function<void(size_t)>&)>;

Runner runnerOf(TaskPool& pool) {
    return [&pool](size_t count, const std::function<void(size_t)>& body) { pool.parallelFor(count, body); };
}

// A grid of quads of `side` x `side` with what the walk must get right: UV islands of random sizes
// (seams), slots changing by region (untextured and out-of-list ones too), a few deleted faces,
// faces naming a vertex the model does not have, a third face on some edges, NaN coordinates.
// `plain`: none of these, one piece.
std::unique_ptr<MyMesh> makeMessyModel(int side, unsigned seed, bool plain = false) {
    std::mt19937 random(seed);
    auto mesh = std::make_unique<MyMesh>();
    const int n = side + 1;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) mesh->addVertex(x * 0.7, y * 0.7, std::sin(x * 0.1) * std::cos(y * 0.13));
    const int16_t slots[] = {0, 1, 2, -1, 7};
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int region = (x / 9) * 31 + (y / 13);
            const int16_t slot = plain ? 0 : slots[(region * 7) % 5];
            const double du = plain ? 0 : double((x / (5 + region % 4)) % 3) * 0.25;
            const double dv = plain ? 0 : double((y / 6) % 2) * 0.5;
            auto uv = [&](int vx, int vy) { return MyWedgeTex{vx * 0.01 + du, vy * 0.01 + dv}; };
            const int a = y * n + x, b = a + 1, c = a + n + 1, d = a + n;
            for (int t = 0; t < 2; ++t) {
                const int f = t == 0 ? mesh->addFace(a, b, c) : mesh->addFace(a, c, d);
                MyFace& face = mesh->face[f];
                const int corners[2][3][2] = {{{x, y}, {x + 1, y}, {x + 1, y + 1}},
                                              {{x, y}, {x + 1, y + 1}, {x, y + 1}}};
                for (int k = 0; k < 3; ++k) mesh->editFaceWedges(size_t(f))[k] = uv(corners[t][k][0], corners[t][k][1]);
                face.texIndex = slot;
                const unsigned roll = plain ? 999 : random() % 1000;
                if (roll == 0) mesh->deleteFace(f);
                if (roll == 1) face.V[2] = n * n + 5;
                if (roll == 2) mesh->editFaceWedges(size_t(f))[1].u = std::numeric_limits<double>::quiet_NaN();
            }
            if (!plain && random() % 500 == 0) {  // a fin on the quad's diagonal
                const int f = mesh->addFace(a, c, b);
                mesh->face[f].texIndex = slot;
            }
        }
    mesh->textures = {"a.png", "b.png", "c.png"};
    return mesh;
}

// The walk as a plain breadth-first search, face after face: the pieces (faces in walk order).
std::vector<std::vector<int32_t>> referencePieces(MyMesh& mesh) {
    mesh.updateFaceFace();
    const int32_t faceCount = int32_t(mesh.face.size());
    std::vector<uint8_t> visited(size_t(faceCount), 0);
    std::vector<std::vector<int32_t>> pieces;
    for (int32_t start = 0; start < faceCount; ++start) {
        if (mesh.face[start].isDeleted() || visited[start]) continue;
        const int16_t slot = mesh.face[start].texIndex;
        std::vector<int32_t> queue{start}, faces;
        for (size_t head = 0; head < queue.size(); ++head) {
            const int32_t f = queue[head];
            if (visited[f]) continue;
            visited[f] = 1;
            faces.push_back(f);
            const MyFace& face = mesh.face[f];
            for (int i = 0; i < 3; ++i) {
                const int32_t g = mesh.ffFace[3 * size_t(f) + i];
                if (g == f || g < 0 || g >= faceCount) continue;
                const MyFace& other = mesh.face[g];
                if (visited[g] || other.isDeleted() || other.texIndex != slot) continue;
                const int k = mesh.ffEdge[3 * size_t(f) + i];
                if (k < 0 || k > 2) continue;
                // Continuity at the first vertex of the common edge that g has.
                const int k1 = (k + 1) % 3, i1 = (i + 1) % 3;
                auto same = [](const MyWedgeTex& p, const MyWedgeTex& q) {
                    return std::fabs(p.u - q.u) <= 1e-5 && std::fabs(p.v - q.v) <= 1e-5;
                };
                bool decided = false, joined = false;
                for (int fc : {i, i1}) {
                    for (int gc : {k, k1})
                        if (!decided && other.V[gc] == face.V[fc]) {
                            decided = true;
                            joined = same(mesh.faceWedges(size_t(f))[fc], mesh.faceWedges(size_t(g))[gc]);
                        }
                }
                if (!decided) joined = same(mesh.faceWedges(size_t(f))[i], mesh.faceWedges(size_t(g))[k]);
                if (joined) queue.push_back(g);
            }
        }
        pieces.push_back(std::move(faces));
    }
    return pieces;
}

void expectSameEntry(const MeshEntry& a, const MeshEntry& b, const std::string& where) {
    EXPECT_EQ(a.material, b.material) << where;
    EXPECT_EQ(a.dataSize, b.dataSize) << where;
    EXPECT_EQ(a.uvInRange, b.uvInRange) << where;
    EXPECT_EQ(a.uvPeriod, b.uvPeriod) << where;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.box._min[k], b.box._min[k]) << where;
        EXPECT_EQ(a.box._max[k], b.box._max[k]) << where;
    }
    // Bitwise: NaN never reaches these.
    EXPECT_EQ(a.error, b.error) << where;
    EXPECT_EQ(a.maxFaceRadius, b.maxFaceRadius) << where;
}

void expectSamePiece(const MyMesh& a, const MyMesh& b, const std::string& where) {
    ASSERT_EQ(a.vert.size(), b.vert.size()) << where;
    ASSERT_EQ(a.face.size(), b.face.size()) << where;
    EXPECT_EQ(a.textures, b.textures) << where;
    EXPECT_EQ(a.meshAttributes, b.meshAttributes) << where;
    for (size_t v = 0; v < a.vert.size(); ++v) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(a.vert[v].P[k], b.vert[v].P[k]) << where << " vertex " << v;
        // A NaN coordinate only has to be NaN on both sides.
        ASSERT_EQ(std::isnan(a.vert[v].T.u), std::isnan(b.vert[v].T.u)) << where << " vertex " << v;
        if (!std::isnan(a.vert[v].T.u)) {
            ASSERT_EQ(a.vert[v].T.u, b.vert[v].T.u) << where << " vertex " << v;
        }
        ASSERT_EQ(a.vert[v].T.v, b.vert[v].T.v) << where << " vertex " << v;
    }
    for (size_t f = 0; f < a.face.size(); ++f)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(a.face[f].V[k], b.face[f].V[k]) << where << " face " << f;
}

enum class Pieces { Many, One, OneWithBadCorners };

// 2 x 330 x 330 faces: more than one chunk of the edge test; as one piece, of its measure and of
// the piece's own building too.
class PiecesTest : public ::testing::TestWithParam<Pieces> {};

TEST_P(PiecesTest, PiecesAndEntriesAreThoseOfThePlainWalkAtEveryThreadCount) {
    std::unique_ptr<MyMesh> model = makeMessyModel(330, 11, GetParam() != Pieces::Many);
    if (GetParam() == Pieces::OneWithBadCorners) {
        // Corners naming no vertex, the others still taken, in every run of the piece's faces;
        // the walk still reaches these faces across their good edge.
        const int32_t n = int32_t(model->vert.size());
        for (size_t f = 5; f < model->face.size(); f += 997) model->face[f].V[(f / 997) % 3] = f % 2 ? n + 3 : -2;
    }

    // Reference: the plain walk, each piece recorded with addMesh as the walk makes it.
    auto refInput =
        makeInput({makeTexture("a.png", 64, 64), makeTexture("b.png", 128, 32), makeTexture("c.png", 0, 0)});
    SubScene refScene(refInput.get());
    std::vector<std::unique_ptr<MyMesh>> refPieces;
    {
        MyMesh copy = *model;
        const int32_t n = int32_t(copy.vert.size());
        for (const std::vector<int32_t>& faces : referencePieces(copy)) {
            auto piece = std::make_unique<MyMesh>();
            const int16_t slot = copy.face[faces[0]].texIndex;
            piece->textures.push_back(slot >= 0 && size_t(slot) < copy.textures.size() ? copy.textures[slot] : "");
            piece->setMeshAttribute("matidx", slot);
            std::vector<int32_t> map(size_t(n), -1);
            for (int32_t f : faces)
                for (int c = 0; c < 3; ++c) {
                    const int32_t v = copy.face[f].V[c];
                    if (v < 0 || v >= n || map[v] >= 0) continue;
                    map[v] = piece->addVertex(copy.vert[v].P[0], copy.vert[v].P[1], copy.vert[v].P[2]);
                    piece->vert[map[v]].T.u = copy.faceWedges(size_t(f))[c].u;
                    piece->vert[map[v]].T.v = copy.faceWedges(size_t(f))[c].v;
                }
            for (int32_t f : faces) {
                const int32_t* V = copy.face[f].V;
                if (V[0] < 0 || V[0] >= n || V[1] < 0 || V[1] >= n || V[2] < 0 || V[2] >= n) continue;
                piece->addFace(map[V[0]], map[V[1]], map[V[2]]);
            }
            refScene.addMesh(piece.get());
            refPieces.push_back(std::move(piece));
        }
    }
    ASSERT_GT(refPieces.size(), GetParam() == Pieces::Many ? 100u : 0u);

    for (size_t threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        auto input =
            makeInput({makeTexture("a.png", 64, 64), makeTexture("b.png", 128, 32), makeTexture("c.png", 0, 0)});
        input->mesh = std::make_unique<MyMesh>(*model);
        TaskPool pool(threads);
        SubSceneSplitor splitor;
        if (threads > 1) splitor.parallelFor = runnerOf(pool);
        ASSERT_TRUE(splitor.inputMesh(input.get()));
        ASSERT_EQ(splitor.scenes.size(), 1u);
        const SubScene& scene = *splitor.scenes[0];

        ASSERT_EQ(input->meshParts.size(), refPieces.size());
        for (size_t p = 0; p < refPieces.size(); ++p)
            expectSamePiece(*input->meshParts[p], *refPieces[p], "piece " + std::to_string(p));
        // The untextured default material is added once, as the walk first needs it.
        ASSERT_EQ(input->materials.size(), refInput->materials.size());
        ASSERT_EQ(scene.meshes.size(), refScene.meshes.size());
        for (size_t e = 0; e < scene.meshes.size(); ++e) {
            const MeshEntry& got = scene.meshes[e];
            const MeshEntry& want = refScene.meshes[e];
            size_t gotPiece = 0, wantPiece = 0;
            while (input->meshParts[gotPiece].get() != got.mesh) ++gotPiece;
            while (refPieces[wantPiece].get() != want.mesh) ++wantPiece;
            EXPECT_EQ(gotPiece, wantPiece) << "entry " << e;
            MeshEntry wantHere = want;
            // Materials are the input's own: compare by position in its list.
            size_t gotMaterial = 0, wantMaterial = 0;
            while (gotMaterial < input->materials.size() && input->materials[gotMaterial].get() != got.material)
                ++gotMaterial;
            while (wantMaterial < refInput->materials.size() &&
                   refInput->materials[wantMaterial].get() != want.material)
                ++wantMaterial;
            EXPECT_EQ(gotMaterial, wantMaterial) << "entry " << e;
            wantHere.material = got.material;
            expectSameEntry(got, wantHere, "entry " + std::to_string(e));
        }
    }
}

std::string piecesName(const ::testing::TestParamInfo<Pieces>& info) {
    switch (info.param) {
        case Pieces::Many: return "ManyPieces";
        case Pieces::One: return "OnePiece";
        case Pieces::OneWithBadCorners: return "OnePieceWithBadCorners";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(SubSceneParallel, PiecesTest,
                         ::testing::Values(Pieces::Many, Pieces::One, Pieces::OneWithBadCorners), piecesName);

// Children of a split, described completely: name, box, level, the pieces of inside and crossing
// entries in order, and the clipped copies' sizes.
std::vector<std::string> describe(const std::vector<std::shared_ptr<SubScene>>& children,
                                  const std::vector<std::shared_ptr<MyMesh>>& pieces) {
    auto indexOf = [&](const MyMesh* mesh) {
        for (size_t p = 0; p < pieces.size(); ++p)
            if (pieces[p].get() == mesh) return std::to_string(p);
        return std::string("?");
    };
    std::vector<std::string> out;
    for (const auto& child : children) {
        child->cutPendingClips();
        std::string text = child->name + " level " + std::to_string(child->level);
        for (int k = 0; k < 3; ++k)
            text += " " + std::to_string(child->box._min[k]) + ".." + std::to_string(child->box._max[k]);
        text += " inside";
        for (const MeshEntry& e : child->meshes) text += " " + indexOf(e.mesh);
        text += " crossing";
        for (const MeshEntry& e : child->interact_meshes) text += " " + indexOf(e.mesh);
        text += " clips";
        for (const auto& copy : child->interact_vcgmeshes)
            text += " " + std::to_string(copy->vert.size()) + "/" + std::to_string(copy->face.size());
        out.push_back(text);
    }
    return out;
}

TEST(SubSceneParallel, CellSplitIsTheSameAtEveryThreadCount) {
    // The level-1 scene of a large model (many columns; many pieces, or one read in chunks), and
    // one of its children split again (quadrants of crossing pieces).
    for (bool plain : {false, true}) {
        std::unique_ptr<MyMesh> model = makeMessyModel(330, 5, plain);
        std::vector<std::string> first, second;
        for (size_t threads : {1, 4, 8}) {
            SCOPED_TRACE(std::to_string(threads) + (plain ? " threads, one piece" : " threads, many pieces"));
            auto input =
                makeInput({makeTexture("a.png", 64, 64), makeTexture("b.png", 128, 32), makeTexture("c.png", 0, 0)});
            input->mesh = std::make_unique<MyMesh>(*model);
            TaskPool pool(threads);
            SubSceneSplitor splitor;
            ASSERT_TRUE(splitor.inputMesh(input.get()));
            std::shared_ptr<SubScene> scene = splitor.scenes[0];
            if (threads > 1) scene->parallelFor = runnerOf(pool);
            std::vector<std::shared_ptr<SubScene>> children;
            ASSERT_TRUE(scene->split(children));
            ASSERT_GT(children.size(), 4u);
            const std::vector<std::string> got = describe(children, input->meshParts);
            std::shared_ptr<SubScene> child = children[children.size() / 2];
            if (threads > 1) child->parallelFor = runnerOf(pool);
            std::vector<std::shared_ptr<SubScene>> grandchildren;
            ASSERT_TRUE(child->split(grandchildren));
            const std::vector<std::string> gotSecond = describe(grandchildren, input->meshParts);
            if (threads == 1) {
                first = got;
                second = gotSecond;
                continue;
            }
            EXPECT_EQ(got, first);
            EXPECT_EQ(gotSecond, second);
        }
    }
}

// A triangle reaching more cells than the limit refuses the split, also when its piece is read in
// chunks side by side.
TEST(SubSceneParallel, TooManyCellsIsRefusedAlsoInChunks) {
    for (size_t threads : {1, 8}) {
        SCOPED_TRACE(threads);
        auto input = makeInput({});
        // 70,000 small triangles and one far larger than the rest (a million units across).
        auto piece = std::make_shared<MyMesh>();
        for (int t = 0; t < 70000; ++t) {
            const double x = (t % 300) * 2.0, y = (t / 300) * 2.0;
            const int a = piece->addVertex(x, y, 0);
            piece->addVertex(x + 1, y, 0);
            piece->addVertex(x, y + 1, 0);
            piece->addFace(a, a + 1, a + 2);
        }
        const int a = piece->addVertex(0, 0, 0);
        piece->addVertex(1e6, 0, 0);
        piece->addVertex(0, 1e6, 0);
        piece->addFace(a, a + 1, a + 2);
        piece->textures.push_back("");
        SubScene scene(input.get());
        ASSERT_TRUE(scene.addMesh(piece.get()));
        scene.updateStats();
        TaskPool pool(threads);
        if (threads > 1) scene.parallelFor = runnerOf(pool);
        std::vector<std::shared_ptr<SubScene>> children;
        EXPECT_FALSE(scene.split(children));
        EXPECT_TRUE(scene.cannotSplit);
        EXPECT_TRUE(children.empty());
    }
}

}  // namespace
}  // namespace QUVA
