// The external checks on the tilesets of the conversion tests. Each test of the table runs again in a
// child process that lists the tilesets it hands over (tilechecks::handOverTileset);
// every listed tileset then goes through the tree checks and the validator, with all of its tiles or
// the sample its test chose. A new conversion test that hands a tileset over gets a line here.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tile_checks_support.h"

namespace {

class TileChecks : public ::testing::TestWithParam<const char*> {};

TEST_P(TileChecks, TilesetsOfTheTestPass) {
    if (!tilechecks::checksAvailable()) GTEST_SKIP() << "TILE_CHECKS_DIR is not set";
    for (const nlohmann::json& entry : tilechecks::rerunAndList(GetParam())) {
        SCOPED_TRACE(entry["path"].get<std::string>());
        tilechecks::expectTilesetPasses(entry);
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, TileChecks,
                         ::testing::Values("EndToEnd.OneInputGivesACompleteTileset",
                                           "EndToEnd.TwoInputsFarApartGoToTheirOwnOctants",
                                           "EndToEnd.FolderInputExpandsAfterTheOtherEntries",
                                           "EndToEnd.FailingInputAmongGoodOnes",
                                           "EndToEnd.ChildTilesAndWorkerThreads",
                                           "EndToEnd.DeepTreeOnThePoolIsTheSerialTree",
                                           "EndToEnd.TinyInputIsSkippedBesideAGoodOne",
                                           "EndToEnd.FullDiskTileIsLeftOutNotTruncated",
                                           "EndToEnd.SpiderTestModelConverts",
                                           "EndToEnd.BundledSampleConverts",
                                           "EndToEnd.ManyInputsGoToAKivBSubTileset",
                                           "EndToEnd.LargeSubtreeOfAnInputGoesToKivA",
                                           "EndToEnd.ThreadnumZeroAndNegativeAreBounded",
                                           "SpeculativeChildren.KeptOrLetGoTheOutputAndStagesAreTheSerialRuns",
                                           "DracoEndToEnd.ModelsConvertWithEveryMeshEncoded",
                                           "HostileInputs.FarTriangleCostsAboutWhatTheModelCosts",
                                           "HostileInputs.InputTooWideToSplitFailsAlone",
                                           "HostileInputs.InfiniteGeoreferenceFailsTheInput",
                                           "HostileInputs.TileThatCannotBePlacedIsRefusedAndReported",
                                           "HostileInputs.KilledRunsLeftoversBlockNothingAndGo",
                                           "HostileInputs.LinksInTheOutputFolderAreNotWrittenThrough"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             std::string name = test.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
