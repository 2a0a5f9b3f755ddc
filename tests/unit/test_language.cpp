// The language configuration: capability files prepared in a device root,
// the set and the current language read from them, the configuration
// information written and handed to a recording loadtools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/update_log.h"
#include "custom/update_language.h"
#include "test_devroot.h"
#include "test_util.h"

namespace {

// Stores what it is given, as the board's tool does, and fails for another kind.
const char *const kLoadtools = "#!/bin/sh\n[ \"$2\" = CfgInfo ] && cp \"$1\" /tmp/stored && exit 0\nexit 1\n";

// The defaults are values no correct run produces, so an outcome that was never filled in cannot
// satisfy a test. A non-empty setup holds the child's text when it could not be split, which means
// the run itself failed; tests check it before anything else.
struct Outcome {
    int getRc = 99;
    std::string got;    // the outputs of the reader, as "default/w0,w1,w2,w3"
    int loadRc = 99;
    std::string out;    // what the whole step printed
    std::string stored; // what loadtools was given, or "(none)"
    bool leftover = true;
    std::string setup;
};

// Puts the current language and all four words into one string, so one comparison covers every
// output of the reader.
std::string Got(const uint32_t *w, unsigned d)
{
    return std::to_string(d) + "/" + std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) +
           "," + std::to_string(w[3]);
}

// Runs the reader alone and then the whole step on the same files, inside a device root. The
// results come back as text, so they are joined there and taken apart again here.
Outcome Step(const DeviceFiles &files, const char *pszLoadtools = kLoadtools)
{
    DeviceFiles all = files;
    all.emplace_back("/tmp/bin/loadtools", pszLoadtools);
    std::string text = WithDeviceRoot(all, [] {
        // The stub must be executable and its directory must come first in PATH, or the step would
        // not find it by name.
        chmod("/tmp/bin/loadtools", 0755);
        setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
        // Sentinels: a refusal must leave them as they are.
        uint32_t w[4] = {7, 7, 7, 7};
        uint8_t d = 9;
        int getRc = 99;
        int loadRc = 99;
        // One capture spans both calls, so messages of the reader and of the step land in the same
        // string, in the order they were printed.
        std::string out = CaptureStdout([&] {
            getRc = UPDATE_GetXmlLanguage(w, &d);
            loadRc = UPDATE_LoadLanguageCfg();
        });
        // The stub copies the file only when its second argument is CfgInfo, so "(none)" means
        // that it was not called, was called for another kind, or refused.
        std::string stored = access("/tmp/stored", F_OK) == 0 ? ReadFile("/tmp/stored") : "(none)";
        // Looked up after the step has returned: the temporary configuration file should be gone
        // by then.
        bool leftover = access(UPDATE_LANG_CFGINFO_FILE, F_OK) == 0;
        return std::to_string(getRc) + '\1' + Got(w, d) + '\1' + std::to_string(loadRc) + '\1' + out + '\1' + stored +
               '\1' + (leftover ? "1" : "0") + '\1';
    });
    Outcome o;
    std::vector<std::string> p;
    // Every field ends with the byte 1, including the last, so anything after the final separator
    // is ignored and an error text without separators gives no pieces at all.
    for (size_t start = 0, end; (end = text.find('\1', start)) != std::string::npos; start = end + 1) {
        p.push_back(text.substr(start, end - start));
    }
    // Six fields are expected. Any other number means that the lambda did not run to its end, and
    // the raw text is kept for the failure message.
    if (p.size() != 6) {
        o.setup = text;
        return o;
    }
    o.getRc = std::stoi(p[0]);
    o.got = p[1];
    o.loadRc = std::stoi(p[2]);
    o.out = p[3];
    o.stored = p[4];
    o.leftover = p[5] == "1";
    return o;
}

DeviceFiles Devcap(const std::string &xml)
{
    return {{UPDATE_DEVCAP_FILE, xml}};
}

// "-" leaves the element out, while an empty string writes it with an empty value. The reader
// reports these two cases differently, so the tests need both.
std::string Doc(const std::string &support, const std::string &current)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n <Display Mode=\"2\"/>\n";
    if (support != "-") {
        xml += " <Custom><ACustomCfg Oem=\"x\" SupportLanguage=\"" + support + "\"/></Custom>\n";
    }
    if (current != "-") {
        xml += " <Ui><CurLanguage>" + current + "</CurLanguage></Ui>\n";
    }
    return xml + "</DevCap>\n";
}

// Lines end in CR LF, and the support words are written in hexadecimal without a prefix, whereas
// the printed message shows them in decimal: 305419896 is stored as 12345678.
std::string CfgInfo(const std::string &lang, const std::string &support)
{
    return "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:" + lang + "\r\nSUPPORT_LANGUAGE:" + support + "\r\n$$\r\n";
}

// Step's sentinels, untouched: 9 for the current language and 7 for each word.
const std::string kRefused = "9/7,7,7,7";

} // namespace

TEST(Language, Table)
{
    // Language n is bit n % 32 of word n / 32: 39 is bit 7 of the second word, 128, and 41 is bit
    // 9 of it, 512 or hexadecimal 200. The current language is kept in 8 bits, so 257 becomes 1. A
    // missing one counts as 255, which no set can contain.
    struct Case {
        const char *name;
        std::string xml;
        std::string got;    // the reader's outputs
        std::string out;    // printed
        std::string stored; // the file loadtools was given
    } const cases[] = {
        {"support 2, current 1", Doc("2", "1"), "1/2,0,0,0", "Get xml language default:1, support:2,0,0,0.\n",
         CfgInfo("EN", "2,0,0,0")},
        {"fifth number ignored", Doc("2,0,0,305419896,9", "1"), "1/2,0,0,305419896",
         "Get xml language default:1, support:2,0,0,305419896.\n", CfgInfo("EN", "2,0,0,12345678")},
        {"current 0, bit 0", Doc("1", "0"), "0/1,0,0,0", "Get xml language default:0, support:1,0,0,0.\n",
         CfgInfo("ZH", "1,0,0,0")},
        {"39 has no code", Doc("0,128", "39"), "39/0,128,0,0", "Get xml language default:39, support:0,128,0,0.\n",
         CfgInfo("", "0,80,0,0")},
        {"last id of the table", Doc("0,512", "41"), "41/0,512,0,0",
         "Get xml language default:41, support:0,512,0,0.\n", CfgInfo("LT", "0,200,0,0")},
        {"highest id, unknown code", Doc("0,0,0,2147483648", "127"), "127/0,0,0,2147483648",
         "Get xml language default:127, support:0,0,0,2147483648.\n", CfgInfo("", "0,0,0,80000000")},
        {"257 read as 1", Doc("2", "257"), "1/2,0,0,0", "Get xml language default:1, support:2,0,0,0.\n",
         CfgInfo("EN", "2,0,0,0")},
        {"first word of the text, blanks around pieces", Doc(" 6 , 0", "\n  2 \n 5"), "2/6,0,0,0",
         "Get xml language default:2, support:6,0,0,0.\n", CfgInfo("ZH_TW", "6,0,0,0")},
        // Each word as the board's unsigned conversion reads it; a word left out is 0.
        {"empty words are 0", Doc("2,,1", "1"), "1/2,0,1,0", "Get xml language default:1, support:2,0,1,0.\n",
         CfgInfo("EN", "2,0,1,0")},
        {"trailing comma", Doc("2,", "1"), "1/2,0,0,0", "Get xml language default:1, support:2,0,0,0.\n",
         CfgInfo("EN", "2,0,0,0")},
        {"blank word", Doc("2, ,1", "1"), "1/2,0,1,0", "Get xml language default:1, support:2,0,1,0.\n",
         CfgInfo("EN", "2,0,1,0")},
        {"plus sign", Doc("+2", "1"), "1/2,0,0,0", "Get xml language default:1, support:2,0,0,0.\n",
         CfgInfo("EN", "2,0,0,0")},
        {"minus sign, modulo 2^32", Doc("-2", "1"), "1/4294967294,0,0,0",
         "Get xml language default:1, support:4294967294,0,0,0.\n", CfgInfo("EN", "fffffffe,0,0,0")},
        {"beyond 32 bits, the largest", Doc("4294967298", "1"), "1/4294967295,0,0,0",
         "Get xml language default:1, support:4294967295,0,0,0.\n", CfgInfo("EN", "ffffffff,0,0,0")},
        {"hexadecimal word, its 0", Doc("2,0x2", "1"), "1/2,0,0,0", "Get xml language default:1, support:2,0,0,0.\n",
         CfgInfo("EN", "2,0,0,0")},
        {"current with trailing letters", Doc("2", "1st"), "1/2,0,0,0",
         "Get xml language default:1, support:2,0,0,0.\n", CfgInfo("EN", "2,0,0,0")},
        {"128 refused", Doc("1,1,1,1", "128"), kRefused,
         "Default language(128) is not in support language(1/1/1/1).\n", "(none)"},
        {"255 refused", Doc("1", "255"), kRefused, "Default language(255) is not in support language(1/0/0/0).\n",
         "(none)"},
        {"current not in the set", Doc("2", "0"), kRefused,
         "Default language(0) is not in support language(2/0/0/0).\n", "(none)"},
        {"no current, set not empty", Doc("2", "-"), kRefused,
         "Current language node is NULL.\nDefault language(255) is not in support language(2/0/0/0).\n", "(none)"},
        {"no ACustomCfg", Doc("-", "1"), kRefused,
         "A custom node is NULL.\nDefault language(1) is not in support language(0/0/0/0).\n", "(none)"},
        {"neither", Doc("-", "-"), kRefused,
         "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n",
         "(none)"},
        {"empty current text", Doc("", ""), kRefused, "Default and support language are inexistence.\n", "(none)"},
    };
    for (const Case &c : cases) {
        Outcome o = Step(Devcap(c.xml));
        ASSERT_EQ(o.setup, "") << c.name;
        EXPECT_EQ(o.got, c.got) << c.name;
        // A refusal is recognised by its untouched outputs, and both return codes must then be -1.
        EXPECT_EQ(o.getRc, c.got == kRefused ? -1 : 0) << c.name;
        // The step prints the reader's messages a second time: it reads again.
        std::string out = c.got == kRefused ? c.out + c.out : c.out;
        EXPECT_EQ(o.out, out) << c.name;
        EXPECT_EQ(o.stored, c.stored) << c.name;
        EXPECT_EQ(o.loadRc, c.got == kRefused ? -1 : 0) << c.name;
        // The temporary file must be gone in every row, whether the step succeeded or refused.
        EXPECT_FALSE(o.leftover) << c.name;
    }
}

// Input the device's own software would not write: a message, no crash, nothing stored.
TEST(Language, DocumentsRefused)
{
    // 100000 open elements that are never closed. A parser using a stack frame per level could run
    // out of stack here, but the test wants the ordinary message for bad XML.
    std::string deepOpen;
    for (int i = 0; i < 100000; i++) {
        deepOpen += "<a>";
    }
    const std::string xml = R"(<?xml version="1.0"?>)";
    // The document is complete and well formed; only the comment behind it makes it too large. The
    // message must therefore come from the size check, and it names the real size of the file.
    const std::string big = Doc("2", "1") + "<!--" + std::string(10 * 1024 * 1024, 'x') + "-->\n";
    struct Case {
        const char *name;
        DeviceFiles files;
        std::string out;
    } const cases[] = {
        {"no file", {}, "/var/devcap/devcap.xml inexistence\n"},
        {"empty file", Devcap(""), "XmlNode is NULL.\n"},
        {"not XML", Devcap("CurLanguage=1\n"), "XmlNode is NULL.\n"},
        {"unclosed element", Devcap(xml + "<R><ACustomCfg SupportLanguage=\"2\"><CurLanguage>1</CurLanguage>"),
         "XmlNode is NULL.\n"},
        {"attribute without value", Devcap(xml + "<R><ACustomCfg SupportLanguage/><CurLanguage>1</CurLanguage></R>"),
         "XmlNode is NULL.\n"},
        {"deeply nested, never closed", Devcap(deepOpen), "XmlNode is NULL.\n"},
        {"10 MB", Devcap(big), "/var/devcap/devcap.xml too large (" + std::to_string(big.size()) + " bytes).\n"},
        {"word not a number", Devcap(Doc("2,x", "1")), "Language value(x) of SupportLanguage is not a number.\n"},
        {"sign without digits", Devcap(Doc("2,+", "1")), "Language value(+) of SupportLanguage is not a number.\n"},
        {"letters before the digits", Devcap(Doc("x2", "1")),
         "Language value(x2) of SupportLanguage is not a number.\n"},
        {"current not a number", Devcap(Doc("2", "EN")), "Language value(EN) of CurLanguage is not a number.\n"},
        {"long word cut in the message", Devcap(Doc(std::string(100, 'z'), "1")),
         "Language value(" + std::string(32, 'z') + ") of SupportLanguage is not a number.\n"},
    };
    for (const Case &c : cases) {
        Outcome o = Step(c.files);
        ASSERT_EQ(o.setup, "") << c.name;
        EXPECT_EQ(o.getRc, -1) << c.name;
        EXPECT_EQ(o.got, kRefused) << c.name;
        EXPECT_EQ(o.loadRc, -1) << c.name;
        // The refusal texts are doubled for the same reason as in the table: both calls read the
        // file.
        EXPECT_EQ(o.out, c.out + c.out) << c.name;
        EXPECT_EQ(o.stored, "(none)") << c.name;
    }
}

// Well-formed files without a declaration: the elements are found wherever
// they stand, also in the root itself and next to a comment.
TEST(Language, DocumentsWithoutDeclaration)
{
    // Both elements without a Custom or Ui parent, so the search cannot depend on the path that
    // Doc builds.
    const std::string body = "<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>1</CurLanguage>";
    struct Case {
        const char *name;
        std::string xml;
    } const cases[] = {
        {"comment before the root", "<!-- written at the factory -->\n<DevCap>" + body + "</DevCap>\n"},
        {"comment after the root", "<DevCap>" + body + "</DevCap>\n<!-- end -->\n"},
        {"current language is the root", "<CurLanguage>1<ACustomCfg SupportLanguage=\"2\"/></CurLanguage>"},
    };
    // In the last case the root is CurLanguage itself and contains the other element, so its value
    // is the text in front of that child.
    for (const Case &c : cases) {
        Outcome o = Step(Devcap(c.xml));
        ASSERT_EQ(o.setup, "") << c.name;
        EXPECT_EQ(o.got, "1/2,0,0,0") << c.name;
        EXPECT_EQ(o.stored, CfgInfo("EN", "2,0,0,0")) << c.name;
    }
}

TEST(Language, DeepDocumentIsReadWhole)
{
    // The same depth as in the refused document, but every element is closed. Parsing, searching
    // and releasing the tree must all cope with it, since the two values sit at the very bottom.
    std::string open;
    std::string close;
    for (int i = 0; i < 100000; i++) {
        open += "<a>";
        close += "</a>";
    }
    Outcome o = Step(Devcap(open + "<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>1</CurLanguage>" + close));
    ASSERT_EQ(o.setup, "");
    EXPECT_EQ(o.got, "1/2,0,0,0");
    EXPECT_EQ(o.stored, CfgInfo("EN", "2,0,0,0"));
}

TEST(Language, StoreFailureIsReported)
{
    // loadtools refuses: its status is reported, the file still removed.
    Outcome o = Step(Devcap(Doc("2", "1")), "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(o.setup, "");
    // The failure of loadtools is only reported: the step still returns 0, so a caller cannot
    // learn of it from the return code.
    EXPECT_EQ(o.loadRc, 0);
    EXPECT_EQ(o.out, "Get xml language default:1, support:2,0,0,0.\n"
                     "Failed to load /tmp/cfginfo.txt, 3.\n");
    EXPECT_FALSE(o.leftover);
}

TEST(Language, Names)
{
    // The position in the list is the language number. The empty string at 39 is a real gap
    // between SW (38) and ET (40); removing it would shift the last two names.
    const char *const expected[] = {
        "ZH", "EN",  "ZH_TW", "JA", "KO", "FR", "ES", "RU",    "DE",    "FA", "PL", "ID", "TH", "PT",
        "AR", "IW",  "IT",    "EL", "CS", "TR", "DA", "NO",    "RO",    "DU", "SK", "HU", "BUL", "CRO",
        "LV", "UK",  "SER",   "VN", "UZ", "KK", "ES_MX", "PT_BR", "FI", "SV", "SW", "", "ET", "LT",
    };
    for (uint32_t id = 0; id < 42; id++) {
        EXPECT_STREQ(UPDATE_GetLanguageName(id), expected[id]) << id;
    }
    // Numbers past the table give an empty string, not a null pointer, from the first one after LT
    // up to the largest 32-bit value.
    for (uint32_t id : {42U, 127U, 128U, 255U, 0xFFFFFFFFU}) {
        EXPECT_STREQ(UPDATE_GetLanguageName(id), "") << id;
    }
}

TEST(Language, Supported)
{
    // Bit 0 of the first word is language 0, bit 7 of the second is 32 + 7 = 39, and bit 31 of the
    // last is 96 + 31 = 127. The loop runs on to 299 to show that no higher number matches.
    const uint32_t set[4] = {0x1, 0x80, 0, 0x80000000};
    for (uint32_t id = 0; id < 300; id++) {
        bool want = id == 0 || id == 39 || id == 127;
        EXPECT_EQ(UPDATE_IsLanguageSupported(set, id), want ? 1 : 0) << id;
    }
    // With every bit set, only the range check can give 0. If the word index wrapped around, 128
    // would land on the first word and 160 on the second, and both would count as supported.
    const uint32_t all[4] = {~0U, ~0U, ~0U, ~0U};
    EXPECT_EQ(UPDATE_IsLanguageSupported(all, 127), 1);
    EXPECT_EQ(UPDATE_IsLanguageSupported(all, 128), 0);
    EXPECT_EQ(UPDATE_IsLanguageSupported(all, 160), 0) << "ids of 128 and above never index past the set";
}
