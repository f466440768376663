/*
 * Turns type library source text into a description, serves it through ITypeLib and ITypeInfo
 * objects, and adds or removes its registry entries. Text goes through Lexer and Parser into a
 * TypeLibLibrary, which a TypeLibObject then owns unchanged; each TypeInfoObject points into that
 * description and holds a reference to its library. Late-bound calls go through Invoke, which
 * converts the arguments and runs a native function from a process-wide, mutex-guarded binding
 * table. Bindings for an interface must therefore be registered before its first successful
 * Invoke. Parse errors travel as exceptions internally and become HRESULTs at the loading
 * functions.
 */
#include "com/TypeLib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "com/ComPtr.h"
#include "com/Resources.h"
#include "registry/Registry.h"

class TypeLibObject;

namespace {

// ---- parsing ---------------------------------------------------------------------------------

struct Token {
    enum Kind { Word, String, Punct, End } kind;
    std::string text;
    // Carried along so that Parser can name a source line in its errors after the text itself is
    // gone.
    int line;
};

// Splits the source into tokens in a single pass, dropping white space and both comment styles.
// Tokens hold copies of their text, so they stay valid after the source buffer is released.
class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    std::vector<Token> Run() {
        std::vector<Token> tokens;
        for (;;) {
            SkipSpace();
            if (pos_ >= src_.size()) {
                // The list ends with an End token even for empty input. Parser depends on it: its
                // loops look at the current token without checking the index.
                tokens.push_back({Token::End, "", line_});
                return tokens;
            }
            char c = src_[pos_];
            if (c == '"') {
                tokens.push_back({Token::String, ReadString(), line_});
            } else if (IsWordChar(c)) {
                size_t start = pos_;
                while (pos_ < src_.size() && IsWordChar(src_[pos_])) ++pos_;
                // Words are not classified here: keywords, numbers and unquoted GUIDs all come out
                // as Word, and Parser decides by position what each one means.
                tokens.push_back({Token::Word, std::string(src_.substr(start, pos_ - start)), line_});
            } else if (std::string_view("[](){};,:*=").find(c) != std::string_view::npos) {
                tokens.push_back({Token::Punct, std::string(1, c), line_});
                ++pos_;
            } else {
                Fail(std::string("an unexpected character '") + c + "' appears");
            }
        }
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw std::runtime_error("The type library source is malformed at line " +
                                 std::to_string(line_) + ": " + why + ".");
    }

private:
    // Dots and hyphens count as word characters so that 1.0, -4 and an unquoted GUID each arrive
    // as one token rather than as several pieces.
    static bool IsWordChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    }

    void SkipSpace() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (src_.compare(pos_, 2, "//") == 0) {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else if (src_.compare(pos_, 2, "/*") == 0) {
                size_t end = src_.find("*/", pos_ + 2);
                // line_ has not moved yet at this point, so the error names the line where the
                // comment opens, not the end of the file.
                if (end == std::string_view::npos) Fail("a comment is not closed");
                // The jump to the closing mark skips the newline branch above, so newlines inside
                // the comment are counted here to keep later line numbers right.
                for (size_t i = pos_; i < end; ++i) line_ += src_[i] == '\n';
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Expects pos_ on the opening quote and leaves it just past the closing one. The quotes are
    // not part of the result.
    std::string ReadString() {
        std::string out;
        ++pos_;
        while (pos_ < src_.size() && src_[pos_] != '"') {
            if (src_[pos_] == '\n') Fail("a string is not closed");
            if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) ++pos_;
            out += src_[pos_++];
        }
        if (pos_ >= src_.size()) Fail("a string is not closed");
        ++pos_;
        return out;
    }

    std::string_view src_;
    size_t pos_ = 0;
    int line_ = 1;
};

struct Attribute {
    std::string name;
    // The raw tokens between the parentheses, with the commas left out.
    std::vector<Token> args;
};

// Folds only the ASCII letters and ignores the locale, so bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Recursive descent over the token list, with one method for each construct. Each construct's
// attributes are read first and handed to its method, because they precede the keyword that says
// what is being declared. The first error throws, so a caller gets a complete library or none.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    TypeLibLibrary Run() {
        TypeLibLibrary lib;
        std::vector<TypeLibInterface> interfaces;
        bool sawLibrary = false;
        while (Peek().kind != Token::End) {
            // Imports are checked for form and then ignored: no other file is opened, and the
            // built-in types come from the table in Type.
            if (IsWord("import")) {
                Next();
                Expect(Token::String, "a file name after import");
                ExpectPunct(";");
                continue;
            }
            std::vector<Attribute> attrs = Attributes();
            if (IsWord("interface")) {
                interfaces.push_back(Interface(attrs));
            } else if (IsWord("library")) {
                if (sawLibrary) Fail("a second library is declared");
                sawLibrary = true;
                Library(attrs, lib, interfaces);
            } else {
                Fail("an interface or library declaration is expected");
            }
        }
        if (!sawLibrary) Fail("no library is declared");
        // Interfaces declared before, inside or after the library block share one list in source
        // order. That order is visible to callers as the index in TypeLibObject::GetDocumentation.
        lib.interfaces = std::move(interfaces);
        // Checked only after the whole source is read, so a coclass may name an interface that is
        // declared further down.
        for (const TypeLibCoclass& c : lib.coclasses) {
            for (const std::string& name : c.interfaces) {
                if (FindInterface(lib.interfaces, name) == nullptr) {
                    Fail("the coclass " + c.name + " names the undeclared interface " + name);
                }
            }
        }
        return lib;
    }

private:
    static const TypeLibInterface* FindInterface(const std::vector<TypeLibInterface>& list,
                                                 const std::string& name) {
        for (const auto& i : list) {
            if (i.name == name) return &i;
        }
        return nullptr;
    }

    const Token& Peek() const { return t_[pos_]; }
    // Never steps past the End token, so repeated calls at the end of input keep returning it. The
    // reference stays valid because t_ is not changed after construction.
    const Token& Next() {
        const Token& tok = t_[pos_];
        if (tok.kind != Token::End) ++pos_;
        return tok;
    }
    bool IsWord(const char* w) const { return Peek().kind == Token::Word && Peek().text == w; }
    bool IsPunct(const char* p) const { return Peek().kind == Token::Punct && Peek().text == p; }

    [[noreturn]] void Fail(const std::string& why) const {
        throw std::runtime_error("The type library source is malformed at line " +
                                 std::to_string(Peek().line) + ": " + why + ".");
    }
    // Checks the kind of token only; a caller that needs a particular text must compare it itself.
    const Token& Expect(Token::Kind kind, const char* what) {
        if (Peek().kind != kind) Fail(std::string("expected ") + what);
        return Next();
    }
    void ExpectPunct(const char* p) {
        if (!IsPunct(p)) Fail(std::string("expected '") + p + "'");
        Next();
    }

    // Reads one optional bracketed list. Without an opening bracket the result is empty and
    // nothing is consumed, while empty brackets are an error because a name must follow.
    std::vector<Attribute> Attributes() {
        std::vector<Attribute> attrs;
        if (!IsPunct("[")) return attrs;
        Next();
        for (;;) {
            Attribute a;
            a.name = Expect(Token::Word, "an attribute name").text;
            if (IsPunct("(")) {
                Next();
                while (!IsPunct(")")) {
                    // Next does not advance at End, so without this test an unclosed parenthesis
                    // would add End tokens to the arguments forever.
                    if (Peek().kind == Token::End) Fail("an attribute is not closed");
                    if (IsPunct(",")) {
                        Next();
                        continue;
                    }
                    a.args.push_back(Next());
                }
                Next();
            }
            attrs.push_back(std::move(a));
            if (IsPunct("]")) {
                Next();
                return attrs;
            }
            ExpectPunct(",");
        }
    }

    static const Attribute* Find(const std::vector<Attribute>& attrs, const char* name) {
        for (const Attribute& a : attrs) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }
    // Gives the text of a single-argument attribute, or an empty string when the attribute is
    // absent. An attribute written with an empty string is therefore treated like a missing one;
    // one with no argument or several is an error.
    std::string Arg(const std::vector<Attribute>& attrs, const char* name) const {
        const Attribute* a = Find(attrs, name);
        if (a == nullptr) return {};
        if (a->args.size() != 1) Fail(std::string("the attribute ") + name + " needs one argument");
        return a->args[0].text;
    }
    GUID Uuid(const std::vector<Attribute>& attrs, const std::string& what) const {
        GUID g;
        std::string text = Arg(attrs, "uuid");
        if (text.empty()) Fail(what + " has no uuid");
        if (!GuidFromString(text, &g)) Fail(what + " has a malformed uuid");
        return g;
    }

    // Reads a type name and its stars into a VARTYPE, one star becoming VT_BYREF. So long gives
    // VT_I4, BSTR* gives VT_BSTR | VT_BYREF, IDispatch* gives plain VT_DISPATCH and IDispatch**
    // gives VT_DISPATCH | VT_BYREF.
    VARTYPE Type() {
        std::string base = Expect(Token::Word, "a type").text;
        int stars = 0;
        while (IsPunct("*")) {
            Next();
            ++stars;
        }
        // Names match by exact case, which is why long and LONG both have an entry.
        static const std::map<std::string, VARTYPE> kTypes = {
            {"BSTR", VT_BSTR},       {"long", VT_I4},       {"LONG", VT_I4},
            {"short", VT_I2},        {"double", VT_R8},     {"float", VT_R4},
            {"VARIANT_BOOL", VT_BOOL}, {"VARIANT", VT_VARIANT}, {"HRESULT", VT_HRESULT},
            {"void", VT_VOID},       {"IDispatch", VT_DISPATCH}, {"IUnknown", VT_UNKNOWN}};
        auto it = kTypes.find(base);
        if (it == kTypes.end()) Fail("the type " + base + " is not supported");
        VARTYPE vt = it->second;
        // VT_DISPATCH and VT_UNKNOWN already stand for a pointer, so the first star belongs to the
        // type itself and is taken off before the by-reference test.
        if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
            if (stars == 0) Fail("an interface type must be a pointer");
            --stars;
        }
        if (stars > 1) Fail("pointers to pointers are not supported");
        return stars == 1 ? static_cast<VARTYPE>(vt | VT_BYREF) : vt;
    }

    // Called with the current token on the keyword. The uuid is mandatory; the other attributes
    // read here are optional.
    TypeLibInterface Interface(const std::vector<Attribute>& attrs) {
        Next();  // interface
        TypeLibInterface itf;
        itf.name = Expect(Token::Word, "an interface name").text;
        itf.iid = Uuid(attrs, "the interface " + itf.name);
        itf.dual = Find(attrs, "dual") != nullptr;
        itf.nonextensible = Find(attrs, "nonextensible") != nullptr;
        itf.oleautomation = Find(attrs, "oleautomation") != nullptr;
        itf.helpString = Arg(attrs, "helpstring");
        ExpectPunct(":");
        itf.base = Expect(Token::Word, "a base interface").text;
        if (itf.base != "IDispatch" && itf.base != "IUnknown") {
            Fail("the interface " + itf.name + " must derive from IDispatch or IUnknown");
        }
        // Only the dual attribute restricts the base; an interface that is not dual may derive
        // from either of the two.
        if (itf.dual && itf.base != "IDispatch") Fail("a dual interface must derive from IDispatch");
        ExpectPunct("{");
        while (!IsPunct("}")) Method(itf);
        Next();
        ExpectPunct(";");
        return itf;
    }

    // Parses one method and appends it to itf. Appending comes last, so the duplicate checks
    // compare it only with the methods before it.
    void Method(TypeLibInterface& itf) {
        std::vector<Attribute> attrs = Attributes();
        TypeLibFunc f;
        if (Type() != VT_HRESULT) Fail("an automation method must return HRESULT");
        f.name = Expect(Token::Word, "a method name").text;
        std::string id = Arg(attrs, "id");
        if (id.empty()) Fail("the method " + f.name + " has no id");
        char* end = nullptr;
        // Base 0 lets the prefix choose the number format: 16 and 0x10 both give 16, while 010
        // gives 8. A minus sign wraps around in the unsigned result, and the cast brings -4 back
        // as -4.
        f.memid = static_cast<MEMBERID>(std::strtoul(id.c_str(), &end, 0));
        // Rejects trailing characters, such as the x in 12x, that strtoul would otherwise leave
        // unread.
        if (*end != '\0') Fail("the method " + f.name + " has a malformed id");
        f.helpString = Arg(attrs, "helpstring");
        for (const TypeLibFunc& other : itf.funcs) {
            // Invoke finds a method by its id alone, so two methods of one interface cannot share
            // an id.
            if (other.memid == f.memid) Fail("the id of " + f.name + " is used twice");
            // Compared without case because GetIDsOfNames looks names up that way; Add and add
            // could not be told apart there.
            if (Lower(other.name) == Lower(f.name)) Fail("the method " + f.name + " is declared twice");
        }
        ExpectPunct("(");
        // An empty pair of parentheses and (void) both declare a method without parameters.
        if (IsWord("void")) {
            Next();
        } else {
            while (!IsPunct(")")) {
                std::vector<Attribute> pattrs = Attributes();
                TypeLibParam p;
                p.in = Find(pattrs, "in") != nullptr;
                p.out = Find(pattrs, "out") != nullptr;
                p.retval = Find(pattrs, "retval") != nullptr;
                // A parameter marked neither in nor out counts as in.
                if (!p.in && !p.out) p.in = true;
                p.vt = Type();
                p.name = Expect(Token::Word, "a parameter name").text;
                if (p.out && !(p.vt & VT_BYREF)) Fail("the out parameter " + p.name + " must be a pointer");
                if (p.retval && !p.out) Fail("the retval parameter " + p.name + " must be out");
                // Invoke looks only at the last parameter to decide whether a method returns a
                // value, so a retval followed by another parameter must not get through.
                if (!f.params.empty() && f.params.back().retval) Fail("retval must be the last parameter");
                f.params.push_back(p);
                if (IsPunct(",")) Next();
                else if (!IsPunct(")")) Fail("expected ',' or ')'");
            }
        }
        Next();
        ExpectPunct(";");
        itf.funcs.push_back(std::move(f));
    }

    void Library(const std::vector<Attribute>& attrs, TypeLibLibrary& lib,
                 std::vector<TypeLibInterface>& interfaces) {
        Next();  // library
        lib.name = Expect(Token::Word, "a library name").text;
        lib.libid = Uuid(attrs, "the library " + lib.name);
        lib.helpString = Arg(attrs, "helpstring");
        std::string version = Arg(attrs, "version");
        // Without a version attribute the description keeps its default version.
        if (!version.empty()) {
            unsigned major = 0, minor = 0;
            // Parts are decimal and the minor one may be left out: 2.5 gives 2 and 5, and 3 gives
            // 3 and 0. The limit of 0xFFFF keeps the casts to WORD from cutting bits off.
            if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) < 1 || major > 0xFFFF ||
                minor > 0xFFFF) {
                Fail("the library version is malformed");
            }
            lib.majorVersion = static_cast<WORD>(major);
            lib.minorVersion = static_cast<WORD>(minor);
        }
        std::string lcid = Arg(attrs, "lcid");
        if (!lcid.empty()) lib.lcid = static_cast<LCID>(std::strtoul(lcid.c_str(), nullptr, 0));
        ExpectPunct("{");
        while (!IsPunct("}")) {
            if (Peek().kind == Token::End) Fail("the library is not closed");
            if (IsWord("importlib")) {
                Next();
                ExpectPunct("(");
                lib.imports.push_back(Expect(Token::String, "a file name").text);
                ExpectPunct(")");
                ExpectPunct(";");
                continue;
            }
            std::vector<Attribute> inner = Attributes();
            if (IsWord("coclass")) {
                lib.coclasses.push_back(Coclass(inner));
            } else if (IsWord("interface")) {
                // Looks two tokens ahead, past the keyword and the name: a semicolon there marks a
                // mere reference, which adds nothing to the list, and anything else is parsed as a
                // full declaration.
                if (t_[pos_ + 2].kind == Token::Punct && t_[pos_ + 2].text == ";") {
                    Next();
                    Next();
                    Next();  // a reference to an interface declared outside
                } else {
                    interfaces.push_back(Interface(inner));
                }
            } else {
                Fail("a coclass or interface is expected inside the library");
            }
        }
        Next();
        // The semicolon after a library block is optional, unlike the one after an interface or a
        // coclass.
        if (IsPunct(";")) Next();
    }

    // Collects the names of the implemented interfaces. They are stored as text and not looked up
    // here; Run checks them once all declarations are known.
    TypeLibCoclass Coclass(const std::vector<Attribute>& attrs) {
        Next();  // coclass
        TypeLibCoclass c;
        c.name = Expect(Token::Word, "a coclass name").text;
        c.clsid = Uuid(attrs, "the coclass " + c.name);
        c.helpString = Arg(attrs, "helpstring");
        c.creatable = Find(attrs, "noncreatable") == nullptr;
        ExpectPunct("{");
        while (!IsPunct("}")) {
            std::vector<Attribute> inner = Attributes();
            if (!IsWord("interface") && !IsWord("dispinterface")) Fail("expected interface");
            Next();
            std::string name = Expect(Token::Word, "an interface name").text;
            ExpectPunct(";");
            c.interfaces.push_back(name);
            // If several entries are marked default, the last one wins.
            if (Find(inner, "default") != nullptr) c.defaultInterface = name;
        }
        Next();
        ExpectPunct(";");
        // With no entry marked default, the first listed interface takes that role; a coclass with
        // no interfaces keeps an empty name.
        if (c.defaultInterface.empty() && !c.interfaces.empty()) c.defaultInterface = c.interfaces[0];
        return c;
    }

    std::vector<Token> t_;
    size_t pos_ = 0;
};

// ---- bindings --------------------------------------------------------------------------------

struct BindingTable {
    std::mutex mutex;
    // Keyed by the text form of the IID, so storing and looking up must both go through
    // GuidToString.
    std::map<std::string, std::vector<MethodBinding>> byIid;
};

// The table is built on first use, so bindings can be registered from static initialisers in other
// source files whatever order those run in.
BindingTable& Bindings() {
    static BindingTable table;
    return table;
}

// Copies the list while holding the lock, so the caller can use its copy later without the lock
// and is not disturbed by a new registration. Returns false and leaves out untouched when the IID
// is unknown.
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
        // The new count is kept in a local because refs_ no longer exists after delete this.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // Must be virtual: Release deletes through this base, and the derived destructor has to run to
    // drop the members, such as a type info's hold on its library.
    virtual ~RefCounted() = default;

private:
    // Starts at 1, the creator's own reference. This is why new objects go straight into an out
    // pointer without an AddRef.
    std::atomic<ULONG> refs_{1};
};

// A null out means the caller does not want this text and counts as success. Otherwise the caller
// owns the string and frees it.
HRESULT PutBstr(BSTR* out, const std::string& text) {
    if (out == nullptr) return S_OK;
    *out = SysAllocStringUtf8(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Describes one interface or one coclass of a library. Name lookup and Invoke work only for an
// interface; a coclass offers just its own name and help text.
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
    // Matches the library's methods with the registered native functions; Invoke calls it before
    // it uses calls_.
    HRESULT Bind();

    // Keeps the description alive that itf_ or coclass_ points into, so a type info can outlive
    // the caller's own library pointer.
    ComPtr<TypeLibObject> lib_;
    const TypeLibInterface* itf_;
    const TypeLibCoclass* coclass_;
    bool bound_ = false;
    std::vector<const MethodBinding*> calls_;  // by position of the library's funcs
    // A private copy that the pointers in calls_ refer to. Changing or resizing it would leave
    // them dangling unless calls_ is rebuilt at once.
    std::vector<MethodBinding> bindings_;
};

}  // namespace

// Outside the anonymous namespace only so that ComPtr's template sees a complete type.
class TypeLibObject final : public RefCounted<ITypeLib> {
public:
    // The description is not modified after this. Type infos keep raw pointers to elements of its
    // vectors, and adding or removing elements would invalidate them.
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

    // Searches the interfaces first and then the coclasses. A new object is made on each call, so
    // two requests for the same GUID give different pointers, each with its own binding state.
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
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

    // The structure is allocated for the caller, who must hand it back to ReleaseTLibAttr.
    HRESULT GetLibAttr(TLIBATTR** attr) override {
        if (attr == nullptr) return E_POINTER;
        *attr = new (std::nothrow)
            TLIBATTR{lib_.libid, lib_.lcid, SYS_WIN32, lib_.majorVersion, lib_.minorVersion, 0};
        return *attr == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

    HRESULT GetDocumentation(int index, BSTR* name, BSTR* doc, DWORD* helpContext,
                             BSTR* helpFile) override {
        std::string n, d;
        // Index -1 means the library itself.
        if (index == -1) {
            n = lib_.name;
            d = lib_.helpString;
        } else if (index >= 0 && static_cast<size_t>(index) < lib_.interfaces.size()) {
            n = lib_.interfaces[index].name;
            d = lib_.interfaces[index].helpString;
        } else if (index >= 0 &&
                   static_cast<size_t>(index) < lib_.interfaces.size() + lib_.coclasses.size()) {
            // Coclasses are numbered after the interfaces: with two interfaces and one coclass,
            // index 2 gives 2 - 2 = 0, the first coclass.
            const TypeLibCoclass& c = lib_.coclasses[index - lib_.interfaces.size()];
            n = c.name;
            d = c.helpString;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        if (helpContext != nullptr) *helpContext = 0;
        if (helpFile != nullptr) *helpFile = nullptr;
        HRESULT hr = PutBstr(name, n);
        return SUCCEEDED(hr) ? PutBstr(doc, d) : hr;
    }

    // Gives RegisterTypeLib the details that ITypeLib does not offer. The reference is good only
    // as long as this object lives.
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

// The first name is the method and the rest are its parameters, whose ids are their positions from
// 0. For a method Add(a, b), the names Add, b, zz give its memid, 1 and DISPID_UNKNOWN, with
// DISP_E_UNKNOWNNAME returned.
HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    // Set before anything can fail to match, so names that are not found already hold the right
    // value.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 0) return S_OK;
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
            // The loop goes on after an unknown name, so the caller sees the ids that were found
            // along with the error. A null name also counts as unknown.
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoObject::Bind() {
    // A successful binding is final for this object; bindings registered later for the same IID
    // are seen only by type infos that have not bound yet.
    if (bound_) return S_OK;
    if (!FindBindings(itf_->iid, &bindings_)) return E_NOTIMPL;
    // Clears what an earlier failed attempt left, since its pointers refer to the previous
    // contents of bindings_.
    calls_.assign(itf_->funcs.size(), nullptr);
    for (size_t i = 0; i < itf_->funcs.size(); ++i) {
        const TypeLibFunc& f = itf_->funcs[i];
        for (const MethodBinding& b : bindings_) {
            // Unlike GetIDsOfNames, this comparison is case-sensitive.
            if (f.name != b.name) continue;
            std::vector<VARTYPE> declared;
            for (const TypeLibParam& p : f.params) declared.push_back(p.vt);
            // The types must agree exactly and in order, including VT_BYREF and the retval. Two
            // long inputs and a long* retval need VT_I4, VT_I4, VT_I4 | VT_BYREF. The native
            // function reads its arguments by these types, so a mismatch is refused before any
            // call.
            if (declared != b.signature) return TYPE_E_TYPEMISMATCH;
            calls_[i] = &b;
        }
        if (calls_[i] == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    }
    // Reached only when each declared method has a function, so a partly filled calls_ is never
    // used.
    bound_ = true;
    return S_OK;
}

// Owns what argument conversion allocated for one call.
struct CallFrame {
    // The array handed to the native function. Its entries may borrow strings and pointers from
    // the caller, so they are not cleared here.
    std::vector<VARIANT> args;
    std::vector<VARIANT> owned;  // converted values, cleared after the call
    // Storage that by-reference arguments point at. It is sized once in the constructor, so the
    // addresses stay valid for the whole call.
    std::vector<BSTR> bstrSlots;
    std::vector<LONG> longSlots;
    // n counts all declared parameters including a retval, so each one has its own slot in each of
    // the four vectors.
    explicit CallFrame(size_t n) : args(n), owned(n), bstrSlots(n, nullptr), longSlots(n, 0) {
        for (size_t i = 0; i < n; ++i) {
            VariantInit(&args[i]);
            VariantInit(&owned[i]);
        }
    }
    ~CallFrame() {
        // Only the converted values are released. Clearing args as well would free strings that
        // belong to the caller or free a converted string twice.
        for (VARIANT& v : owned) VariantClear(&v);
    }
};

// Converts the caller's argument into parameter slot i of the declared kind.
HRESULT Coerce(const VARIANT& given, const TypeLibParam& p, size_t i, CallFrame& frame) {
    const VARIANT* src = &given;
    // Script callers often pass variables as a reference to a VARIANT; one such level is followed
    // and the inner value is used from here on.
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
            // The caller's own pointer is passed on, so a string the method stores there reaches
            // the caller. In the cases below the method gets the address of a slot in the frame
            // instead, and the caller's variant is not updated.
            if (src->vt == (VT_BSTR | VT_BYREF)) {
                arg.pbstrVal = src->pbstrVal;
                return S_OK;
            }
            if (src->vt == VT_BSTR) {
                frame.bstrSlots[i] = src->bstrVal;
            } else {
                // A long 5, for example, becomes the string 5 in owned, which frees it after the
                // call; the slot merely shares the pointer.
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
            // Numbers and booleans hold no allocated memory, so they can be converted straight
            // into args without an entry in owned. The target was initialised by the CallFrame
            // constructor.
            return VariantChangeType(&arg, src, 0, p.vt);
        case VT_DISPATCH:
            // Interface pointers are not converted. The argument is passed on without an added
            // reference, so the caller's reference has to last through the call.
            if (src->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
            arg = *src;
            return S_OK;
        default:
            return DISP_E_BADVARTYPE;
    }
}

// Checks the request, binds, converts the arguments, calls the native function and moves its
// retval into result. The native function runs only after all of the earlier steps have succeeded.
HRESULT TypeInfoObject::Invoke(void* instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (itf_ == nullptr) return TYPE_E_INVALIDSTATE;
    if (instance == nullptr || params == nullptr) return E_INVALIDARG;
    size_t index = 0;
    while (index < itf_->funcs.size() && itf_->funcs[index].memid != member) ++index;
    if (index == itf_->funcs.size()) return DISP_E_MEMBERNOTFOUND;
    const TypeLibFunc& f = itf_->funcs[index];
    // Only method calls are served; a request with just property flags is answered as if the
    // member did not exist.
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
    // The retval is delivered through result and is not passed by the caller: three parameters
    // ending in a retval leave two to supply.
    size_t inCount = f.params.size() - (!f.params.empty() && f.params.back().retval ? 1 : 0);
    // The count must match exactly; there are no optional arguments or default values.
    if (params->cArgs != inCount) return DISP_E_BADPARAMCOUNT;
    if (inCount > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    HRESULT hr = Bind();
    if (FAILED(hr)) return hr;

    CallFrame frame(f.params.size());
    for (size_t i = 0; i < inCount; ++i) {
        // With three inputs, parameter 0 is read from rgvarg[2] and parameter 2 from rgvarg[0].
        UINT position = static_cast<UINT>(inCount - 1 - i);  // arguments arrive last first
        hr = Coerce(params->rgvarg[position], f.params[i], i, frame);
        if (FAILED(hr)) {
            // Reports the index within rgvarg, not the position in the declaration.
            if (argError != nullptr) *argError = position;
            // Coerce uses DISP_E_BADVARTYPE for a declared type it cannot fill; callers see that
            // as a mismatch of the argument.
            return hr == DISP_E_BADVARTYPE ? DISP_E_TYPEMISMATCH : hr;
        }
    }
    const bool hasRetval = inCount < f.params.size();
    // The native function writes its return value into a slot of the frame. Only BSTR and long are
    // supported, and any other retval type is turned down before the call takes place.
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
        // A method may have stored a string before failing. The slot began as null, and
        // SysFreeString accepts null, so this also holds when nothing was stored or the retval is
        // a long.
        if (hasRetval) SysFreeString(frame.bstrSlots[inCount]);
        if (exception != nullptr) {
            *exception = EXCEPINFO{};
            // The method's own error code survives only here, as the return value is the general
            // DISP_E_EXCEPTION. A caller that passes no exception structure loses it.
            exception->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    // Initialised without being cleared, so any value the caller left in result is overwritten,
    // not released.
    if (result != nullptr) VariantInit(result);
    if (hasRetval) {
        if (f.params[inCount].vt == (VT_BSTR | VT_BYREF)) {
            if (result != nullptr) {
                result->vt = VT_BSTR;
                // Ownership of the string passes to the caller. The frame does not free bstrSlots,
                // which is why the branch without a result has to free it.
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
    // MEMBERID_NIL asks about the type itself. Any other id is looked up among the interface's
    // methods, so for a coclass it is not found.
    if (member == MEMBERID_NIL) {
        n = itf_ != nullptr ? itf_->name : coclass_->name;
        d = itf_ != nullptr ? itf_->helpString : coclass_->helpString;
    } else {
        const TypeLibFunc* found = nullptr;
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

// Version numbers are hexadecimal in the key: 1.10 becomes 1.a. The longest text, ffff.ffff, fits
// the buffer with room for the terminator. Loading, registering and unregistering all build their
// key here and must agree.
std::string VersionKey(REFGUID libid, WORD major, WORD minor) {
    char version[16];
    std::snprintf(version, sizeof version, "%x.%x", major, minor);
    return "TypeLib\\" + GuidToString(libid) + "\\" + version;
}

// Hexadecimal without prefix or padding, so 0x0409 gives 409 and the neutral locale gives 0.
std::string LcidKey(LCID lcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(lcid));
    return buf;
}

const char* SyskindName(SYSKIND kind) {
    switch (kind) {
        case SYS_WIN16: return "win16";
        case SYS_WIN32: return "win32";
        case SYS_MAC: return "mac";
        case SYS_WIN64: return "win64";
    }
    // Reached only for a value outside the enumeration, which is treated as win32.
    return "win32";
}

}  // namespace

// Throws std::runtime_error with a line number on malformed source, so callers that want the
// reason should use this rather than LoadTypeLibFromSource, which reduces it to an HRESULT.
TypeLibLibrary ParseTypeLibrarySource(std::string_view source) {
    return Parser(Lexer(source).Run()).Run();
}

// Replaces the whole list for the IID instead of adding to it, so all methods of an interface must
// be registered in one call. Type infos that are already bound keep their copy.
void RegisterInterfaceBinding(REFIID iid, std::vector<MethodBinding> methods) {
    BindingTable& table = Bindings();
    std::lock_guard<std::mutex> lock(table.mutex);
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

// Accepts either a compiled module that carries the source as a TYPELIB resource with id 1, or a
// plain source file. Both end in the same parser, so errors in the text give the same result
// either way.
HRESULT LoadTypeLib(const std::string& path, ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    std::string source;
    if (IsElfFile(path)) {
        if (FAILED(LoadResourceFromFile(path, "TYPELIB", 1, &source))) return TYPE_E_CANTLOADLIBRARY;
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) return TYPE_E_CANTLOADLIBRARY;
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return LoadTypeLibFromSource(source, lib);
}

// Finds the path in the registry and leaves the loading to LoadTypeLib. The version must match
// exactly; no newer one is tried.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    std::optional<std::string> path;
    try {
        qxreg::Store store(qxreg::Store::Mode::Read);
        std::string version = VersionKey(libid, major, minor);
        path = store.QueryString(qxreg::Root::ClassesRoot, version + "\\" + LcidKey(lcid) + "\\win32", "");
        // Falls back to the neutral locale: a request for 409 that finds no 409\win32 key tries
        // 0\win32 next.
        if (!path) path = store.QueryString(qxreg::Root::ClassesRoot, version + "\\0\\win32", "");
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    return LoadTypeLib(*path, lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, const std::string& fullPath, const std::string& helpDir) {
    if (lib == nullptr) return E_INVALIDARG;
    // Works only for libraries created in this source file, because the full description cannot be
    // read through ITypeLib. Another implementation is refused with E_INVALIDARG.
    TypeLibObject* object = dynamic_cast<TypeLibObject*>(lib);
    if (object == nullptr) return E_INVALIDARG;
    const TypeLibLibrary& d = object->Description();
    try {
        using qxreg::Root;
        qxreg::Store store(qxreg::Store::Mode::Write);
        std::string version = VersionKey(d.libid, d.majorVersion, d.minorVersion);
        store.SetString(Root::ClassesRoot, version, "", d.helpString.empty() ? d.name : d.helpString);
        store.SetString(Root::ClassesRoot, version + "\\FLAGS", "", "0");
        // The path goes under win32, the same key name that LoadRegTypeLib reads.
        store.SetString(Root::ClassesRoot, version + "\\" + LcidKey(d.lcid) + "\\win32", "", fullPath);
        store.SetString(Root::ClassesRoot, version + "\\HELPDIR", "", helpDir);
        char versionText[16];
        std::snprintf(versionText, sizeof versionText, "%u.%u", d.majorVersion, d.minorVersion);
        for (const TypeLibInterface& i : d.interfaces) {
            // Only dual or oleautomation interfaces are registered, as these are the ones given
            // the automation marshaler below.
            if (!i.dual && !i.oleautomation) continue;
            std::string key = "Interface\\" + GuidToString(i.iid);
            store.SetString(Root::ClassesRoot, key, "", i.name);
            store.SetString(Root::ClassesRoot, key + "\\ProxyStubClsid", "",
                            GuidToString(CLSID_AutomationMarshaler));
            store.SetString(Root::ClassesRoot, key + "\\ProxyStubClsid32", "",
                            GuidToString(CLSID_AutomationMarshaler));
            store.SetString(Root::ClassesRoot, key + "\\TypeLib", "", GuidToString(d.libid));
            store.SetString(Root::ClassesRoot, key + "\\TypeLib", "Version", versionText);
        }
        // An exception in any earlier write skips this call and is reported as
        // TYPE_E_REGISTRYACCESS.
        store.Commit();
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}

// Removes one platform entry and then works upwards, dropping the locale, the version with the
// interface keys, and the library key once nothing else needs them.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
    try {
        using qxreg::Root;
        qxreg::Store store(qxreg::Store::Mode::Write);
        const std::string libKey = "TypeLib\\" + GuidToString(libid);
        const std::string version = VersionKey(libid, major, minor);
        const std::string lcidKey = version + "\\" + LcidKey(lcid);
        // An unregistered combination is an error, and it returns before anything is deleted.
        if (!store.KeyExists(Root::ClassesRoot, lcidKey + "\\" + SyskindName(syskind))) {
            return TYPE_E_REGISTRYACCESS;
        }
        store.DeleteTree(Root::ClassesRoot, lcidKey + "\\" + SyskindName(syskind));
        // The locale key stays if another platform is still registered under it.
        store.DeleteKeyIfEmpty(Root::ClassesRoot, lcidKey);
        // The version goes when no other locale is registered under it.
        bool otherLocales = false;
        for (const std::string& sub : store.SubkeyNames(Root::ClassesRoot, version)) {
            // FLAGS and HELPDIR sit beside the locale keys but describe the version, so they must
            // not keep it alive.
            if (Lower(sub) != "flags" && Lower(sub) != "helpdir") otherLocales = true;
        }
        if (!otherLocales) {
            store.DeleteTree(Root::ClassesRoot, version);
            const std::string wanted = Lower(GuidToString(libid));
            for (const std::string& iid : store.SubkeyNames(Root::ClassesRoot, "Interface")) {
                std::optional<std::string> owner =
                    store.QueryString(Root::ClassesRoot, "Interface\\" + iid + "\\TypeLib", "");
                // Interface keys are matched by the library id stored in their TypeLib subkey,
                // ignoring case. Those without such a value or belonging to another library are
                // left alone.
                if (owner && Lower(*owner) == wanted) {
                    store.DeleteTree(Root::ClassesRoot, "Interface\\" + iid);
                }
            }
        }
        // Another version still registered under the same library id keeps this key in place.
        store.DeleteKeyIfEmpty(Root::ClassesRoot, libKey);
        store.Commit();
    } catch (const std::exception&) {
        return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}
