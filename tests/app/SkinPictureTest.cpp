// The sample window in every skin, with a menu open and a list dropped down, kept in the build
// tree (test-artefacts/skins) to be looked at; the plain style beside them for comparison.
#include "SkinFiles.h"

#include "app/SkinData.h"
#include "tools/SkinSample.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

using namespace skintest;

QString ArtefactPath(const QString& name) {
    const QString dir = QStringLiteral(TESSARO_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

struct SkinPicture : ::testing::TestWithParam<int> {};

TEST_P(SkinPicture, RendersTheSampleWindow) {
    TSkinData skin;
    const char* file = SkinFiles[GetParam()];
    skin.SetSkinFile(SkinPath(file));
    auto window = MakeSkinSample();
    const QImage picture = RenderSkinSample(*window);
    EXPECT_TRUE(picture.save(ArtefactPath(QString("skin%1-%2").arg(GetParam() + 1).arg(file))));
}

INSTANTIATE_TEST_SUITE_P(SkinFiles, SkinPicture, ::testing::Range(0, int(SkinFiles.size())),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return "Skin" + std::to_string(param.param + 1);
                         });

TEST(SkinPicture, RendersTheSampleWindowPlain) {
    TSkinData skin;
    skin.SetActive(false);
    auto window = MakeSkinSample();
    EXPECT_TRUE(RenderSkinSample(*window).save(ArtefactPath("plain")));
}

} // namespace
