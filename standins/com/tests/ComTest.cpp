/*
 * Checks the BSTR, text, GUID, VARIANT, smart pointer and HRESULT helpers against fixed inputs and
 * exact expected results. The VARIANT tests build inputs with the small makers below, and numeric
 * results are widened to double so one table can cover several target types. Ownership is checked
 * through a stack object whose reference count is public: a test records how many references
 * should exist after each step and ends by expecting the single starting one. Each test stands
 * alone and needs no order.
 */
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "com/Com.h"
#include "com/ComPtr.h"

namespace {

// Counts references without ever deleting itself, so it can live on the stack and be inspected
// after the last holder lets go. The count starts at 1 for the test's own reference; a final value
// other than 1 means a leak or an extra release.
class CountedUnknown : public IUnknown {
public:
    // The out-pointer is nulled before failing, as COM requires, so a caller never sees a stale
    // pointer.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(BstrTest, IsLengthPrefixedUtf16WithTerminator) {
    // The zero in the middle makes a terminator scan stop at 1, so only a stored length can yield
    // 3.
    const OLECHAR text[] = {u'a', 0, u'\u00e9'};
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    // The four bytes before the text hold the length in bytes, without the terminator: 3 units of
    // 2 bytes give 6. The copy goes through memcpy to avoid reading the text as another type.
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], u'\u00e9');
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);

    BSTR c = SysAllocString(u"ab");
    EXPECT_EQ(SysStringLen(c), 2u);
    SysFreeString(c);
    // A null BSTR is a valid empty string: allocation from null yields null, its length is 0, and
    // freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
}

TEST(BstrTest, ComparesByUnits) {
    BSTR complete = SysAllocString(u"complete");
    BSTR loading = SysAllocString(u"loading");
    BSTR upper = SysAllocString(u"Complete");
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(VarBstrCmp(complete, complete, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(complete, loading, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
    EXPECT_EQ(VarBstrCmp(loading, complete, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
    EXPECT_NE(VarBstrCmp(complete, upper, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    // Null and a zero-length string have to compare equal although their pointers differ.
    EXPECT_EQ(VarBstrCmp(empty, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    for (BSTR b : {complete, loading, upper, empty}) SysFreeString(b);
}

TEST(TextTest, Utf8AndUtf16RoundTripAndRepairIllFormedInput) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xB0";  // a, e-acute, euro, satellite
    std::u16string wide = Utf8ToUtf16(text);
    // The last character is U+1F6F0. Subtracting 0x10000 leaves 0xF6F0, whose upper bits 0x3D and
    // lower ten bits 0x2F0 give the surrogates 0xD83D and 0xDEF0.
    EXPECT_EQ(wide, (std::u16string{u'a', u'\u00e9', u'\u20ac', 0xD83D, 0xDEF0}));
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAFx"), u"\uFFFDx");  // overlong
    // The two bytes of the cut-off sequence collapse into one replacement character, and the x
    // after them must survive.
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82x"), u"\uFFFDx");
    // A high surrogate with no low one after it becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(GuidTest, FormatsAndParses) {
    GUID g;
    ASSERT_TRUE(GuidFromString("{9e3c1d72-48a5-4b6f-8c0d-1f2a7b5e9c34}", &g));
    EXPECT_EQ(g.Data1, 0x9E3C1D72u);
    EXPECT_EQ(g.Data4[7], 0x34);
    EXPECT_EQ(GuidToString(g), "{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}");
    GUID h;
    ASSERT_TRUE(GuidFromString("9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34", &h));
    EXPECT_EQ(g, h);
    // In turn: empty text, one digit short, a plus sign where a hyphen belongs, and a digit that
    // is not hexadecimal.
    for (const char* bad : {"", "{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C3}",
                            "{9E3C1D72-48A5-4B6F-8C0D+1F2A7B5E9C34}", "{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C3G}"}) {
        EXPECT_FALSE(GuidFromString(bad, &h)) << bad;
    }
}

struct ChangeCase {
    const char* what;
    VARIANT in;
    VARTYPE to;
    HRESULT hr;
    double expected;  // read as the target type
};

VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT I2(SHORT x) { VARIANT v = Make(VT_I2); v.iVal = x; return v; }
VARIANT I4(LONG x) { VARIANT v = Make(VT_I4); v.lVal = x; return v; }
VARIANT R4(float x) { VARIANT v = Make(VT_R4); v.fltVal = x; return v; }
VARIANT R8(double x) { VARIANT v = Make(VT_R8); v.dblVal = x; return v; }
VARIANT Bool(bool x) { VARIANT v = Make(VT_BOOL); v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; }

double Read(const VARIANT& v) {
    switch (v.vt) {
        case VT_I2: return v.iVal;
        case VT_I4: return v.lVal;
        case VT_R4: return v.fltVal;
        case VT_R8: return v.dblVal;
        case VT_BOOL: return v.boolVal;
        // NaN equals nothing, itself included, so a result of an unexpected type fails the
        // comparison whatever value was expected.
        default: return NAN;
    }
}

TEST(VariantTest, ChangeTypeConvertsNumbersAndRefusesTheRest) {
    CountedUnknown object;
    VARIANT disp = Make(VT_DISPATCH);
    disp.pdispVal = reinterpret_cast<IDispatch*>(&object);
    VARIANT inner = I4(-70);
    // Holds only a pointer to inner, so inner has to outlive every use of this variant.
    VARIANT byref = Make(VT_BYREF | VT_VARIANT);
    byref.pvarVal = &inner;
    // Rounding to an integer sends ties to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The
    // overflow rows pass the limits 2147483647 and 32767. A true VARIANT_BOOL is -1, hence -1.0
    // and not 1.0.
    const ChangeCase cases[] = {
        {"I4 to R8", I4(45), VT_R8, S_OK, 45.0},
        {"I2 to R8", I2(-70), VT_R8, S_OK, -70.0},
        {"R4 to R8", R4(1.5f), VT_R8, S_OK, 1.5},
        {"R8 unchanged", R8(45.123456789), VT_R8, S_OK, 45.123456789},
        {"byref variant", byref, VT_R8, S_OK, -70.0},
        {"half to even down", R8(2.5), VT_I4, S_OK, 2},
        {"half to even up", R8(3.5), VT_I4, S_OK, 4},
        {"negative rounding", R8(-1.6), VT_I4, S_OK, -2},
        {"I4 overflow", R8(3e10), VT_I4, DISP_E_OVERFLOW, 0},
        {"I2 overflow", I4(40000), VT_I2, DISP_E_OVERFLOW, 0},
        {"NaN to I4", R8(NAN), VT_I4, DISP_E_OVERFLOW, 0},
        {"bool true", Bool(true), VT_R8, S_OK, -1.0},
        {"empty is zero", Make(VT_EMPTY), VT_R8, S_OK, 0.0},
        {"null refused", Make(VT_NULL), VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"object refused", disp, VT_R8, DISP_E_TYPEMISMATCH, 0},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.to), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.to);
            EXPECT_EQ(Read(out), c.expected);
        } else {
            // A refused conversion must leave the destination empty, with no half-written value
            // for the caller to clear.
            EXPECT_EQ(out.vt, VT_EMPTY);
        }
    }
    EXPECT_EQ(object.refs, 1u);
}

TEST(VariantTest, TextConvertsToNumbersOnlyWhenItIsADecimalNumber) {
    // Spaces around a number and an exponent are accepted. Hexadecimal, nan and inf are listed
    // because the C library's strtod would accept them.
    const struct {
        const char16_t* text;
        HRESULT hr;
        double value;
    } cases[] = {
        {u"12.5", S_OK, 12.5},   {u" -70 ", S_OK, -70.0}, {u"1e2", S_OK, 100.0},
        {u"abc", DISP_E_TYPEMISMATCH, 0}, {u"0x10", DISP_E_TYPEMISMATCH, 0},
        {u"nan", DISP_E_TYPEMISMATCH, 0}, {u"inf", DISP_E_TYPEMISMATCH, 0},
        {u"", DISP_E_TYPEMISMATCH, 0},    {u"1.5.2", DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        VARIANT in = Make(VT_BSTR);
        in.bstrVal = SysAllocString(c.text);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &in, 0, VT_R8), c.hr) << Utf16ToUtf8(c.text);
        if (c.hr == S_OK) {
            EXPECT_EQ(out.dblVal, c.value);
        }
        VariantClear(&in);
    }
    // -70.25 is exact in binary, so its text has no rounding digits.
    VARIANT n = R8(-70.25);
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantChangeType(&text, &n, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(text.bstrVal), u"-70.25");
    VariantClear(&text);
}

TEST(VariantTest, ClearAndCopyManageOwnedReferences) {
    CountedUnknown object;
    VARIANT a = Make(VT_DISPATCH);
    a.pdispVal = reinterpret_cast<IDispatch*>(&object);
    object.AddRef();  // the variant's reference
    VARIANT b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // One reference each for the test, a and b.
    EXPECT_EQ(object.refs, 3u);
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(a.vt, VT_EMPTY);

    VARIANT s = Make(VT_BSTR);
    s.bstrVal = SysAllocString(u"text");
    VARIANT t;
    VariantInit(&t);
    ASSERT_EQ(VariantCopy(&t, &s), S_OK);
    // The copy owns its own allocation; a shared pointer would be freed twice by the two clears
    // below.
    EXPECT_NE(t.bstrVal, s.bstrVal);
    EXPECT_EQ(BstrView(t.bstrVal), u"text");
    VariantClear(&s);
    VariantClear(&t);
}

TEST(ComPtrTest, ReleasesOnEveryPath) {
    CountedUnknown object;
    {
        // The count goes from 1 to 2 here and to 3 with the copy. The move hands b's reference to
        // c without touching the count, clearing a drops it to 2, and leaving the scope releases
        // c.
        ComPtr<IUnknown> a(&object);
        ComPtr<IUnknown> b = a;
        EXPECT_EQ(object.refs, 3u);
        ComPtr<IUnknown> c = std::move(b);
        EXPECT_EQ(object.refs, 3u);
        a = nullptr;
        EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);
}

TEST(HResultTest, DescriptionsAreSentencesWithTheCode) {
    EXPECT_EQ(DescribeHResult(E_POINTER), "A required pointer was null (0x80004003).");
    EXPECT_EQ(DescribeHResult(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)),
              "The module path is too long to register (0x8007007A).");
    // Success maps to S_OK and must not pick up the failure bits that other codes get.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

}  // namespace
