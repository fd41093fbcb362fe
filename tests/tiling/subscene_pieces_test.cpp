// The piece walk of the level-1 step: single-material, edge-connected pieces split at texture seams.

#include <gtest/gtest.h>

#include "subscene_test_support.h"
#include "tiling/SubScene.h"

namespace QUVA {
namespace {

using testing_support::Corner;
using testing_support::Face;
using testing_support::makeInput;
using testing_support::makeLoadedMesh;
using testing_support::makeTexture;

//   3 ----- 2 ----- 5
//   |  B  / | \  D  |     A = (0, 1, 2), B = (0, 2, 3) share edge 0-2;
//   |   /   |   \   |     C = (2, 4, 5) touches A only at vertex 2 (4 is off to the right);
//   | /  A  | C   \ |     D = (1, 4, 2) shares edge 1-2 with A.
//   0 ----- 1 ----- 4
const std::vector<std::array<double, 3>> kPositions = {
    {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {5, 5, 0}, {6, 5, 0}, {6, 6, 0}};

// Texture coordinates that follow the positions (continuous everywhere).
Corner c(int v, double du = 0, double dv = 0) { return {v, kPositions[v][0] / 2 + du, kPositions[v][1] + dv}; }

struct PieceCase {
    const char* name;
    std::vector<Face> faces;
    std::vector<int> facesPerPiece;        // in making order
    std::vector<std::string> textureNames; // of each piece
};

std::vector<PieceCase> pieceCases() {
    const Face A{{c(0), c(1), c(2)}, 0};
    const Face B{{c(0), c(2), c(3)}, 0};
    return {
        {"one continuous surface", {A, B}, {2}, {"a.png"}},
        {"seam at both ends of the shared edge",
         {A, {{c(0, 0.5), c(2, 0.5), c(3, 0.5)}, 0}}, {1, 1}, {"a.png", "a.png"}},
        // A's edge 2 runs 2 -> 0: vertex 2 is the one compared.
        {"seam of 2e-5 at the compared vertex",
         {A, {{c(0), c(2, 2e-5), c(3)}, 0}}, {1, 1}, {"a.png", "a.png"}},
        {"seam only at the other end is not seen",
         {A, {{c(0, 0.3), c(2), c(3)}, 0}}, {2}, {"a.png"}},
        {"difference of exactly 1e-5 joins",
         {{{c(0), c(1), {2, 0.0, 0.0}}, 0}, {{c(0), {2, 1e-5, -1e-5}, c(3)}, 0}}, {2}, {"a.png"}},
        {"material change", {A, {{c(0), c(2), c(3)}, 1}}, {1, 1}, {"a.png", "b.png"}},
        {"faces touching only at a vertex", {A, {{c(2), c(4), c(5)}, 0}}, {1, 1}, {"a.png", "a.png"}},
        {"untextured faces share a piece with no texture name",
         {{{c(0), c(1), c(2)}, -1}, {{c(0), c(2), c(3)}, -1}}, {2}, {""}},
        {"slot beyond the texture list has no name", {{{c(0), c(1), c(2)}, 7}}, {1}, {""}},
        {"walk goes through a chain of neighbours",
         {{{c(1), c(4), c(2)}, 0}, A, B, {{c(6), c(7), c(8)}, 0}}, {3, 1}, {"a.png", "a.png"}},
    };
}

TEST(SubScenePieces, WalkSplitsAtSeamsMaterialsAndVertexContacts) {
    auto texA = makeTexture("a.png", 64, 64);
    auto texB = makeTexture("b.png", 64, 64);
    for (const PieceCase& tc : pieceCases()) {
        SCOPED_TRACE(tc.name);
        auto input = makeInput({texA, texB});
        std::unique_ptr<MyMesh> mesh(makeLoadedMesh(kPositions, tc.faces, {"a.png", "b.png"}));
        input->mesh = std::move(mesh);

        SubSceneSplitor splitor;
        ASSERT_TRUE(splitor.inputMesh(input.get()));
        ASSERT_EQ(input->meshParts.size(), tc.facesPerPiece.size());
        for (size_t k = 0; k < tc.facesPerPiece.size(); ++k) {
            const MyMesh& piece = *input->meshParts[k];
            EXPECT_EQ(int(piece.face.size()), tc.facesPerPiece[k]) << "piece " << k;
            ASSERT_EQ(piece.textures.size(), 1u);
            EXPECT_EQ(piece.textures[0], tc.textureNames[k]) << "piece " << k;
        }
        ASSERT_EQ(splitor.scenes.size(), 1u);
        EXPECT_EQ(splitor.scenes[0]->meshes.size(), tc.facesPerPiece.size());
    }
}

TEST(SubScenePieces, PieceCarriesSlotPositionsAndFirstCornerTexcoords) {
    // A and B share vertices 0 and 2; B's corner at vertex 3 is the only use of 3.
    auto input = makeInput({makeTexture("a.png", 64, 64), makeTexture("b.png", 64, 64)});
    std::unique_ptr<MyMesh> mesh(makeLoadedMesh(
        kPositions, {{{c(0), c(1), c(2)}, 1}, {{c(0), c(2), c(3)}, 1}, {{c(2), c(4), c(5)}, 1}},
        {"a.png", "b.png"}));
    mesh->editVertexNormal(0) = {0, 0, 1};  // the model's normals stay with the model
    input->mesh = std::move(mesh);

    SubSceneSplitor splitor;
    ASSERT_TRUE(splitor.inputMesh(input.get()));
    ASSERT_EQ(input->meshParts.size(), 2u);

    const MyMesh& first = *input->meshParts[0];
    int slot = -99;
    ASSERT_TRUE(first.findMeshAttribute("matidx", &slot));
    EXPECT_EQ(slot, 1);
    // Vertices in first-use order over the face list: 0, 1, 2, 3.
    ASSERT_EQ(first.vert.size(), 4u);
    const int expectedSource[4] = {0, 1, 2, 3};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto& p = kPositions[expectedSource[k]];
        EXPECT_EQ(first.vert[k].P[0], p[0]);
        EXPECT_EQ(first.vert[k].P[1], p[1]);
        EXPECT_DOUBLE_EQ(first.vert[k].T.u, p[0] / 2);
        EXPECT_DOUBLE_EQ(first.vert[k].T.v, p[1]);
    }
    EXPECT_EQ(first.face[1].V[0], 0);
    EXPECT_EQ(first.face[1].V[1], 2);
    EXPECT_EQ(first.face[1].V[2], 3);
    EXPECT_TRUE(first.wedges.empty());   // wedges left at zero
    EXPECT_TRUE(first.normals.empty());  // normals keep their defaults

    // The vertex shared with the second piece becomes a vertex of its own there.
    const MyMesh& second = *input->meshParts[1];
    ASSERT_EQ(second.vert.size(), 3u);
    EXPECT_EQ(second.vert[0].P[0], 1.0);
    EXPECT_EQ(second.vert[0].P[1], 1.0);

    // Each piece is recorded with the slot's material.
    ASSERT_EQ(splitor.scenes.size(), 1u);
    for (const MeshEntry& entry : splitor.scenes[0]->meshes) EXPECT_EQ(entry.material, input->materials[1].get());
}

TEST(SubScenePieces, DeletedFacesAreSkipped) {
    auto input = makeInput({makeTexture("a.png", 64, 64)});
    std::unique_ptr<MyMesh> mesh(
        makeLoadedMesh(kPositions, {{{c(0), c(1), c(2)}, 0}, {{c(0), c(2), c(3)}, 0}}, {"a.png"}));
    mesh->deleteFace(0);
    input->mesh = std::move(mesh);
    SubSceneSplitor splitor;
    ASSERT_TRUE(splitor.inputMesh(input.get()));
    ASSERT_EQ(input->meshParts.size(), 1u);
    EXPECT_EQ(input->meshParts[0]->face.size(), 1u);
    EXPECT_EQ(input->meshParts[0]->vert.size(), 3u);
}

TEST(SubScenePieces, NonManifoldEdgeStillCoversEveryFaceOnce) {
    // Three faces on edge 0-2: whatever the ring order, every face lands in exactly one piece.
    auto input = makeInput({makeTexture("a.png", 64, 64)});
    std::vector<std::array<double, 3>> positions = kPositions;
    positions.push_back({0.5, 0.5, 1});  // 9
    std::unique_ptr<MyMesh> mesh(makeLoadedMesh(
        positions, {{{c(0), c(1), c(2)}, 0}, {{c(0), c(2), c(3)}, 0}, {{c(2), c(0), {9, 0.25, 0.5}}, 0}},
        {"a.png"}));
    input->mesh = std::move(mesh);
    SubSceneSplitor splitor;
    ASSERT_TRUE(splitor.inputMesh(input.get()));
    size_t faces = 0;
    for (const auto& piece : input->meshParts) faces += piece->face.size();
    EXPECT_EQ(faces, 3u);
}

}  // namespace
}  // namespace QUVA
