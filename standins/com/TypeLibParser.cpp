// The interface definition reader: a lexer and a recursive-descent parser for the subset of
// the language the modules' library sources use.
#include <map>
#include <optional>
#include <stdexcept>

#include "com/TypeLib.h"
#include "com/TypeLibDetail.h"

namespace comstandin_detail {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
        // pass through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace comstandin_detail

using comstandin_detail::Lower;

namespace {

struct Token {
    enum Kind { Word, String, Punct, End } kind;
    // For a String token this is the content without its quotes and with escapes resolved; for End
    // it is empty.
    std::string text;
    int line;
};

// Cuts the source into tokens in a single pass and keeps the current line for error messages. Any
// character that starts no token is an error.
class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    std::vector<Token> Run() {
        std::vector<Token> tokens;
        for (;;) {
            SkipSpace();
            if (pos_ >= src_.size()) {
                // The list ends with an End token. The parser depends on it: it is how Peek and
                // Next avoid running off the list.
                tokens.push_back({Token::End, "", line_});
                return tokens;
            }
            char c = src_[pos_];
            if (c == '"') {
                tokens.push_back({Token::String, ReadString(), line_});
            } else if (IsWordChar(c)) {
                size_t start = pos_;
                while (pos_ < src_.size() && IsWordChar(src_[pos_])) ++pos_;
                tokens.push_back({Token::Word, std::string(src_.substr(start, pos_ - start)), line_});
            } else if (std::string_view("[](){};,:*=").find(c) != std::string_view::npos) {
                tokens.push_back({Token::Punct, std::string(1, c), line_});
                ++pos_;
            } else {
                // Reached for a lone slash too, since SkipSpace consumes a slash only when it
                // begins a comment.
                Fail(std::string("an unexpected character '") + c + "' appears");
            }
        }
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw std::runtime_error("The type library source is malformed at line " +
                                 std::to_string(line_) + ": " + why + ".");
    }

private:
    static bool IsWordChar(char c) {
        // Dots and hyphens count as word characters, so a version such as 1.0 or a uuid written
        // without quotes becomes one token, which is what Arg requires of a single argument.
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
                if (end == std::string_view::npos) Fail("a comment is not closed");
                // Line breaks inside the comment are counted, or the lines named in later messages
                // would be too low.
                for (size_t i = pos_; i < end; ++i) line_ += src_[i] == '\n';
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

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
    // The tokens between the parentheses with the commas left out; empty for a bare attribute such
    // as dual.
    std::vector<Token> args;
};

// Reads the token list with one method per construct. Each leaves pos_ just after what it
// consumed, and the first error throws out of the whole parse, so no partial library is returned.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    TypeLibLibrary Run() {
        TypeLibLibrary lib;
        // Collects the interfaces declared before, inside and after the library block; they are
        // moved into the library when all input has been read.
        std::vector<TypeLibInterface> interfaces;
        bool sawLibrary = false;
        while (Peek().kind != Token::End) {
            // Imports are checked for form and skipped: the named file is not opened, and its
            // declarations are not known here.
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
        lib.interfaces = std::move(interfaces);
        // Checked after the whole source is read, so a coclass may name an interface declared
        // further down. The names must match in case.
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
    // Stays on the End token instead of stepping past it, so Peek remains valid after any number
    // of calls. The returned reference stays good because the token list does not change during
    // parsing.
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
    const Token& Expect(Token::Kind kind, const char* what) {
        if (Peek().kind != kind) Fail(std::string("expected ") + what);
        return Next();
    }
    void ExpectPunct(const char* p) {
        if (!IsPunct(p)) Fail(std::string("expected '") + p + "'");
        Next();
    }

    // Reads an optional bracketed list; without an opening bracket the result is empty and nothing
    // is consumed. After a comma another name must follow, so a trailing comma is an error.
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
                    // Next does not advance on End, so without this test an unclosed parenthesis
                    // would add tokens forever.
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
        // Names are compared with case, and the first of several equal attributes wins.
        for (const Attribute& a : attrs) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }
    // Returns empty text both for a missing attribute and for an empty argument, and the callers
    // treat the two alike. An attribute that is present must have exactly one argument, so
    // version(1,0) is refused.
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

    // Reads a type name and its stars. BSTR* gives VT_BSTR | VT_BYREF and BSTR** is refused.
    VARTYPE Type() {
        std::string base = Expect(Token::Word, "a type").text;
        int stars = 0;
        while (IsPunct("*")) {
            Next();
            ++stars;
        }
        static const std::map<std::string, VARTYPE> kTypes = {
            {"BSTR", VT_BSTR},       {"long", VT_I4},       {"LONG", VT_I4},
            {"short", VT_I2},        {"double", VT_R8},     {"float", VT_R4},
            {"VARIANT_BOOL", VT_BOOL}, {"VARIANT", VT_VARIANT}, {"HRESULT", VT_HRESULT},
            {"void", VT_VOID},       {"IDispatch", VT_DISPATCH}, {"IUnknown", VT_UNKNOWN}};
        auto it = kTypes.find(base);
        if (it == kTypes.end()) Fail("the type " + base + " is not supported");
        VARTYPE vt = it->second;
        if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
            if (stars == 0) Fail("an interface type must be a pointer");
            // The first star belongs to the interface type itself: IDispatch* is plain
            // VT_DISPATCH, and IDispatch** is VT_DISPATCH | VT_BYREF.
            --stars;
        }
        if (stars > 1) Fail("pointers to pointers are not supported");
        return stars == 1 ? static_cast<VARTYPE>(vt | VT_BYREF) : vt;
    }

    // Expects the caller to have read the attributes and to stand on the keyword; the caller
    // passes the attributes in.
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
        if (itf.dual && itf.base != "IDispatch") Fail("a dual interface must derive from IDispatch");
        ExpectPunct("{");
        while (!IsPunct("}")) Method(itf);
        Next();
        ExpectPunct(";");
        return itf;
    }

    void Method(TypeLibInterface& itf) {
        std::vector<Attribute> attrs = Attributes();
        TypeLibFunc f;
        // HRESULT* is refused as well, since its kind carries VT_BYREF and so differs from
        // VT_HRESULT.
        if (Type() != VT_HRESULT) Fail("an automation method must return HRESULT");
        f.name = Expect(Token::Word, "a method name").text;
        std::string id = Arg(attrs, "id");
        if (id.empty()) Fail("the method " + f.name + " has no id");
        char* end = nullptr;
        // Base 0 accepts decimal, hexadecimal and octal, so 16, 0x10 and 020 are the same id. The
        // check below refuses trailing characters, as in 16a.
        f.memid = static_cast<MEMBERID>(std::strtoul(id.c_str(), &end, 0));
        if (*end != '\0') Fail("the method " + f.name + " has a malformed id");
        f.helpString = Arg(attrs, "helpstring");
        for (const TypeLibFunc& other : itf.funcs) {
            // Ids and names must be unique because Invoke and GetIDsOfNames stop at the first
            // match. Names that differ only in case collide, since lookup ignores case.
            if (other.memid == f.memid) Fail("the id of " + f.name + " is used twice");
            if (Lower(other.name) == Lower(f.name)) Fail("the method " + f.name + " is declared twice");
        }
        ExpectPunct("(");
        if (IsWord("void")) {
            Next();
        } else {
            while (!IsPunct(")")) {
                std::vector<Attribute> pattrs = Attributes();
                TypeLibParam p;
                p.in = Find(pattrs, "in") != nullptr;
                p.out = Find(pattrs, "out") != nullptr;
                p.retval = Find(pattrs, "retval") != nullptr;
                // A parameter with no direction counts as input.
                if (!p.in && !p.out) p.in = true;
                p.vt = Type();
                p.name = Expect(Token::Word, "a parameter name").text;
                // An out value is written through the argument, which needs an address to write
                // to.
                if (p.out && !(p.vt & VT_BYREF)) Fail("the out parameter " + p.name + " must be a pointer");
                if (p.retval && !p.out) Fail("the retval parameter " + p.name + " must be out");
                // Invoke leaves only the last parameter out of the caller's argument count, so a
                // retval anywhere else would be miscounted.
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

    // Interfaces declared in the block are added to the caller's list, next to those declared
    // outside it, and coclasses go straight into lib.
    void Library(const std::vector<Attribute>& attrs, TypeLibLibrary& lib,
                 std::vector<TypeLibInterface>& interfaces) {
        Next();  // library
        lib.name = Expect(Token::Word, "a library name").text;
        lib.libid = Uuid(attrs, "the library " + lib.name);
        lib.helpString = Arg(attrs, "helpstring");
        std::string version = Arg(attrs, "version");
        if (!version.empty()) {
            unsigned major = 0, minor = 0;
            // One number is enough: "2" gives 2.0 and "1.5" gives major 1 and minor 5. Each part
            // must fit a WORD, or the casts below would cut it off.
            if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) < 1 || major > 0xFFFF ||
                minor > 0xFFFF) {
                Fail("the library version is malformed");
            }
            lib.majorVersion = static_cast<WORD>(major);
            lib.minorVersion = static_cast<WORD>(minor);
        }
        std::string lcid = Arg(attrs, "lcid");
        // Without the attribute the locale stays 0, the neutral one.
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
        // The semicolon after the library's closing brace is optional, unlike the one after an
        // interface or a coclass.
        if (IsPunct(";")) Next();
    }

    TypeLibCoclass Coclass(const std::vector<Attribute>& attrs) {
        Next();  // coclass
        TypeLibCoclass c;
        c.name = Expect(Token::Word, "a coclass name").text;
        c.clsid = Uuid(attrs, "the coclass " + c.name);
        c.helpString = Arg(attrs, "helpstring");
        // A coclass is creatable unless the source says otherwise.
        c.creatable = Find(attrs, "noncreatable") == nullptr;
        ExpectPunct("{");
        while (!IsPunct("}")) {
            std::vector<Attribute> inner = Attributes();
            if (!IsWord("interface") && !IsWord("dispinterface")) Fail("expected interface");
            Next();
            std::string name = Expect(Token::Word, "an interface name").text;
            ExpectPunct(";");
            c.interfaces.push_back(name);
            // If several interfaces are marked default, the last one stands.
            if (Find(inner, "default") != nullptr) c.defaultInterface = name;
        }
        Next();
        ExpectPunct(";");
        // With no mark, the first interface listed becomes the default; a coclass that lists none
        // keeps an empty name.
        if (c.defaultInterface.empty() && !c.interfaces.empty()) c.defaultInterface = c.interfaces[0];
        return c;
    }

    std::vector<Token> t_;
    size_t pos_ = 0;
};

}  // namespace

TypeLibLibrary ParseTypeLibrarySource(std::string_view source) {
    // Tokens own copies of their text, so the source needs to stay valid only until this call
    // returns.
    return Parser(Lexer(source).Run()).Run();
}
