// The public-version grammar and the comparison of two public versions.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "version/ver_cmp.h"

namespace {

// A fixed-size field as it lies in the record, the end shown as '.'.
std::string Shown(const char *psz, size_t len)
{
    // The length is passed in, so NUL bytes inside the field are kept and can be made visible.
    std::string s(psz, len);
    for (char &c : s) {
        c = c == '\0' ? '.' : c;
    }
    return s;
}

// "form|type|value|L/C|L number", or "invalid".
std::string Parsed(const char *pszVer)
{
    VER_FIELDS_S st;
    if (VER_ParseVersion(pszVer, &st) != 1) {
        return "invalid";
    }
    // The type field has 5 characters in the short form and 6 in the long one, as in 12000 and
    // 123000.
    const size_t typeLen = st.lForm == VER_FORM_LONG ? VER_TYPE_LEN_LONG : VER_TYPE_LEN_SHORT;
    return std::to_string(st.lForm) + "|" + Shown(st.szType, typeLen) + "|" + Shown(st.szValue, VER_VALUE_LEN) +
           "|" + std::to_string(st.lLC) + "|" + Shown(st.szLNumber, 2);
}

} // namespace

// In B1203P04L05C12306 the type is 12 plus the customer code 123, and the value joins the lead's
// rank 4, main number 03, P 04, L 05 and customer build 06 into 403040506. Segments that are
// absent count as zeros. The long form has one more type character: F12345C99901 gives 123999 and
// 545000001.
TEST(VersionGrammar, Parse)
{
    // Text that ends early is still accepted and leaves dots: A1203L7 gives 103007.00, not a
    // padded 07.
    struct Case {
        const char *name;
        const char *ver;
        const char *expect;
    } const cases[] = {
        {"short form, no segment", "A1203", "0|12000|103000000|0|.."},
        {"short form, P L C in order", "B1203P04L05C12306", "0|12123|403040506|1|05"},
        {"long form", "D12345", "1|123000|045000000|0|.."},
        {"long form with a customer segment", "F12345C99901", "1|123999|545000001|2|.."},
        {"neither form", "A120345", "invalid"},
        {"lead D", "D1203", "0|12000|003000000|0|.."},
        {"lead T", "T1203", "0|12000|203000000|0|.."},
        {"lead C", "C1203", "0|12000|303000000|0|.."},
        {"lead R ranks with B", "R1203", "0|12000|403000000|0|.."},
        {"lead E", "E1203", "0|12000|503000000|0|.."},
        {"lead outside the table", "V1203", "invalid"},
        {"lead letters are case-sensitive", "a1203", "invalid"},
        {"L with C is kind 1", "A1203L07C12345", "0|12123|103000745|1|07"},
        {"C alone is kind 2", "A1203C12345", "0|12123|103000045|2|.."},
        {"whatever follows C is ignored", "A1203C12345L01P02", "0|12123|103000045|2|.."},
        {"L then P", "A1203L01P02", "invalid"},
        {"P twice", "A1203P01P02", "invalid"},
        {"a letter after P that is no segment", "A1203P01X", "invalid"},
        {"segment characters are data, letters too", "A1203PL1", "0|12000|103L10000|0|.."},
        {"letters in the type code are data", "A12P03", "1|12P000|103000000|0|.."},
        {"the text ends in the main number", "A12", "0|12000|1..000000|0|.."},
        {"the text ends in a segment", "A1203L7", "0|12000|103007.00|1|7."},
        {"the text ends in the customer code", "A1203C12", "0|1212.|1030000..|2|.."},
        {"empty", "", "invalid"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Parsed(c.ver), c.expect) << c.name;
    }
}

// A result of 1 means the image may replace the board's version, and 0 stands both for equal
// versions and for a version that does not parse, so only the message tells these apart. A null
// argument gives -1 and prints nothing. A version ending in T gives 1 before any parsing, so even
// XT passes.
TEST(VersionCompare, Compare)
{
    // out: the exact standard output, where the row is about a message.
    struct Case {
        // Types are compared first, over the length of the board's form. A12003 has type 120000,
        // which matches the board's 12000 on five characters, while the reverse pair needs six and
        // fails. Values then compare from the left, so B1201 (401000000) beats A1299 (199000000).
        const char *name;
        // A board with a customer segment and a plain image are compared without the customer
        // parts. A1203 against A1203C12301 is 103000000 against 103000001, equal on the first 7
        // characters, so the result is 0. With a customer segment in both, the code must match and
        // the build counts.
        const char *image;
        // From L70 on, the board turns down an image without an L or C segment even when its main
        // number is higher. L69 does not.
        const char *board;
        int expect;
        // nullptr leaves the output unchecked, while "" demands that nothing was printed.
        const char *out;
    } const cases[] = {
        {"equal versions", "A1203P01", "A1203P01", 0,
         "Image version A1203P01 (Type 12000, Value 103010000, L/C 0), "
         "Board version A1203P01 (Type 12000, Value 103010000, L/C 0)\n"},
        {"higher main", "A1204", "A1203", 1, nullptr},
        {"lower main", "A1203", "A1204", -1, nullptr},
        {"higher patch", "A1203P02", "A1203P01", 1, nullptr},
        {"the order digit weighs first", "B1201", "A1299", 1, nullptr},
        {"B and R rank alike", "B1203", "R1203", 0, nullptr},
        {"another type code", "A1304", "A1203", -1, nullptr},
        {"image ending in T", "A1201T", "A1299", 1, ""},
        {"board ending in T", "A1201", "A1299T", 1, ""},
        {"T before validity", "XT", "A1203", 1, ""},
        {"missing image", nullptr, "A1203", -1, ""},
        {"missing board", "A1203", nullptr, -1, ""},
        {"empty image", "", "A1203", 0, "Invalid img version \n"},
        {"empty board", "A1203", "", 0, "Invalid board version \n"},
        {"invalid image lead", "V1204", "A1203", 0, "Invalid img version V1204\n"},
        {"invalid board", "A1204", "A120345", 0, "Invalid board version A120345\n"},
        {"customer device, plain package of higher main", "A1204", "A1203C12301", 1, nullptr},
        {"customer device, plain package of higher patch", "A1203P01", "A1203C12301", 1, nullptr},
        {"customer device, plain package of higher L", "A1203L01", "A1203C12301", 1, nullptr},
        {"customer device, plain package equal on 7 characters", "A1203", "A1203C12301", 0, nullptr},
        {"customer device, plain package of other type code", "A1304", "A1203C12301", -1, nullptr},
        {"customer device, newer customer build", "A1203C12302", "A1203C12301", 1, nullptr},
        {"customer device, other customer code", "A1203C99902", "A1203C12301", -1, nullptr},
        {"plain device, customer package", "A1204C12301", "A1203", -1, nullptr},
        {"board L69, plain package compared", "A1204", "A1203L69", 1, nullptr},
        {"board L70 refuses a plain package", "A1204", "A1203L70", -1,
         "Image version A1204 (Type 12000, Value 104000000, L/C 0), "
         "Board version A1203L70 (Type 12000, Value 103007000, L/C 1)\n"
         "Board version limit update L70\n"},
        {"board L70, package with an L number compared", "A1203L71", "A1203L70", 1, nullptr},
        {"the board's short form: 5 type characters", "A12003", "A1203", 0, nullptr},
        {"the board's long form: 6 type characters", "A1203", "A12003", -1, nullptr},
    };
    for (const Case &c : cases) {
        // 99 is no expected result, so a call that never assigned ret would fail the row.
        int ret = 99;
        std::string out = CaptureStdout([&] { ret = VER_CompareVersion(c.image, c.board); });
        EXPECT_EQ(ret, c.expect) << c.name;
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out) << c.name;
        }
    }
}
