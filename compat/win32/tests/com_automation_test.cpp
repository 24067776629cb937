// BSTR, VARIANT, SAFEARRAY, GUID text and global memory round trips.
#include <objbase.h>
#include <oleauto.h>
#include <win32/com_error.h>
#include <win32/control.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Counted : IUnknown {
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(Bstr, LengthPrefixEmbeddedZerosAndNullIsEmpty) {
    BSTR s = SysAllocStringLen(L"ab\0cd", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 5u * sizeof(OLECHAR));
    EXPECT_EQ(s[5], L'\0');
    EXPECT_EQ(std::wstring(s, 5), std::wstring(L"ab\0cd", 5));
    SysFreeString(s);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR blank = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 3u);
    SysFreeString(blank);

    BSTR r = SysAllocString(L"x");
    ASSERT_TRUE(SysReAllocString(&r, L"longer text"));
    EXPECT_STREQ(r, L"longer text");
    SysFreeString(r);
}

TEST(Bstr, FailureHookFailsExactlyTheNextAllocations) {
    CompatWin32_FailNextBstrAllocations(2);
    EXPECT_EQ(SysAllocString(L"a"), nullptr);
    BSTR keep = SysAllocString(L"old");
    EXPECT_EQ(keep, nullptr); // second failure
    keep = SysAllocString(L"old");
    ASSERT_NE(keep, nullptr);

    CompatWin32_FailNextBstrAllocations(1);
    EXPECT_FALSE(SysReAllocString(&keep, L"new"));
    EXPECT_STREQ(keep, L"old"); // a failed reallocation keeps the text

    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_BSTR;
    src.bstrVal = keep;
    CompatWin32_FailNextBstrAllocations(1);
    EXPECT_EQ(VariantCopy(&dst, &src), E_OUTOFMEMORY);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    VariantClear(&src);

    CompatWin32_FailNextBstrAllocations(5);
    CompatWin32_FailNextBstrAllocations(0);
    BSTR fine = SysAllocString(L"ok");
    EXPECT_NE(fine, nullptr);
    SysFreeString(fine);
}

TEST(Bstr, VarBstrCmpNullEqualsEmptyAndCaseMatters) {
    BSTR empty = SysAllocString(L"");
    BSTR a = SysAllocString(L"On a Call"), b = SysAllocString(L"on a call"),
         c = SysAllocString(L"On a Call!");
    EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_NE(VarBstrCmp(a, b, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(a, b, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_EQ);
    EXPECT_EQ(VarBstrCmp(a, c, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
    EXPECT_EQ(VarBstrCmp(c, a, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
    EXPECT_EQ(VarBstrCmp(nullptr, a, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
    for (BSTR s : {empty, a, b, c})
        SysFreeString(s);
}

TEST(Variant, CopyIsDeepAndClearReleases) {
    Counted obj;
    VARIANT v, copy;
    VariantInit(&v);
    VariantInit(&copy);

    v.vt = VT_UNKNOWN;
    v.punkVal = &obj;
    obj.AddRef();
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(obj.refs, 1u);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"text");
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    EXPECT_STREQ(copy.bstrVal, L"text");
    VariantClear(&v);
    VariantClear(&copy);

    const struct {
        VARTYPE vt;
        LONGLONG bits;
    } scalars[] = {{VT_I2, -1}, {VT_I4, 0x12345678}, {VT_BOOL, VARIANT_TRUE}, {VT_EMPTY, 0}};
    for (const auto& s : scalars) {
        v.vt = s.vt;
        v.llVal = s.bits;
        ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
        EXPECT_EQ(copy.vt, s.vt);
        EXPECT_EQ(copy.llVal, s.bits);
    }
    v.vt = 0x0fff;
    EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(SafeArray, BstrVectorOwnsCopies) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(psa, nullptr);
    BSTR in = SysAllocString(L"sip:a@x");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, in), S_OK);
    SysFreeString(in); // the array keeps its own copy
    in = SysAllocString(L"sip:b@x");
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, in), S_OK);
    i = 2;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, in), DISP_E_BADINDEX);
    SysFreeString(in);

    LONG lb = -1, ub = -1;
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);

    BSTR out = nullptr;
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_STREQ(out, L"sip:a@x");
    SysFreeString(out);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
    EXPECT_STREQ(out, L"sip:b@x");
    SysFreeString(out);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(copy, &data), S_OK);
    EXPECT_STREQ(static_cast<BSTR*>(data)[0], L"sip:a@x");
    EXPECT_EQ(SafeArrayDestroy(copy), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, IntVariantAndDispatchElements) {
    SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 1, 4);
    for (LONG i = 1; i <= 4; ++i) {
        LONG value = 39 + i;
        ASSERT_EQ(SafeArrayPutElement(ints, &i, &value), S_OK);
    }
    LONG i = 4, value = 0;
    ASSERT_EQ(SafeArrayGetElement(ints, &i, &value), S_OK);
    EXPECT_EQ(value, 43);
    i = 0;
    EXPECT_EQ(SafeArrayGetElement(ints, &i, &value), DISP_E_BADINDEX);

    // An int array inside a variant goes with it.
    VARIANT holder, copy;
    VariantInit(&holder);
    VariantInit(&copy);
    holder.vt = VT_ARRAY | VT_I4;
    holder.parray = ints;
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    EXPECT_NE(copy.parray, ints);
    i = 2;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &value), S_OK);
    EXPECT_EQ(value, 41);
    VariantClear(&copy);
    VariantClear(&holder);

    Counted obj;
    SAFEARRAY* objects = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(objects, &i, &obj), S_OK);
    EXPECT_EQ(obj.refs, 2u);
    IUnknown* got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects, &i, &got), S_OK);
    EXPECT_EQ(got, &obj);
    EXPECT_EQ(obj.refs, 3u);
    got->Release();
    SafeArrayDestroy(objects);
    EXPECT_EQ(obj.refs, 1u);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"Updating my status");
    ASSERT_EQ(SafeArrayPutElement(variants, &i, &v), S_OK);
    VariantClear(&v);
    v.vt = VT_I2;
    v.iVal = -1;
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(variants, &i, &v), S_OK);
    VARIANT out;
    VariantInit(&out);
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(variants, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_STREQ(out.bstrVal, L"Updating my status");
    VariantClear(&out);
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(variants, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_I2);
    EXPECT_EQ(out.iVal, -1);
    SafeArrayDestroy(variants);

    SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG ub = 0;
    SafeArrayGetUBound(empty, 1, &ub);
    EXPECT_EQ(ub, -1);
    SafeArrayDestroy(empty);
}

TEST(SafeArray, TwoDimensionsIndexRightmostFirst) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}}; // [0..1][10..12]
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    LONG lb = 0;
    SafeArrayGetLBound(psa, 2, &lb);
    EXPECT_EQ(lb, 10);
    for (LONG r = 0; r < 2; ++r)
        for (LONG c = 10; c < 13; ++c) {
            LONG idx[2] = {c, r}, value = r * 100 + c;
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
        }
    LONG idx[2] = {12, 1}, value = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &value), S_OK);
    EXPECT_EQ(value, 112);
    SafeArrayDestroy(psa);
}

TEST(Guid, TextRoundTripAndMalformedText) {
    constexpr GUID lync = __uuidof(IDispatch);
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(lync, text, 39), 39);
    EXPECT_STREQ(text, L"{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(StringFromGUID2(lync, text, 38), 0);

    GUID parsed;
    ASSERT_EQ(CLSIDFromString(L"{424be3cd-34ab-4f51-9c57-4341166dc8fa}", &parsed), S_OK);
    ASSERT_EQ(StringFromGUID2(parsed, text, 39), 39);
    EXPECT_STREQ(text, L"{424BE3CD-34AB-4F51-9C57-4341166DC8FA}");
    EXPECT_EQ(parsed, win32::com_detail::parseGuid("424BE3CD-34AB-4F51-9C57-4341166DC8FA"));

    for (const wchar_t* bad :
         {L"{424BE3CD-34AB-4F51-9C57-4341166DC8F}", L"{424BE3CD-34AB-4F51-9C57+4341166DC8FA}",
          L"{424BE3CD-34AB-4F51-9C57-4341166DC8FX}"})
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << bad;
    EXPECT_EQ(IIDFromString(L"{00020400-0000-0000-C000-000000000046}", &parsed), S_OK);
    EXPECT_TRUE(IsEqualIID(parsed, IID_IDispatch));
}

TEST(ComError, CarriesItsHresult) {
    try {
        _com_issue_error(E_OUTOFMEMORY);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    }
}

TEST(GlobalMemory, AllocLockSizeFree) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 10u);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[9], 0);
    p[9] = 7;
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(static_cast<unsigned char*>(GlobalLock(h))[9], 7);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u); // a freed handle is refused
    EXPECT_EQ(GlobalFree(h), h);  // and not freed twice

    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 4);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.hGlobal, nullptr);
}

} // namespace
