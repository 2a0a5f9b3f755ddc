// The public-version grammar and comparison: three versions, the input's
// NUL-separated parts.
#include "fuzz_support.h"
#include "version/ver_cmp.h"

namespace {

struct Parsed {
    bool bValid;
    bool bEndsT;
    VER_FIELDS_S st;
};

Parsed Parse(const std::string &ver)
{
    Parsed p{};
    memset(&p.st, 'x', sizeof(p.st));
    p.bValid = VER_ParseVersion(ver.c_str(), &p.st) == 1;
    p.bEndsT = !ver.empty() && ver.back() == 'T';
    if (p.bValid) {
        fuzz::CheckTerminated(p.st.szType, "type");
        fuzz::CheckTerminated(p.st.szValue, "value");
        fuzz::CheckTerminated(p.st.szLNumber, "L number");
        if (p.st.lForm != VER_FORM_SHORT && p.st.lForm != VER_FORM_LONG) {
            fuzz::Fail("form outside its codes");
        }
        if (p.st.lLC != VER_LC_NONE && p.st.lLC != VER_LC_L && p.st.lLC != VER_LC_C) {
            fuzz::Fail("L/C kind outside its codes");
        }
    }
    return p;
}

int Compare(const std::string &a, const std::string &b)
{
    int ret = VER_CompareVersion(a.c_str(), b.c_str());
    fuzz::CheckCode(ret, {-1, 0, 1}, "VER_CompareVersion");
    return ret;
}

// The comparison orders two versions only where the board's side rules
// treat both alike: the same form and type text, no customer-only version
// facing one without, no L limit either way. Elsewhere it is one-sided by
// design (a package of another type is refused whichever is on the board).
bool Ordered(const Parsed &a, const Parsed &b)
{
    if (!a.bValid || !b.bValid || a.bEndsT || b.bEndsT || a.st.lForm != b.st.lForm) {
        return false;
    }
    if ((a.st.lLC == VER_LC_C) != (b.st.lLC == VER_LC_C)) {
        return false;
    }
    auto limited = [](const Parsed &board, const Parsed &image) {
        return board.st.lLC == VER_LC_L && image.st.lLC == VER_LC_NONE && memcmp(board.st.szLNumber, "70", 2) >= 0;
    };
    if (limited(a, b) || limited(b, a)) {
        return false;
    }
    const size_t typeLen = a.st.lForm == VER_FORM_SHORT ? VER_TYPE_LEN_SHORT : VER_TYPE_LEN_LONG;
    return memcmp(a.st.szType, b.st.szType, typeLen) == 0;
}

void CheckPair(const std::string &a, const Parsed &pa, const std::string &b, const Parsed &pb)
{
    const int ab = Compare(a, b);
    if ((pa.bEndsT || pb.bEndsT) && ab != 1) {
        fuzz::Fail("a version ending in T is not newer");
    }
    if (!pa.bEndsT && !pb.bEndsT && (!pa.bValid || !pb.bValid) && ab != 0) {
        fuzz::Fail("an invalid version compared as other than 0");
    }
    if (Ordered(pa, pb) && Compare(b, a) != -ab) {
        fuzz::Fail("comparison not antisymmetric:", (a + " / " + b).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    std::vector<std::string> v = fuzz::Split(pData, ulSize, '\0', 3);
    v.resize(3);
    for (std::string &s : v) {
        s.resize(strlen(s.c_str()));
    }
    const Parsed p[3] = {Parse(v[0]), Parse(v[1]), Parse(v[2])};
    CheckPair(v[0], p[0], v[1], p[1]);
    CheckPair(v[1], p[1], v[2], p[2]);
    if (p[0].bValid && !p[0].bEndsT && Compare(v[0], v[0]) != 0) {
        fuzz::Fail("a version is not equal to itself:", v[0].c_str());
    }
    // Where all three are ordered alike, the order is transitive.
    if (Ordered(p[0], p[1]) && Ordered(p[1], p[2]) && Ordered(p[0], p[2]) && Compare(v[0], v[1]) > 0 && Compare(v[1], v[2]) > 0 &&
        Compare(v[0], v[2]) <= 0) {
        fuzz::Fail("comparison not transitive");
    }
    if (VER_CompareVersion(nullptr, v[0].c_str()) != -1 || VER_CompareVersion(v[0].c_str(), nullptr) != -1) {
        fuzz::Fail("a missing version is not -1");
    }
    return 0;
}
