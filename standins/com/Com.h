// A small COM and OLE Automation of our own: result codes, GUIDs, the base interfaces, BSTR,
// VARIANT and the dispatch structures, with the semantics the browser adapter relies on. Only
// what the adapter, its registration and its test driver call is here. Interfaces are abstract
// C++ classes whose virtual operations keep the platform's order; all of them are called on the
// thread that owns the object (apartment model) unless a comment says otherwise.
#ifndef QX_STANDINS_COM_H
#define QX_STANDINS_COM_H

// The calling convention of COM methods; the one Linux has.
#define STDMETHODCALLTYPE

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- scalar types ----------------------------------------------------------------------------
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int32_t LONG;  // 32 bits as in automation, never the 64-bit C++ long
typedef int16_t SHORT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef float FLOAT;
typedef double DOUBLE;
typedef DWORD LCID;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef uint16_t VARTYPE;
typedef int8_t CHAR;
typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int16_t VARIANT_BOOL;
typedef char16_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;  // points at the text; the 32-bit byte length sits just before it

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- result codes ----------------------------------------------------------------------------
constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
    return code == 0 ? 0 : MakeHResult((code & 0xFFFFu) | 0x80070000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);
constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeHResult(0x8002801Cu);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801Du);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802Bu);
constexpr HRESULT TYPE_E_INVALIDSTATE = MakeHResult(0x80028029u);
constexpr HRESULT TYPE_E_TYPEMISMATCH = MakeHResult(0x80028CA0u);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeHResult(0x80029C4Au);

constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_BAD_FORMAT = 11;
constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;

// The result code as a sentence for people ("... (0x80004003).").
std::string DescribeHResult(HRESULT hr);

// ---- locales ---------------------------------------------------------------------------------
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
// Per thread; a new thread starts with LOCALE_USER_DEFAULT.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);

// ---- GUIDs -----------------------------------------------------------------------------------
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GuidToString(REFGUID guid);
// Accepts the form above with or without braces, any case. False leaves *out unchanged.
bool GuidFromString(std::string_view text, GUID* out);

// The stand-in's own identities of the platform interfaces.
constexpr IID IID_IUnknown = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr IID IID_IDispatch = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr IID IID_IClassFactory = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
constexpr IID IID_IObjectWithSite = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
constexpr IID IID_IConnectionPointContainer = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
constexpr IID IID_IConnectionPoint = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};
constexpr IID IID_ITypeInfo = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}};
constexpr IID IID_ITypeLib = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}};
constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// What a registered automation interface names as its proxy/stub class.
constexpr CLSID CLSID_AutomationMarshaler = {0x6f1e0000, 0x51d3, 0x4c1a, {0x9b, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}};

// ---- BSTR ------------------------------------------------------------------------------------
// Length-prefixed UTF-16: a 32-bit byte count, the units, then a zero unit. Null is a valid BSTR
// and reads as the empty string. The allocators answer null when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // text may be null: zero-filled
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// ---- VARIANT ---------------------------------------------------------------------------------
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_BYREF = 0x4000,
};

class IUnknown;
class IDispatch;

// Currency: a 64-bit integer counting ten-thousandths.
struct CY {
    LONGLONG int64;
};

// A 96-bit unsigned integer (Hi32 above Lo64) divided by ten to the power scale (0 to 28);
// sign 0x80 makes it negative.
struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};
constexpr BYTE DECIMAL_NEG = 0x80;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        CY cyVal;
        DECIMAL decVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        CHAR* pcVal;
        BYTE* pbVal;
        SHORT* piVal;
        USHORT* puiVal;
        LONG* plVal;
        ULONG* pulVal;
        INT* pintVal;
        UINT* puintVal;
        LONGLONG* pllVal;
        ULONGLONG* pullVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        CY* pcyVal;
        DECIMAL* pdecVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;

void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, interface reference) and leaves it VT_EMPTY. By-reference
// variants own nothing.
HRESULT VariantClear(VARIANT* v);
// dest is cleared first; BSTRs are duplicated and interfaces AddRef'ed.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts to VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL or VT_BSTR, from any of those, from the other
// integer kinds (VT_I1 to VT_UI8, VT_INT, VT_UINT), VT_CY and VT_DECIMAL, and from each of them
// by reference (VT_BYREF with a non-null pointer). Numbers convert among themselves
// (integers rounding half to even, DISP_E_OVERFLOW out of range); VT_BOOL is -1 or 0; a BSTR
// converts to a number only when the whole text is a decimal number (DISP_E_TYPEMISMATCH
// otherwise); VT_EMPTY converts to 0 or the empty string. dest may equal src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD flags, VARTYPE vt);
// The stand-in converts as the invariant locale does, whatever `locale` says.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID locale, WORD flags,
                            VARTYPE vt);

constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
// Compares by UTF-16 units; a null BSTR equals the empty string. Only flags 0 is supported.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID locale, ULONG flags);

// ---- dispatch --------------------------------------------------------------------------------
constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

// Arguments are stored last first: rgvarg[0] is the last argument. Named arguments come first
// in rgvarg, their DISPIDs in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    HRESULT scode;
};

class ITypeInfo;

// ---- interfaces ------------------------------------------------------------------------------
class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // objects go by Release, never by delete through an interface
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

class IObjectWithSite : public IUnknown {
public:
    virtual HRESULT SetSite(IUnknown* site) = 0;
    virtual HRESULT GetSite(REFIID riid, void** site) = 0;

protected:
    ~IObjectWithSite() = default;
};

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // The point queries sink for its interface and keeps that reference until Unadvise.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// ---- text helpers (ours) ---------------------------------------------------------------------
std::u16string Utf8ToUtf16(std::string_view text);  // ill-formed bytes become U+FFFD
std::string Utf16ToUtf8(std::u16string_view text);   // lone surrogates become U+FFFD
// A new BSTR of UTF-8 text; null when memory runs out.
BSTR SysAllocStringUtf8(std::string_view text);
// The BSTR's units (a null BSTR is empty).
inline std::u16string_view BstrView(BSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

#endif
