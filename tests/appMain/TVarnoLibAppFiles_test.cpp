// The start reads the customisation files and the language table; the end saves the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CustomizeFile.h"
#include "TVarnoLanguage.h"
#include "TVarnoLibApp.h"
#include "TVarnoResource.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

using namespace CustomizeFile;

namespace {

std::string Customized(const char *name)
{
    TVarnoMemory value;
    if (TVarnoResource::GetCustomized(name, nullptr, &value) != VNE_OK)
        return "<none>";
    return std::string(value.GetTextSafe(), value.LenFileData);
}

}  // namespace

TEST(TVarnoLibAppFiles, StartLoadsCustomisationAndLanguageEndSavesLanguage)
{
    VarnoTestEnv env;
    unsetenv("VARNO_CUSTOMIZE_KEY");
    TVarnoResource::SetCustomizeKey(nullptr, 0);  // the built-in key
    const uint8_t *key = (const uint8_t *)VNRESOURCE_DEFAULT_KEY;
    ASSERT_TRUE(env.WriteFile("var/lib/Varno/Quonel/Quonel.VersionCustomized",
                              Encipher(Document({{"0", Entry("title", "1", "Quonel Custom")}}), key)));
    ASSERT_TRUE(env.WriteFile("var/lib/Varno/Quonel/QuonelCCID.VersionCustomized",
                              Encipher(Document({{"0", Entry("port", "2", "9101")}}), key)));
    ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", "{\"hello\":\"Olá\\nmundo\"}"));

    TVarnoAPP_Start(1);
    EXPECT_EQ("Quonel Custom", Customized("title"));
    EXPECT_EQ("9101", Customized("port"));
    EXPECT_STREQ("pt_br", VNLANGUAGE.LanguageCode.GetTextSafe());
    EXPECT_STREQ("Olá\nmundo", VNLANGUAGE.Table.GetValue(0, "hello", "<missing>"));

    VNLANGUAGE.Table.AddString("bye", "Até\nlogo");
    TVarnoAPP_Destroy();
    std::string saved = env.ReadFile("etc/Varno/Quonel/Quonel.Language");
    EXPECT_EQ(std::string::npos, saved.find('\n')) << saved;
    EXPECT_NE(std::string::npos, saved.find("\"bye\"")) << saved;

    TVarnoLanguage back;
    ASSERT_EQ(1, back.Load());
    EXPECT_STREQ("Olá\nmundo", back.Table.GetValue(0, "hello", "<missing>"));
    EXPECT_STREQ("Até\nlogo", back.Table.GetValue(0, "bye", "<missing>"));
    VNRP.MemListFileCustomize.Clear();
}
