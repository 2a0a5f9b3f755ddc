// The aes_decrypt applet: its command line, key file and data file. Input:
// a mode byte, then the key file, the data file and the arguments,
// separated by 0xFF bytes. Mode bit 0 set: the arguments are the values of
// -s, -L, -S and -p (NUL-separated), each taken as a number and written as
// the hand-off writes its unsigned numbers, in the hand-off's order; else they
// are the whole command line, NUL-separated, where "@F" and "@K" stand for
// the data and key files.
#include "crypt/aes_decrypt.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> HandOffLine(const std::vector<std::string> &values, const fuzz::MemFile &data,
                                     const fuzz::MemFile &key)
{
    auto value = [&](size_t i) {
        const uint32_t ul = i < values.size() ? static_cast<uint32_t>(strtoull(values[i].c_str(), nullptr, 10)) : 0;
        return std::to_string(ul);
    };
    return {"-f", data.path, "-s", value(0), "-L", value(1), "-S", value(2), "-K", key.path, "-p", value(3)};
}

// Where the hand-off's line may change the data file: its range, and with
// samples the rest of the last group, whose last sample may lie past the
// range's end.
void CheckRange(const std::vector<std::string> &line, const std::string &before, const std::string &after)
{
    // Offset, length and stride stand at words 3, 5 and 7 of the line.
    auto number = [&](size_t i) { return AES_ParseNumber(line[i].c_str()); };
    const int64_t llStart = number(3);
    const int64_t llLength = number(5);
    const int64_t llStride = number(7);
    const int64_t llEnd = (llLength == 0 ? static_cast<int64_t>(before.size()) : llStart + llLength) + llStride;
    for (size_t i = 0; i < before.size(); ++i) {
        const int64_t at = static_cast<int64_t>(i);
        if (before[i] != after[i] && (at < llStart || at >= llEnd)) {
            fuzz::Fail("a byte outside the range was written");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    const bool bHandOff = (pData[0] & 1) != 0;
    std::vector<std::string> parts = fuzz::Split(pData + 1, ulSize - 1, '\xff', 3);
    parts.resize(3);
    fuzz::MemFile key("update_keyfac", parts[0]);
    fuzz::MemFile data("image", parts[1]);
    std::vector<std::string> words = fuzz::Split(reinterpret_cast<const uint8_t *>(parts[2].data()),
                                                 parts[2].size(), '\0', 16);
    const std::vector<std::string> values = words;
    // A free line may name the key file as the data to decrypt.
    bool bKeyIsData = false;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        bKeyIsData = bKeyIsData || (words[i] == "-f" && words[i + 1] == "@K");
    }
    if (bHandOff) {
        words = HandOffLine(values, data, key);
        bKeyIsData = false;
    } else {
        for (std::string &w : words) {
            w = w == "@F" ? data.path : w == "@K" ? key.path : w;
        }
    }
    fuzz::Argv a("aes_decrypt", words);
    int ret = AES_DecryptMain(a.argc, a.argv);
    fuzz::CheckCode(ret, {0, -1}, "AES_DecryptMain");
    if (!bKeyIsData && key.Read() != parts[0]) {
        fuzz::Fail("the key file changed");
    }
    const std::string after = data.Read();
    if (after.size() != parts[1].size()) {
        fuzz::Fail("the data file changed its size");
    }
    if (bHandOff) {
        CheckRange(words, parts[1], after);
    }
    return 0;
}
