// Type libraries: descriptions of automation interfaces and classes, read from interface
// definition text (the library source a module carries as its TYPELIB resource), registered in
// the registry, and used to serve IDispatch: name lookup without regard to case, and Invoke that
// checks the argument count and kinds, converts arguments to the declared types and calls the
// implementing method.
//
// The call itself goes through a binding the implementing module registers for the interface:
// one thunk per method, made from the C++ member function by COM_BIND_METHOD, whose argument
// kinds are checked against the library's declaration on first use.
#ifndef QX_STANDINS_COM_TYPELIB_H
#define QX_STANDINS_COM_TYPELIB_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/Com.h"

// ---- the description -------------------------------------------------------------------------
struct TypeLibParam {
    std::string name;
    VARTYPE vt = VT_EMPTY;  // VT_BYREF marks a pointer: BSTR* is VT_BSTR | VT_BYREF
    bool in = false;
    bool out = false;
    bool retval = false;
};

struct TypeLibFunc {
    std::string name;
    MEMBERID memid = DISPID_UNKNOWN;
    std::vector<TypeLibParam> params;
    std::string helpString;
};

struct TypeLibInterface {
    std::string name;
    IID iid{};
    std::string base;  // "IDispatch" or "IUnknown"
    bool dual = false;
    bool nonextensible = false;
    bool oleautomation = false;
    std::string helpString;
    std::vector<TypeLibFunc> funcs;
};

struct TypeLibCoclass {
    std::string name;
    CLSID clsid{};
    std::string helpString;
    bool creatable = true;
    std::string defaultInterface;
    std::vector<std::string> interfaces;
};

struct TypeLibLibrary {
    std::string name;
    GUID libid{};
    std::string helpString;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    LCID lcid = 0;
    std::vector<std::string> imports;  // importlib files, kept for the record
    std::vector<TypeLibInterface> interfaces;
    std::vector<TypeLibCoclass> coclasses;
};

// Parses interface definition text. Throws std::runtime_error with a sentence naming the line.
TypeLibLibrary ParseTypeLibrarySource(std::string_view source);

// ---- the interfaces --------------------------------------------------------------------------
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;
constexpr HRESULT TYPE_E_INVDATAREAD = MakeHResult(0x80028018u);

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

class ITypeInfo : public IUnknown {
public:
    // names[0] is a member, further names its parameters (ids: their positions).
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    // instance is the interface pointer of the described interface.
    virtual HRESULT Invoke(void* instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argError) = 0;
    // MEMBERID_NIL documents the type itself. Any out-pointer may be null.
    virtual HRESULT GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, DWORD* helpContext,
                                     BSTR* helpFile) = 0;

protected:
    ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
public:
    virtual UINT GetTypeInfoCount() = 0;
    // An interface by IID or a coclass by CLSID.
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;
    // index -1 documents the library itself.
    virtual HRESULT GetDocumentation(int index, BSTR* name, BSTR* doc, DWORD* helpContext,
                                     BSTR* helpFile) = 0;

protected:
    ~ITypeLib() = default;
};

// From a file: a module carrying resource TYPELIB 1, or a library source file.
// TYPE_E_CANTLOADLIBRARY when the file cannot be read or holds no library, TYPE_E_INVDATAREAD
// when its text is malformed.
HRESULT LoadTypeLib(const std::string& path, ITypeLib** lib);
// From library source text already in memory.
HRESULT LoadTypeLibFromSource(std::string_view source, ITypeLib** lib);
// Through the registry: HKCR\TypeLib\{libid}\major.minor\<lcid>\win32 names the file (the
// neutral locale 0 is the fallback). TYPE_E_LIBNOTREGISTERED when no such registration exists.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);
// Writes the library's registration (its version key with FLAGS, HELPDIR and the file, and an
// Interface key per dispatch interface with ProxyStubClsid, ProxyStubClsid32 and TypeLib).
// TYPE_E_REGISTRYACCESS when the registry cannot be written.
HRESULT RegisterTypeLib(ITypeLib* lib, const std::string& fullPath, const std::string& helpDir);
// Removes what RegisterTypeLib wrote for that version, locale and system kind;
// TYPE_E_REGISTRYACCESS when the library is not registered or the registry cannot be written.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

// ---- bindings --------------------------------------------------------------------------------
struct MethodBinding {
    const char* name;
    std::vector<VARTYPE> signature;  // the parameter kinds in declaration order
    // args[i] holds parameter i of the declared kind (by-reference kinds through their pointer).
    HRESULT (*call)(void* instance, VARIANT* args);
};

// Registers (or replaces) the methods that implement interface iid in this module.
void RegisterInterfaceBinding(REFIID iid, std::vector<MethodBinding> methods);

namespace comstandin_detail {

template <class T>
struct ArgKind;
template <>
struct ArgKind<LONG> {
    static constexpr VARTYPE vt = VT_I4;
    static LONG Get(VARIANT& v) { return v.lVal; }
};
template <>
struct ArgKind<LONG*> {
    static constexpr VARTYPE vt = VT_I4 | VT_BYREF;
    static LONG* Get(VARIANT& v) { return v.plVal; }
};
template <>
struct ArgKind<DOUBLE> {
    static constexpr VARTYPE vt = VT_R8;
    static DOUBLE Get(VARIANT& v) { return v.dblVal; }
};
template <>
struct ArgKind<VARIANT_BOOL> {
    static constexpr VARTYPE vt = VT_BOOL;
    static VARIANT_BOOL Get(VARIANT& v) { return v.boolVal; }
};
template <>
struct ArgKind<BSTR> {
    static constexpr VARTYPE vt = VT_BSTR;
    static BSTR Get(VARIANT& v) { return v.bstrVal; }
};
template <>
struct ArgKind<BSTR*> {
    static constexpr VARTYPE vt = VT_BSTR | VT_BYREF;
    static BSTR* Get(VARIANT& v) { return v.pbstrVal; }
};
template <>
struct ArgKind<VARIANT> {
    static constexpr VARTYPE vt = VT_VARIANT;
    static VARIANT Get(VARIANT& v) { return v; }
};
template <>
struct ArgKind<IDispatch*> {
    static constexpr VARTYPE vt = VT_DISPATCH;
    static IDispatch* Get(VARIANT& v) { return v.pdispVal; }
};

template <class M, M Method>
struct Binder;
template <class I, class... A, HRESULT (I::*Method)(A...)>
struct Binder<HRESULT (I::*)(A...), Method> {
    static HRESULT Call(void* instance, VARIANT* args) {
        return Unpack(static_cast<I*>(instance), args, std::index_sequence_for<A...>{});
    }
    template <size_t... N>
    static HRESULT Unpack(I* self, [[maybe_unused]] VARIANT* args, std::index_sequence<N...>) {
        return (self->*Method)(ArgKind<A>::Get(args[N])...);
    }
    static std::vector<VARTYPE> Signature() { return {ArgKind<A>::vt...}; }
};

}  // namespace comstandin_detail

#define COM_BIND_METHOD(Interface, Name)                                                     \
    MethodBinding {                                                                          \
        #Name,                                                                               \
            comstandin_detail::Binder<decltype(&Interface::Name), &Interface::Name>::Signature(), \
            &comstandin_detail::Binder<decltype(&Interface::Name), &Interface::Name>::Call   \
    }

#endif
