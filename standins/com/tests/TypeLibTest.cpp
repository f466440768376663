/*
 * Exercises type libraries from source text to a finished call. One small library text is parsed
 * directly, loaded as a type library, or written to a file and registered, and the Calc object
 * records what each Invoke delivers to it. A call needs both halves in place: the description from
 * the text and the binding registered by BindCalc, which is shared by the whole process. The
 * registry tests use a temporary registry file, and the last test reads resources from memory and
 * from the running executable.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "com/ComPtr.h"
#include "com/Resources.h"
#include "com/TypeLib.h"
#include "registry/Registry.h"

// The array is defined elsewhere with C linkage and has no bound here, so its length must come
// from test_resources_size. The extern is needed because a const object at namespace scope would
// otherwise be private to this unit.
extern "C" const unsigned char test_resources[];
extern "C" const std::size_t test_resources_size;

namespace {

// The three identifiers differ only in their last digit: 1 is the interface, 2 the library, 3 the
// class. The constants and registry paths below repeat them, so they must change together.
const char kSource[] = R"(
// A small library in the same dialect as the adapter's.
[ object, uuid(0A1B2C3D-0000-4000-8000-000000000001), dual, nonextensible,
  helpstring("ICalc Interface"), oleautomation ]
interface ICalc : IDispatch {
    [id(1), helpstring("adds")] HRESULT Add([in] long a, [in] VARIANT b, [in] BSTR* label,
                                            [out, retval] BSTR* text);
    [id(2)] HRESULT Count([out, retval] long* n);
    [id(3)] HRESULT Fail();
};
[ uuid(0A1B2C3D-0000-4000-8000-000000000002), version(1.0), helpstring("Calc 1.0 Type Library") ]
library CalcLib {
    importlib("stdole2.tlb");
    [ uuid(0A1B2C3D-0000-4000-8000-000000000003), helpstring("Calc Class") ]
    coclass Calc { [default] interface ICalc; };
};
)";

// The last two groups of the text form, 8000 and 000000000001, become the eight bytes 80 00 00 00
// 00 00 00 01.
constexpr IID IID_ICalc = {0x0A1B2C3D, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID LIBID_Calc = {0x0A1B2C3D, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr CLSID CLSID_Calc = {0x0A1B2C3D, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};

// The C++ side of the interface in kSource. Parameter types and order must agree with that text,
// because the signatures taken from these members are compared with the declaration: long is LONG,
// and BSTR* stays a pointer.
class ICalc : public IDispatch {
public:
    virtual HRESULT Add(LONG a, VARIANT b, BSTR* label, BSTR* text) = 0;
    virtual HRESULT Count(LONG* n) = 0;
    virtual HRESULT Fail() = 0;
};

// Only what Invoke reaches; the IDispatch part is not used by ITypeInfo::Invoke.
class Calc final : public ICalc {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Fixed counts, since the object lives on the test's stack and nothing may delete it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT Add(LONG a, VARIANT b, BSTR* label, BSTR* text) override {
        lastA = a;
        // -1 marks a b that did not arrive as a double, so a wrong conversion shows up in the
        // value.
        lastB = b.vt == VT_R8 ? b.dblVal : -1;
        // Keeps two cases apart: a null pointer is recorded as "<null>", while a pointer to a null
        // BSTR is recorded as empty text.
        lastLabel = label != nullptr ? std::u16string(BstrView(*label)) : u"<null>";
        *text = SysAllocStringUtf8(std::to_string(a) + "+" + Utf16ToUtf8(lastLabel));
        return S_OK;
    }
    HRESULT Count(LONG* n) override {
        *n = 7;
        return S_OK;
    }
    // Supplies a failing HRESULT so a test can see how Invoke reports a method's own error.
    HRESULT Fail() override { return E_UNEXPECTED; }

    LONG lastA = 0;
    double lastB = 0;
    std::u16string lastLabel;
};

// Each entry takes its signature and thunk from the member pointer. Registering again replaces the
// earlier entries, so tests may call this repeatedly and in any order.
void BindCalc() {
    RegisterInterfaceBinding(IID_ICalc, {COM_BIND_METHOD(ICalc, Add), COM_BIND_METHOD(ICalc, Count),
                                         COM_BIND_METHOD(ICalc, Fail)});
}

// Returns null when loading fails, so callers check the pointer before use. EXPECT is used because
// ASSERT needs a function returning void. The library pointer is released on return, so the type
// info has to keep whatever it needs alive by itself.
ComPtr<ITypeInfo> CalcInfo() {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadTypeLibFromSource(kSource, lib.Out()), S_OK);
    ComPtr<ITypeInfo> info;
    if (lib) {
        EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_ICalc, info.Out()), S_OK);
    }
    return info;
}

VARIANT Var(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

TEST(TypeLibParseTest, ReadsLibraryInterfaceAndCoclass) {
    TypeLibLibrary lib = ParseTypeLibrarySource(kSource);
    EXPECT_EQ(lib.name, "CalcLib");
    EXPECT_EQ(lib.libid, LIBID_Calc);
    EXPECT_EQ(lib.helpString, "Calc 1.0 Type Library");
    // version(1.0) is split at the dot into major 1 and minor 0.
    EXPECT_EQ(lib.majorVersion, 1);
    EXPECT_EQ(lib.minorVersion, 0);
    EXPECT_EQ(lib.imports, std::vector<std::string>{"stdole2.tlb"});
    ASSERT_EQ(lib.interfaces.size(), 1u);
    const TypeLibInterface& itf = lib.interfaces[0];
    EXPECT_TRUE(itf.dual && itf.nonextensible && itf.oleautomation);
    ASSERT_EQ(itf.funcs.size(), 3u);
    const TypeLibFunc& add = itf.funcs[0];
    EXPECT_EQ(add.memid, 1);
    ASSERT_EQ(add.params.size(), 4u);
    EXPECT_EQ(add.params[0].vt, VT_I4);
    EXPECT_EQ(add.params[1].vt, VT_VARIANT);
    // An [in] pointer is still marked VT_BYREF; direction and pointer kind are recorded
    // separately.
    EXPECT_EQ(add.params[2].vt, VT_BSTR | VT_BYREF);
    EXPECT_TRUE(add.params[3].out && add.params[3].retval);
    ASSERT_EQ(lib.coclasses.size(), 1u);
    EXPECT_EQ(lib.coclasses[0].clsid, CLSID_Calc);
    EXPECT_EQ(lib.coclasses[0].defaultInterface, "ICalc");
    // The text says nothing about creation, so this is the default.
    EXPECT_TRUE(lib.coclasses[0].creatable);
}

TEST(TypeLibParseTest, RefusesMalformedSourceNamingTheLine) {
    // Each source breaks one rule, and why is a fragment of the expected message. This keeps a
    // case from passing because the parser stopped on some other error.
    const struct {
        const char* source;
        const char* why;
    } cases[] = {
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000002)] library L { };\n"
         "[dual] interface I : IDispatch { };",
         "no uuid"},
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000001)] interface I : IDispatch {\n"
         "[id(1)] HRESULT A(); [id(1)] HRESULT B(); };",
         "used twice"},
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000001)] interface I : IDispatch {\n"
         "[id(1)] HRESULT A([out, retval] long* a, [in] long b); };",
         "retval must be the last"},
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000001)] interface I : IDispatch {\n"
         "[id(1)] HRESULT A([in] SAFEARRAY a); };",
         "not supported"},
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000002)] library L {\n"
         "[uuid(0A1B2C3D-0000-4000-8000-000000000003)] coclass C { interface IMissing; }; };",
         "undeclared interface"},
        {"[uuid(0A1B2C3D-0000-4000-8000-000000000001)] interface I : IDispatch {\n"
         "[id(1)] long A(); };",
         "must return HRESULT"},
        {"interface", "expected"},
    };
    for (const auto& c : cases) {
        try {
            ParseTypeLibrarySource(c.source);
            // Reached only when the parser did not throw.
            ADD_FAILURE() << "accepted: " << c.source;
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.why), std::string::npos) << what;
            EXPECT_NE(what.find("at line"), std::string::npos) << what;
        }
    }
    ComPtr<ITypeLib> lib;
    // The loader turns the parser's exception into an HRESULT and leaves the out-pointer null.
    EXPECT_EQ(LoadTypeLibFromSource("library", lib.Out()), TYPE_E_INVDATAREAD);
    EXPECT_FALSE(lib);
}

TEST(TypeInfoTest, NamesAreFoundWithoutRegardToCase) {
    ComPtr<ITypeInfo> info = CalcInfo();
    ASSERT_TRUE(info);
    // Arrays, because LPOLESTR points to writable characters and a literal cannot be passed as
    // one.
    OLECHAR add[] = u"aDD";
    OLECHAR label[] = u"LABEL";
    OLECHAR nope[] = u"Subtract";
    LPOLESTR names[] = {add, label};
    MEMBERID ids[2];
    ASSERT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    // Parameter ids are zero-based positions in the declaration: a is 0, b is 1 and label is 2.
    EXPECT_EQ(ids[1], 2);
    LPOLESTR unknown[] = {nope};
    EXPECT_EQ(info->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);
    // The slot still held 1 from the first lookup, so this shows that a failed lookup overwrites
    // it.
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    BSTR doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(1, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(doc), u"adds");
    SysFreeString(doc);
}

TEST(TypeInfoTest, InvokeConvertsReversedArgumentsAndReturnsTheRetval) {
    BindCalc();
    ComPtr<ITypeInfo> info = CalcInfo();
    ASSERT_TRUE(info);
    Calc calc;
    // Arguments travel in reverse, the last declared one first: args[0] is label, args[1] is b and
    // args[2] is a. Only three are passed although Add declares four, since the retval comes back
    // through result.
    VARIANT args[3];
    args[2] = Var(VT_R8);  // a: 2.5 rounds half to even
    args[2].dblVal = 2.5;
    args[1] = Var(VT_R8);  // b
    args[1].dblVal = -70.5;
    args[0] = Var(VT_BSTR);  // label, passed by value and taken by pointer
    args[0].bstrVal = SysAllocString(u"pt");
    DISPPARAMS params{args, nullptr, 3, 0};
    // Starts as an unrelated type to show that the result takes its type from the method and not
    // from what was there.
    VARIANT result = Var(VT_I2);
    // The pointer passes through void* and the thunk casts it back to ICalc*, so it must be
    // exactly an ICalc* when handed over. The combined flags are accepted for an ordinary method.
    ASSERT_EQ(info->Invoke(static_cast<ICalc*>(&calc), 1, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                           &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(calc.lastA, 2);
    EXPECT_EQ(calc.lastB, -70.5);
    EXPECT_EQ(calc.lastLabel, u"pt");
    ASSERT_EQ(result.vt, VT_BSTR);
    // The 2 is the rounded a and pt is the label, so the text confirms both conversions. The
    // caller owns this string and clears it.
    EXPECT_EQ(BstrView(result.bstrVal), u"2+pt");
    VariantClear(&result);

    // A null BSTR arrives as a pointer to null; numbers become text for a BSTR parameter.
    SysFreeString(args[0].bstrVal);
    args[0].bstrVal = nullptr;
    // With no result pointer the call still succeeds, though Add produces text.
    ASSERT_EQ(info->Invoke(static_cast<ICalc*>(&calc), 1, DISPATCH_METHOD, &params, nullptr,
                           nullptr, nullptr),
              S_OK);
    // Empty and not "<null>": the method received a valid pointer whose BSTR was null.
    EXPECT_EQ(calc.lastLabel, u"");
    args[0] = Var(VT_I4);
    args[0].lVal = 45;
    ASSERT_EQ(info->Invoke(static_cast<ICalc*>(&calc), 1, DISPATCH_METHOD, &params, nullptr,
                           nullptr, nullptr),
              S_OK);
    // The number 45 was turned into text before its address was passed as a BSTR*.
    EXPECT_EQ(calc.lastLabel, u"45");

    // Count has only a retval, so the caller passes no arguments at all.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(info->Invoke(static_cast<ICalc*>(&calc), 2, DISPATCH_METHOD, &none, &result,
                           nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);
}

TEST(TypeInfoTest, InvokeRefusesWrongCallsWithTheDispatchErrors) {
    BindCalc();
    ComPtr<ITypeInfo> info = CalcInfo();
    ASSERT_TRUE(info);
    Calc calc;
    void* self = static_cast<ICalc*>(&calc);
    VARIANT args[3] = {Var(VT_BSTR), Var(VT_R8), Var(VT_I4)};
    args[0].bstrVal = nullptr;
    // One argument short of the three Add expects from the caller.
    DISPPARAMS two{args, nullptr, 2, 0};
    EXPECT_EQ(info->Invoke(self, 1, DISPATCH_METHOD, &two, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);

    // 99 is no valid index here, so the checks below can tell whether Invoke wrote the position.
    UINT argError = 99;
    args[2] = Var(VT_DISPATCH);  // "a" must be a number
    args[2].pdispVal = nullptr;
    DISPPARAMS three{args, nullptr, 3, 0};
    EXPECT_EQ(info->Invoke(self, 1, DISPATCH_METHOD, &three, nullptr, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    // The reported position is an index into the reversed array, not the declaration: a is
    // declared first but sits at index 2.
    EXPECT_EQ(argError, 2u);
    args[2] = Var(VT_I4);
    // VT_NULL is not taken as an empty string, unlike a VT_BSTR holding a null pointer. Here
    // label, at index 0, is the argument refused.
    args[0] = Var(VT_NULL);
    EXPECT_EQ(info->Invoke(self, 1, DISPATCH_METHOD, &three, nullptr, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);

    // The count of named arguments is 1, which is enough for refusal even though all three values
    // are present.
    DISPID named = 0;
    DISPPARAMS withNames{args, &named, 3, 1};
    EXPECT_EQ(info->Invoke(self, 1, DISPATCH_METHOD, &withNames, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(info->Invoke(self, 42, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Member 2 exists, but it is a method and cannot be called as a property assignment.
    EXPECT_EQ(info->Invoke(self, 2, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXCEPINFO exception{};
    // A failure from the method itself is not returned directly: Invoke answers DISP_E_EXCEPTION
    // and puts the method's code in scode.
    EXPECT_EQ(info->Invoke(self, 3, DISPATCH_METHOD, &none, nullptr, &exception, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_UNEXPECTED);
}

TEST(TypeInfoTest, ABindingThatDisagreesWithTheLibraryIsRefused) {
    // Never instantiated; it only supplies a member pointer with the wrong parameter type.
    class ICalcWrong : public ICalc {
    public:
        virtual HRESULT Count2(BSTR* n) = 0;
    };
    // Count is declared with long*, VT_I4 | VT_BYREF, but this entry claims BSTR*, VT_BSTR |
    // VT_BYREF. Its call pointer is null, so the mismatch must be found before any attempt to
    // call.
    RegisterInterfaceBinding(IID_ICalc, {COM_BIND_METHOD(ICalc, Add), COM_BIND_METHOD(ICalc, Fail),
                                         MethodBinding{"Count",
                                                       comstandin_detail::Binder<decltype(&ICalcWrong::Count2),
                                                                                 &ICalcWrong::Count2>::Signature(),
                                                       nullptr}});
    ComPtr<ITypeInfo> info = CalcInfo();
    ASSERT_TRUE(info);
    Calc calc;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(info->Invoke(static_cast<ICalc*>(&calc), 2, DISPATCH_METHOD, &none, nullptr, nullptr,
                           nullptr),
              TYPE_E_TYPEMISMATCH);
    // Restores the correct binding, because the wrong one would stay in force for later tests in
    // the same process.
    BindCalc();
}

// Gives each test its own registry file and a copy of the library text on disk, both in one
// temporary directory that is removed afterwards.
class RegisteredTypeLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxtlb-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("QX_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        tlb_ = dir_ + "/calc.tlb";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test loads it.
        std::ofstream(tlb_) << kSource;
    }
    void TearDown() override {
        ::unsetenv("QX_REGISTRY_FILE");
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
    std::string tlb_;
};

TEST_F(RegisteredTypeLibTest, RegistrationWritesTheKeysAndLoadsByLibraryId) {
    ComPtr<ITypeLib> lib;
    // Before registration both the lookup and the removal must fail, which also shows that the
    // registry file starts without this library.
    EXPECT_EQ(LoadRegTypeLib(LIBID_Calc, 1, 0, 0, lib.Out()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Calc, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
    ASSERT_EQ(LoadTypeLib(tlb_, lib.Out()), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib.Get(), tlb_, dir_), S_OK);
    {
        using qxreg::Root;
        qxreg::Store reg(qxreg::Store::Mode::Read);
        const std::string v = "TypeLib\\{0A1B2C3D-0000-4000-8000-000000000002}\\1.0";
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, v, ""), "Calc 1.0 Type Library");
        // The 0 is the neutral locale, and the win32 entry below it names the file to load.
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, v + "\\0\\win32", ""), tlb_);
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, v + "\\FLAGS", ""), "0");
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, v + "\\HELPDIR", ""), dir_);
        const std::string i = "Interface\\{0A1B2C3D-0000-4000-8000-000000000001}";
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, i, ""), "ICalc");
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, i + "\\ProxyStubClsid32", ""),
                  GuidToString(CLSID_AutomationMarshaler));
        // The interface key points back to its library by identifier and version, the route from
        // an IID to its description.
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, i + "\\TypeLib", ""),
                  "{0A1B2C3D-0000-4000-8000-000000000002}");
        EXPECT_EQ(reg.QueryString(Root::ClassesRoot, i + "\\TypeLib", "Version"), "1.0");
    }
    ComPtr<ITypeLib> loaded;
    // Only locale 0 was registered, so this succeeds through the fallback to the neutral entry.
    ASSERT_EQ(LoadRegTypeLib(LIBID_Calc, 1, 0, LOCALE_SYSTEM_DEFAULT, loaded.Out()), S_OK);
    BSTR doc = nullptr;
    ASSERT_EQ(loaded->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(doc), u"Calc 1.0 Type Library");
    SysFreeString(doc);
    // The same library in version 2.0 was never registered, and 1.0 must not be offered in its
    // place.
    EXPECT_EQ(LoadRegTypeLib(LIBID_Calc, 2, 0, 0, loaded.Out()), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(UnRegisterTypeLib(LIBID_Calc, 1, 0, 0, SYS_WIN32), S_OK);
    qxreg::Store reg(qxreg::Store::Mode::Read);
    // Version 1.0 was the only one, so the library's whole key goes and not just the version below
    // it.
    EXPECT_FALSE(reg.KeyExists(qxreg::Root::ClassesRoot, "TypeLib\\{0A1B2C3D-0000-4000-8000-000000000002}"));
    EXPECT_FALSE(reg.KeyExists(qxreg::Root::ClassesRoot, "Interface\\{0A1B2C3D-0000-4000-8000-000000000001}"));
    EXPECT_EQ(LoadTypeLib(dir_ + "/missing.tlb", loaded.Out()), TYPE_E_CANTLOADLIBRARY);
}

TEST(ResourceTest, FoundInMemoryAndInTheExecutableFile) {
    std::string data;
    ASSERT_EQ(FindResourceInBlob(test_resources, test_resources_size, "TEXT", 7, &data), S_OK);
    EXPECT_EQ(data, "seven\n");
    // The error tells how far the search got: here the type TEXT exists but has no entry 8, while
    // below the type ICON is absent altogether.
    EXPECT_EQ(FindResourceInBlob(test_resources, test_resources_size, "TEXT", 8, &data),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceInBlob(test_resources, test_resources_size, "ICON", 7, &data),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
    // Eleven bytes cut the data off early, which must be reported as bad data and not as a missing
    // name.
    EXPECT_EQ(FindResourceInBlob(test_resources, 11, "TEXT", 7, &data),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));
    // A truncated entry must not be read past the end.
    EXPECT_EQ(FindResourceInBlob(test_resources, test_resources_size - 1, "TEXT", 9, &data),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));

    char self[4096];
    // readlink does not terminate the text, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The running test program carries these resources too, so it serves as its own sample file.
    ASSERT_EQ(LoadResourceFromFile(self, "TEXT", 9, &data), S_OK);
    EXPECT_EQ(data, "nine\n");
    EXPECT_EQ(LoadResourceFromFile("/nonexistent", "TEXT", 9, &data),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A file that can be read but is not an executable gets a different error from one that does
    // not exist.
    EXPECT_EQ(LoadResourceFromFile("/etc/passwd", "TEXT", 9, &data),
              HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
}

}  // namespace
