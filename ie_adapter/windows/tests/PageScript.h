// What the drivers share: a page of the test's own, page script's calls by name through
// IDispatch, the automation values script passes, and the module's unload answer.
#ifndef QX_IE_WINDOWS_TESTS_PAGE_SCRIPT_H
#define QX_IE_WINDOWS_TESTS_PAGE_SCRIPT_H

#include <windows.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "TestPage.h"

namespace driver {

inline const std::wstring kVersion = L"1.0, IE, Build 135821";

inline std::wstring Take(BSTR text) {
    std::wstring result = text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A page, released when the test is done with it.
struct Page {
    TestPage* page = TestPage_Create();
    ~Page() { TestPage_Release(page); }
    operator TestPage*() const { return page; }
};

typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

inline HRESULT ModuleCanUnloadNow() {
    HMODULE module = ::GetModuleHandleW(L"QXPluginForIE.dll");
    if (module == nullptr) return E_UNEXPECTED;
    auto canUnloadNow =
        reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
    return canUnloadNow == nullptr ? E_UNEXPECTED : canUnloadNow();
}

// A method called as script calls it: its DISPID looked up by name, then invoked with the
// arguments given first to last.
inline HRESULT CallByName(IDispatch* script, const wchar_t* name, VARIANT* result,
                          std::initializer_list<VARIANT> args = {}) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = script->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed(args.begin(), args.end());
    std::reverse(reversed.begin(), reversed.end());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    VariantInit(result);
    UINT argError = 0;
    return script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result,
                          nullptr, &argError);
}

inline VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
inline VARIANT Double(double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}
// A string as script passes it: by value; the type library's BSTR* parameters take its address.
inline VARIANT String(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

}  // namespace driver

#endif
