// Type information and invocation: the ITypeLib and ITypeInfo objects over a parsed library,
// name lookup, and Invoke's argument checks and conversions through the registered bindings.
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "com/ComPtr.h"
#include "com/Resources.h"
#include "com/TypeLib.h"
#include "com/TypeLibDetail.h"

using comstandin_detail::Lower;

// Declared ahead because the two classes refer to each other: a TypeInfoObject holds a ComPtr to
// its library, and the library creates TypeInfoObjects.
class TypeLibObject;

namespace {

// ---- bindings --------------------------------------------------------------------------------

struct BindingTable {
    // Guards byIid, which registration writes and the first Invoke on a type info reads.
    std::mutex mutex;
    // Keyed by the GUID's text, so the map needs no ordering for GUID itself.
    std::map<std::string, std::vector<MethodBinding>> byIid;
};

BindingTable& Bindings() {
    // Built on first use, so a binding registered from a static initializer in another source file
    // still finds a constructed table.
    static BindingTable table;
    return table;
}

// Copies the methods out while the lock is held, so the caller can go on using them after a later
// registration replaces the entry.
bool FindBindings(REFIID iid, std::vector<MethodBinding>* out) {
    BindingTable& table = Bindings();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.byIid.find(GuidToString(iid));
    if (it == table.byIid.end()) return false;
    *out = it->second;
    return true;
}

// ---- objects ---------------------------------------------------------------------------------

template <class Base>
class RefCounted : public Base {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // Virtual so that "delete this" in Release runs the derived destructor, which in
    // TypeInfoObject lets go of the library.
    virtual ~RefCounted() = default;

private:
    // Starts at one: the creator owns the first reference, so a new object is handed out without
    // an AddRef.
    std::atomic<ULONG> refs_{1};
};

// Gives the caller a new string, or does nothing when the caller passed null because it does not
// want this one.
HRESULT PutBstr(BSTR* out, const std::string& text) {
    if (out == nullptr) return S_OK;
    *out = SysAllocStringUtf8(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

class TypeInfoObject final : public RefCounted<ITypeInfo> {
public:
    // Exactly one of itf and coclass is set; the library keeps both alive.
    TypeInfoObject(ComPtr<TypeLibObject> lib, const TypeLibInterface* itf,
                   const TypeLibCoclass* coclass);

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
        *object = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT Invoke(void* instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override;
    HRESULT GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, DWORD* helpContext,
                             BSTR* helpFile) override;

private:
    HRESULT Bind();

    // Keeps the library alive, since itf_ and coclass_ point into its description.
    ComPtr<TypeLibObject> lib_;
    const TypeLibInterface* itf_;
    const TypeLibCoclass* coclass_;
    // Set only when Bind has matched each method, so a failed attempt is repeated on the next
    // Invoke.
    bool bound_ = false;
    // The entries point into bindings_, so bindings_ must not change while they are in use.
    std::vector<const MethodBinding*> calls_;  // by position of the library's funcs
    std::vector<MethodBinding> bindings_;
};

}  // namespace

// Outside the anonymous namespace only so that ComPtr's template sees a complete type.
class TypeLibObject final : public RefCounted<ITypeLib> {
public:
    explicit TypeLibObject(TypeLibLibrary lib) : lib_(std::move(lib)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_ITypeLib) return E_NOINTERFACE;
        *object = static_cast<ITypeLib*>(this);
        AddRef();
        return S_OK;
    }

    UINT GetTypeInfoCount() override {
        return static_cast<UINT>(lib_.interfaces.size() + lib_.coclasses.size());
    }

    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        // The addresses of list elements can be handed out because the description does not change
        // after construction. Interfaces are searched before coclasses, so an interface wins if
        // both carry the same GUID.
        for (const TypeLibInterface& i : lib_.interfaces) {
            if (i.iid == guid) {
                *info = new (std::nothrow) TypeInfoObject(ComPtr<TypeLibObject>(this), &i, nullptr);
                return *info == nullptr ? E_OUTOFMEMORY : S_OK;
            }
        }
        for (const TypeLibCoclass& c : lib_.coclasses) {
            if (c.clsid == guid) {
                *info = new (std::nothrow) TypeInfoObject(ComPtr<TypeLibObject>(this), nullptr, &c);
                return *info == nullptr ? E_OUTOFMEMORY : S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    // The caller owns the structure until it passes it to ReleaseTLibAttr, whose delete matches
    // the new here. The system kind is reported as SYS_WIN32 for any library.
    HRESULT GetLibAttr(TLIBATTR** attr) override {
        if (attr == nullptr) return E_POINTER;
        *attr = new (std::nothrow)
            TLIBATTR{lib_.libid, lib_.lcid, SYS_WIN32, lib_.majorVersion, lib_.minorVersion, 0};
        return *attr == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

    // Indexes run through the interfaces first and then the coclasses. With two interfaces and one
    // coclass, index 2 is coclasses[0], because 2 - 2 = 0, and index 3 is not found.
    HRESULT GetDocumentation(int index, BSTR* name, BSTR* doc, DWORD* helpContext,
                             BSTR* helpFile) override {
        std::string n, d;
        if (index == -1) {
            n = lib_.name;
            d = lib_.helpString;
        } else if (index >= 0 && static_cast<size_t>(index) < lib_.interfaces.size()) {
            n = lib_.interfaces[index].name;
            d = lib_.interfaces[index].helpString;
        } else if (index >= 0 &&
                   static_cast<size_t>(index) < lib_.interfaces.size() + lib_.coclasses.size()) {
            const TypeLibCoclass& c = lib_.coclasses[index - lib_.interfaces.size()];
            n = c.name;
            d = c.helpString;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // The description holds no help file or context, so these results are cleared rather than
        // left as the caller had them.
        if (helpContext != nullptr) *helpContext = 0;
        if (helpFile != nullptr) *helpFile = nullptr;
        HRESULT hr = PutBstr(name, n);
        return SUCCEEDED(hr) ? PutBstr(doc, d) : hr;
    }

    const TypeLibLibrary& Description() const { return lib_; }

private:
    TypeLibLibrary lib_;
};

namespace {

TypeInfoObject::TypeInfoObject(ComPtr<TypeLibObject> lib, const TypeLibInterface* itf,
                               const TypeLibCoclass* coclass)
    : lib_(std::move(lib)), itf_(itf), coclass_(coclass) {}

bool SameName(std::u16string_view a, const std::string& b) {
    return Lower(Utf16ToUtf8(a)) == Lower(b);
}

// Resolves the member first and then its parameters by position. For a method Add with id 5 and
// parameters a and b, the names "ADD", "b", "x" give 5, 1 and DISPID_UNKNOWN, and the call returns
// DISP_E_UNKNOWNNAME while the ids it did find stay filled in.
HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 0) return S_OK;
    // A coclass has no members of its own here, so no name can be resolved on it.
    if (itf_ == nullptr || names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    std::u16string_view first(names[0]);
    for (const TypeLibFunc& f : itf_->funcs) {
        if (!SameName(first, f.name)) continue;
        ids[0] = f.memid;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < count; ++i) {
            for (size_t p = 0; names[i] != nullptr && p < f.params.size(); ++p) {
                if (SameName(names[i], f.params[p].name)) ids[i] = static_cast<MEMBERID>(p);
            }
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    return DISP_E_UNKNOWNNAME;
}

// Matches the library's methods with the thunks registered for the interface, once per object. It
// needs itf_ to be set, which Invoke checks first. Each declared method must have a thunk, even
// one that is not being called; a thunk without a declaration is ignored.
HRESULT TypeInfoObject::Bind() {
    if (bound_) return S_OK;
    if (!FindBindings(itf_->iid, &bindings_)) return E_NOTIMPL;
    // Clears what an earlier failed attempt left, because those pointers referred to the previous
    // contents of bindings_.
    calls_.assign(itf_->funcs.size(), nullptr);
    for (size_t i = 0; i < itf_->funcs.size(); ++i) {
        const TypeLibFunc& f = itf_->funcs[i];
        for (const MethodBinding& b : bindings_) {
            // Unlike the lookup in GetIDsOfNames, this comparison is case-sensitive: the bound C++
            // name must be spelled as in the library source.
            if (f.name != b.name) continue;
            std::vector<VARTYPE> declared;
            for (const TypeLibParam& p : f.params) declared.push_back(p.vt);
            // The thunk reads a fixed VARIANT member for each parameter without looking at vt, so
            // differing kinds would make it read the wrong one. A method declared with (long,
            // BSTR*) must have the signature VT_I4, VT_BSTR | VT_BYREF.
            if (declared != b.signature) return TYPE_E_TYPEMISMATCH;
            calls_[i] = &b;
        }
        if (calls_[i] == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    }
    bound_ = true;
    return S_OK;
}

// Owns what argument conversion allocated for one call.
struct CallFrame {
    // Not cleared after the call: the entries are plain numbers or borrow from the caller, from
    // owned or from the slots.
    std::vector<VARIANT> args;
    std::vector<VARIANT> owned;  // converted values, cleared after the call
    // The slots give by-reference parameters something to point at. The vectors are sized once and
    // must not grow, or the pointers stored in args would dangle.
    std::vector<BSTR> bstrSlots;
    std::vector<LONG> longSlots;
    explicit CallFrame(size_t n) : args(n), owned(n), bstrSlots(n, nullptr), longSlots(n, 0) {
        for (size_t i = 0; i < n; ++i) {
            VariantInit(&args[i]);
            VariantInit(&owned[i]);
        }
    }
    ~CallFrame() {
        for (VARIANT& v : owned) VariantClear(&v);
    }
};

// Converts the caller's argument into parameter slot i of the declared kind.
HRESULT Coerce(const VARIANT& given, const TypeLibParam& p, size_t i, CallFrame& frame) {
    const VARIANT* src = &given;
    // An argument may be a reference to another VARIANT. It is unwrapped one level so that the
    // cases below see the value itself.
    if (src->vt == (VT_BYREF | VT_VARIANT)) {
        if (src->pvarVal == nullptr) return DISP_E_TYPEMISMATCH;
        src = src->pvarVal;
    }
    VARIANT& arg = frame.args[i];
    switch (p.vt) {
        case VT_VARIANT:
            arg = *src;  // by value, still owned by the caller
            return S_OK;
        case VT_BSTR | VT_BYREF:
            arg.vt = p.vt;
            // The caller supplied its own string pointer, so the method works directly on the
            // caller's variable.
            if (src->vt == (VT_BSTR | VT_BYREF)) {
                arg.pbstrVal = src->pbstrVal;
                return S_OK;
            }
            if (src->vt == VT_BSTR) {
                frame.bstrSlots[i] = src->bstrVal;
            } else {
                // The converted string goes to owned, whose destructor frees it, because args only
                // borrows.
                HRESULT hr = VariantChangeType(&frame.owned[i], src, 0, VT_BSTR);
                if (FAILED(hr)) return hr;
                frame.bstrSlots[i] = frame.owned[i].bstrVal;
            }
            arg.pbstrVal = &frame.bstrSlots[i];
            return S_OK;
        case VT_BSTR:
            if (src->vt != VT_BSTR) {
                HRESULT hr = VariantChangeType(&frame.owned[i], src, 0, VT_BSTR);
                if (FAILED(hr)) return hr;
                src = &frame.owned[i];
            }
            arg.vt = VT_BSTR;
            arg.bstrVal = src->bstrVal;
            return S_OK;
        case VT_I4:
        case VT_I2:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
            // These kinds hold no allocation, so the result can be written straight into args
            // without an entry in owned.
            return VariantChangeType(&arg, src, 0, p.vt);
        case VT_DISPATCH:
            if (src->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
            arg = *src;
            return S_OK;
        default:
            // Reached by kinds such as long* outside the retval position; Invoke reports it to its
            // caller as a type mismatch.
            return DISP_E_BADVARTYPE;
    }
}

HRESULT TypeInfoObject::Invoke(void* instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (itf_ == nullptr) return TYPE_E_INVALIDSTATE;
    if (instance == nullptr || params == nullptr) return E_INVALIDARG;
    size_t index = 0;
    while (index < itf_->funcs.size() && itf_->funcs[index].memid != member) ++index;
    if (index == itf_->funcs.size()) return DISP_E_MEMBERNOTFOUND;
    const TypeLibFunc& f = itf_->funcs[index];
    // Only method calls are served, so a known id asked for as a property alone counts as not
    // found.
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
    // A trailing retval is not among the caller's arguments. For (long a, long b, [out, retval]
    // long* sum) there are three parameters, inCount is 2 and cArgs must be exactly 2.
    size_t inCount = f.params.size() - (!f.params.empty() && f.params.back().retval ? 1 : 0);
    if (params->cArgs != inCount) return DISP_E_BADPARAMCOUNT;
    if (inCount > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    // Must come before the conversion and the call: it fills calls_ and proves that the thunk
    // expects the kinds prepared below.
    HRESULT hr = Bind();
    if (FAILED(hr)) return hr;

    CallFrame frame(f.params.size());
    for (size_t i = 0; i < inCount; ++i) {
        // With three arguments, parameter 0 is taken from rgvarg[2] and parameter 2 from
        // rgvarg[0]. The same rgvarg index is what argError reports.
        UINT position = static_cast<UINT>(inCount - 1 - i);  // arguments arrive last first
        hr = Coerce(params->rgvarg[position], f.params[i], i, frame);
        if (FAILED(hr)) {
            if (argError != nullptr) *argError = position;
            return hr == DISP_E_BADVARTYPE ? DISP_E_TYPEMISMATCH : hr;
        }
    }
    // The method writes its result into a slot of the frame, and the slot is moved into the
    // caller's VARIANT only after success.
    const bool hasRetval = inCount < f.params.size();
    if (hasRetval) {
        VARIANT& out = frame.args[inCount];
        out.vt = f.params[inCount].vt;
        if (out.vt == (VT_BSTR | VT_BYREF)) {
            out.pbstrVal = &frame.bstrSlots[inCount];
        } else if (out.vt == (VT_I4 | VT_BYREF)) {
            out.plVal = &frame.longSlots[inCount];
        } else {
            return DISP_E_BADVARTYPE;
        }
    }

    hr = calls_[index]->call(instance, frame.args.data());
    if (FAILED(hr)) {
        // The method may have set the string before it failed. For a long result the slot is still
        // null, which SysFreeString accepts.
        if (hasRetval) SysFreeString(frame.bstrSlots[inCount]);
        if (exception != nullptr) {
            *exception = EXCEPINFO{};
            // The method's own HRESULT travels in scode, while the return value just says that the
            // call itself failed.
            exception->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    // Initialized without being cleared, so the caller must not pass a VARIANT that still owns
    // something.
    if (result != nullptr) VariantInit(result);
    if (hasRetval) {
        if (f.params[inCount].vt == (VT_BSTR | VT_BYREF)) {
            if (result != nullptr) {
                result->vt = VT_BSTR;
                // Ownership of the string passes to the caller here; the frame does not free its
                // slots, so the branch without a result has to.
                result->bstrVal = frame.bstrSlots[inCount];
            } else {
                SysFreeString(frame.bstrSlots[inCount]);
            }
        } else if (result != nullptr) {
            result->vt = VT_I4;
            result->lVal = frame.longSlots[inCount];
        }
    }
    return S_OK;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc,
                                         DWORD* helpContext, BSTR* helpFile) {
    std::string n, d;
    if (member == MEMBERID_NIL) {
        n = itf_ != nullptr ? itf_->name : coclass_->name;
        d = itf_ != nullptr ? itf_->helpString : coclass_->helpString;
    } else {
        const TypeLibFunc* found = nullptr;
        // For a coclass the loop does not run, so any member id ends in TYPE_E_ELEMENTNOTFOUND.
        for (size_t i = 0; itf_ != nullptr && i < itf_->funcs.size(); ++i) {
            if (itf_->funcs[i].memid == member) found = &itf_->funcs[i];
        }
        if (found == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        n = found->name;
        d = found->helpString;
    }
    if (helpContext != nullptr) *helpContext = 0;
    if (helpFile != nullptr) *helpFile = nullptr;
    HRESULT hr = PutBstr(name, n);
    return SUCCEEDED(hr) ? PutBstr(doc, d) : hr;
}

}  // namespace

const TypeLibLibrary* comstandin_detail::DescriptionOf(ITypeLib* lib) {
    // The cast gives null for another implementation of ITypeLib and for a null pointer.
    TypeLibObject* object = dynamic_cast<TypeLibObject*>(lib);
    return object == nullptr ? nullptr : &object->Description();
}

void RegisterInterfaceBinding(REFIID iid, std::vector<MethodBinding> methods) {
    BindingTable& table = Bindings();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A type info that is already bound keeps its own copy of the earlier methods; the new ones
    // reach objects that bind afterwards.
    table.byIid[GuidToString(iid)] = std::move(methods);
}

HRESULT LoadTypeLibFromSource(std::string_view source, ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    try {
        *lib = new TypeLibObject(ParseTypeLibrarySource(source));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return TYPE_E_INVDATAREAD;
    }
}

HRESULT LoadTypeLib(const std::string& path, ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    std::string source;
    // An ELF file must carry the text as a resource; any other readable file is taken whole as
    // library source, and text that does not parse gives TYPE_E_INVDATAREAD from the call below.
    if (IsElfFile(path)) {
        if (FAILED(LoadResourceFromFile(path, "TYPELIB", 1, &source))) return TYPE_E_CANTLOADLIBRARY;
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) return TYPE_E_CANTLOADLIBRARY;
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return LoadTypeLibFromSource(source, lib);
}
