// The echo canceller's output on fixed, seeded scenes (far-end single talk,
// double talk, an echo-path change with a delay jump; one and two
// loudspeaker channels) must stay what the stored vectors hold, frame by
// frame, within the tolerance regression_scenes.h gives the reasons for.
#include "regression_scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using namespace aec_regression;

const std::vector<StoredScene>& Stored() {
    static const std::vector<StoredScene> scenes = [] {
        std::ifstream in(AEC_REGRESSION_VECTORS, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<StoredScene> parsed;
        std::string error;
        if (!in || !Parse(text.str(), &parsed, &error))
            ADD_FAILURE() << AEC_REGRESSION_VECTORS << ": " << error;
        return parsed;
    }();
    return scenes;
}

const StoredScene* Find(const std::string& name) {
    for (const StoredScene& s : Stored())
        if (s.name == name)
            return &s;
    return nullptr;
}

class Regression : public testing::TestWithParam<std::string> {};

TEST_P(Regression, OutputMatchesTheStoredVectors) {
    const StoredScene* stored = Find(GetParam());
    ASSERT_NE(stored, nullptr) << "no stored vectors for " << GetParam();
    const Scene scene = MakeScene(GetParam());
    ASSERT_EQ(stored->channels, scene.channels);
    const SceneOutput out = aec_regression::Run(scene);
    ASSERT_EQ(out.frames.size(), stored->frames.size());

    const Deviation d = Compare(*stored, out);
    EXPECT_LE(d.worst, kTolerance) << "output changed from frame " << d.first_failing
                                   << " on; worst at frame " << d.worst_frame;
    // Informational: where the figures agree, whether the bits do too.
    RecordProperty("bit_exact", stored->checksum == out.checksum ? "yes" : "no");
}

std::string Name(const testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char c : info.param)
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Scenes, Regression, testing::ValuesIn(SceneNames()), Name);

// The stored file holds every scene the generator makes, and the checker
// notices a change just beyond the tolerance, a lost frame and a NaN.
TEST(RegressionVectors, CoverEveryScene) {
    EXPECT_EQ(Stored().size(), SceneNames().size());
    for (const std::string& name : SceneNames())
        EXPECT_NE(Find(name), nullptr) << name;
}

TEST(RegressionVectors, CompareFlagsChangesBeyondTheTolerance) {
    StoredScene stored;
    stored.frames = {{0.01, 0.002, -0.003}, {0.0, 0.0, 0.0}, {0.02, 0.01, 0.005}};
    SceneOutput same;
    same.frames = stored.frames;
    EXPECT_EQ(Compare(stored, same).first_failing, -1);

    struct Case {
        const char* what;
        int frame;
        double FrameFigures::*field;
        double delta;
        bool fails;
    };
    const Case cases[] = {
        {"rms within tolerance", 0, &FrameFigures::rms, 0.5 * kTolerance * 0.01, false},
        {"rms beyond tolerance", 0, &FrameFigures::rms, 2 * kTolerance * 0.01, true},
        {"projection sign", 2, &FrameFigures::p2, -0.01, true},
        {"silent frame within floor", 1, &FrameFigures::p1, 0.5 * kTolerance * kFloor, false},
        {"silent frame beyond floor", 1, &FrameFigures::p1, 1e-9, true},
        {"NaN", 2, &FrameFigures::p1, NAN, true},
    };
    for (const Case& c : cases) {
        SceneOutput out = same;
        out.frames[c.frame].*c.field += c.delta;
        const Deviation d = Compare(stored, out);
        EXPECT_EQ(d.first_failing, c.fails ? c.frame : -1) << c.what;
    }

    SceneOutput shorter = same;
    shorter.frames.pop_back();
    EXPECT_EQ(Compare(stored, shorter).first_failing, 0);
}

TEST(RegressionVectors, ParseRejectsBrokenFiles) {
    std::vector<StoredScene> scenes;
    std::string error;
    EXPECT_TRUE(Parse("# c\nscene a b|2 2 ff\n1 2 3\n4 5 6\n", &scenes, &error)) << error;
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0].name, "a b");
    EXPECT_EQ(scenes[0].channels, 2);
    EXPECT_EQ(scenes[0].checksum, 0xffu);
    EXPECT_EQ(scenes[0].frames.size(), 2u);

    for (const char* text :
         {"scene a|1 2 ff\n1 2 3\n", "1 2 3\n", "scene a|1 1 ff\n1 x 3\n", "scene a|1 0 ff\n"}) {
        scenes.clear();
        EXPECT_FALSE(Parse(text, &scenes, &error)) << text;
    }
}

} // namespace
