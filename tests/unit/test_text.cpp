/*
 * Checks the bounded string helpers and the shell quoting. Small buffers show where text is cut or
 * refused, and quoted values make a round trip through /bin/sh.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "base/update_text.h"

TEST(Text, CopyAndFormatStopAtTheLimit)
{
    // Eight bytes hold seven characters and the terminator. The helpers return the length now in
    // the buffer, not the length wanted as snprintf does: "ab" plus "12345678" gives "ab12345" and
    // 7.
    char sz[8];
    EXPECT_EQ(UPDATE_StrCopy(sz, "0123456789"), 7u);
    EXPECT_STREQ(sz, "0123456");
    EXPECT_EQ(UPDATE_StrFormat(sz, sizeof(sz), "%s-%d", "abcdef", 42), 7u);
    EXPECT_STREQ(sz, "abcdef-");
    UPDATE_StrCopy(sz, "ab");
    EXPECT_EQ(UPDATE_StrAppend(sz, "cdefghij"), 7u);
    EXPECT_STREQ(sz, "abcdefg");
    UPDATE_StrCopy(sz, "ab");
    EXPECT_EQ(UPDATE_StrAppendFormat(sz, sizeof(sz), "%d", 12345678), 7u);
    EXPECT_STREQ(sz, "ab12345");
}

// Each value must come back from /bin/sh as exactly one word, unchanged.
TEST(Text, ShellQuoteGivesExactlyOneWord)
{
    // The empty string needs its quotes most: without them the shell would see no word and $#
    // would be 0.
    const char *values[] = {
        "plain", "with blank", "tab\there", "it's", "''", "a;rm -rf /tmp/x", "$(touch /tmp/pwned)",
        "`id`", "line1\nline2", "\\back\\", "*", "", "-n",
    };
    for (const char *v : values) {
        std::string cmd = "set -- " + UPDATE_ShellQuote(v) + "; printf '%s|%d' \"$1\" $#";
        CmdResult r = RunCmd(cmd);
        EXPECT_EQ(r.out, std::string(v) + "|1") << "value: " << v;
    }
    EXPECT_NE(access("/tmp/pwned", F_OK), 0);
}

TEST(Text, ShellQuoteToRefusesWhatDoesNotFit)
{
    // The two quotes and the terminator take three bytes, so five characters just fit. Six are
    // refused and the buffer emptied, because a cut would lose the closing quote.
    char sz[8];
    EXPECT_EQ(UPDATE_ShellQuoteTo(sz, sizeof(sz), "abcde"), 0);
    EXPECT_STREQ(sz, "'abcde'");
    EXPECT_EQ(UPDATE_ShellQuoteTo(sz, sizeof(sz), "abcdef"), -1);
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(UPDATE_HasBlank("a b"));
    EXPECT_TRUE(UPDATE_HasBlank("a\tb"));
    EXPECT_FALSE(UPDATE_HasBlank("/tmp/a.bin"));
}
