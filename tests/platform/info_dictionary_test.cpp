/*
 * Checks the reading of XML property lists into a tree of values searched by key. Text and
 * dictionaries keep their content, and other types are only marked as present. Input without a
 * complete dictionary at the top gives no result, while nesting that is too deep is cut and the
 * rest kept.
 */
#include <gtest/gtest.h>

#include "platform/system/info_dictionary.h"

namespace lodestar {
namespace {

constexpr const char* header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

TEST(InfoDictionary, KeepsTextAndDictionariesAndMarksEverythingElse) {
    // The header is wrapped in a string because two plain character pointers cannot be joined with
    // +.
    const std::string xml = std::string(header) +
                            "<plist version=\"1.0\"><dict>"
                            "<key>CFBundleVersion</key><string>1.0</string>"
                            "<key>Count</key><integer>3</integer>"
                            "<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>T.x</string></dict>"
                            "</dict></plist>";
    const auto info = parseInfoDictionary(xml);
    ASSERT_TRUE(info.has_value());
    // find returns null for a missing key, so this has to hold before the result is dereferenced
    // below.
    ASSERT_NE(info->find("CFBundleVersion"), nullptr);
    EXPECT_EQ(info->find("CFBundleVersion")->kind, InfoValue::Kind::text);
    EXPECT_EQ(info->find("CFBundleVersion")->text, "1.0");
    // The integer's key is still found; only its kind tells that the value was not kept as text.
    EXPECT_EQ(info->find("Count")->kind, InfoValue::Kind::other);
    const InfoValue* extension = info->find("NetworkExtension");
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->find("NEMachServiceName")->text, "T.x");
    EXPECT_EQ(info->find("Missing"), nullptr);
    EXPECT_EQ(info->find("CFBundleVersion")->find("anything"), nullptr) << "text has no keys";
}

TEST(InfoDictionary, AnythingButADictionaryAtTheTopIsNoInfoDictionary) {
    // Four ways to fail: an array at the top, a dictionary cut off after a key, text that is not
    // XML, and no bytes at all.
    for (const std::string& bytes :
         {std::string(header) + "<plist version=\"1.0\"><array><string>a</string></array></plist>",
          std::string(header) + "<plist version=\"1.0\"><dict><key>a</key>", std::string("not a plist"),
          std::string()}) {
        EXPECT_EQ(parseInfoDictionary(bytes), std::nullopt) << bytes;
    }
    // A file that cannot be opened gives the same empty result as one that cannot be parsed.
    EXPECT_EQ(readInfoDictionary("/nonexistent/Info.plist"), std::nullopt);
}

TEST(InfoDictionary, DeepNestingIsCut) {
    std::string xml = std::string(header) + "<plist version=\"1.0\">";
    // Forty dictionaries, each holding the next under the same key, with a string in the
    // innermost.
    for (int i = 0; i < 40; ++i) xml += "<dict><key>k</key>";
    xml += "<string>deep</string>";
    for (int i = 0; i < 40; ++i) xml += "</dict>";
    xml += "</plist>";
    const auto info = parseInfoDictionary(xml);
    ASSERT_TRUE(info.has_value());
    // Points into info, which must outlive the walk.
    const InfoValue* value = &*info;
    int depth = 0;
    // Goes down one dictionary at a time and stops at the first value of another kind, so depth
    // counts the dictionaries that were kept.
    while (value->kind == InfoValue::Kind::dictionary) {
        value = value->find("k");
        ASSERT_NE(value, nullptr);
        ++depth;
    }
    EXPECT_EQ(depth, infoDictionaryDepthLimit);
    // What lies just past the limit is marked as other, so the cut can be told from a missing key.
    EXPECT_EQ(value->kind, InfoValue::Kind::other);
}

}  // namespace
}  // namespace lodestar
