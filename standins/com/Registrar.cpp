/*
 * Turns a registry script into key and value changes on a store, in steps that each finish before
 * the next begins: placeholders are replaced in the text, the text is cut into tokens, and a
 * recursive parser builds a tree of keys for each root block. Registering or unregistering then
 * walks those trees in script order. Because the trees are complete before the walk starts, a
 * script error surfaces before the first change to the store. One entry point works on a store the
 * caller owns and leaves committing to it; the other opens a store, calls the first and commits.
 */
#include "com/Registrar.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "registry/Registry.h"

namespace {

// Carries a script error out of replacement, tokenizing or parsing. RunRegistrarScript catches it
// and drops the message, so its callers see just DISP_E_EXCEPTION.
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ValueSpec {
    // Tells a key without a default value from one whose default is an empty string; Register
    // writes the default only when this is set.
    bool present = false;
    bool isDword = false;
    std::string text;
    uint32_t dword = 0;
};

struct KeyNode {
    enum Mark { None, NoRemove, ForceRemove, Delete } mark = None;
    std::string name;
    ValueSpec defaultValue;
    std::vector<std::pair<std::string, ValueSpec>> values;
    std::vector<std::unique_ptr<KeyNode>> children;

    // Searches every depth, whatever marks lie between, because a kept key far down also keeps its
    // ancestors. The key's own mark is not considered.
    bool HasNoRemoveBelow() const {
        for (const auto& c : children) {
            if (c->mark == NoRemove || c->HasNoRemoveBelow()) return true;
        }
        return false;
    }
};

struct RootNode {
    qxreg::Root root;
    std::vector<std::unique_ptr<KeyNode>> keys;
};

// Works in a single pass: inserted text is not scanned again, so a '%' inside a replacement value
// stays as it is. The text goes in before tokenizing, so quotes and braces in a value act as
// script syntax. With X given as 1, "a%X%b%%" becomes "a1b%". If a name is given twice, the first
// pair wins.
std::string Substitute(std::string_view script, const RegistrarReplacements& replacements) {
    std::string out;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] != '%') {
            out += script[i];
            continue;
        }
        size_t end = script.find('%', i + 1);
        if (end == std::string_view::npos) throw ScriptError("A replacement is not closed.");
        std::string_view name = script.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += '%';
        } else {
            bool found = false;
            for (const auto& r : replacements) {
                if (r.first == name) {
                    out += r.second;
                    found = true;
                    break;
                }
            }
            if (!found) throw ScriptError("The replacement %" + std::string(name) + "% is unknown.");
        }
        // Moves to the closing '%', which the loop's ++i then steps past; otherwise it would be
        // taken as the start of another name.
        i = end;
    }
    return out;
}

// Quoted is kept apart from Word so that the parser can treat a quoted 'Delete' or 'val' as a
// plain name and not as a keyword.
struct Tok {
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::string text;
};

std::vector<Tok> Tokenize(const std::string& s) {
    std::vector<Tok> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if ((c == '{' || c == '}') &&
                   (i + 1 == s.size() ||
                    std::string_view(" \t\r\n{}").find(s[i + 1]) != std::string_view::npos)) {
            // A brace stands alone; one that starts a word is part of a name such as a GUID.
            out.push_back({c == '{' ? Tok::Open : Tok::Close, std::string(1, c)});
            ++i;
        } else if (c == '=') {
            out.push_back({Tok::Equals, "="});
            ++i;
        } else if (c == '\'') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size()) throw ScriptError("A quoted name or string is not closed.");
                if (s[i] == '\'') {
                    // The doubled form must be tested before a single apostrophe is taken as the
                    // end: 'it''s' yields it's.
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        text += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            out.push_back({Tok::Quoted, text});
        } else {
            size_t start = i;
            // Braces do not end a word, so {12AB} stays one token, and so does Key{ when no space
            // precedes the brace. The first character is never a stop character here, so the outer
            // loop always advances.
            while (i < s.size() && std::string_view(" \t\r\n='").find(s[i]) == std::string_view::npos) {
                ++i;
            }
            out.push_back({Tok::Word, s.substr(start, i - start)});
        }
    }
    // The parser relies on this last token: it looks at t_[pos_] without a bounds check, and Next
    // does not move past End.
    out.push_back({Tok::End, ""});
    return out;
}

class ScriptParser {
public:
    explicit ScriptParser(std::vector<Tok> t) : t_(std::move(t)) {}

    std::vector<RootNode> Run() {
        std::vector<RootNode> roots;
        while (t_[pos_].kind != Tok::End) {
            const Tok& name = Next();
            if (name.kind != Tok::Word) throw ScriptError("A root key is expected.");
            RootNode root;
            if (name.text == "HKCR" || name.text == "HKEY_CLASSES_ROOT") {
                root.root = qxreg::Root::ClassesRoot;
            } else if (name.text == "HKLM" || name.text == "HKEY_LOCAL_MACHINE") {
                root.root = qxreg::Root::LocalMachine;
            } else {
                throw ScriptError("The root key " + name.text + " is not supported.");
            }
            Expect(Tok::Open, "'{' after a root key");
            while (t_[pos_].kind != Tok::Close) root.keys.push_back(Key());
            // Key throws when it meets End in place of a name, so the loop above stops only at a
            // real closing brace, which is consumed here.
            Next();
            roots.push_back(std::move(root));
        }
        return roots;
    }

private:
    // The returned reference points into t_, which the parser does not change after construction,
    // so it stays valid across later calls.
    const Tok& Next() {
        const Tok& t = t_[pos_];
        if (t.kind != Tok::End) ++pos_;
        return t;
    }
    void Expect(Tok::Kind kind, const char* what) {
        if (Next().kind != kind) throw ScriptError(std::string("Expected ") + what + ".");
    }
    std::string Name(const char* what) {
        const Tok& t = Next();
        if (t.kind != Tok::Word && t.kind != Tok::Quoted) {
            throw ScriptError(std::string("Expected ") + what + ".");
        }
        return t.text;
    }

    // Parses the type letter and the text after it. Other types are refused here, during parsing,
    // and so before the store is touched.
    ValueSpec Value() {
        ValueSpec v;
        v.present = true;
        const Tok& kind = Next();
        if (kind.kind != Tok::Word || (kind.text != "s" && kind.text != "d")) {
            throw ScriptError("Only string (s) and DWORD (d) values are supported.");
        }
        std::string text = Name("a value after its type");
        if (kind.text == "s") {
            v.text = text;
        } else {
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE
            // would reject a good number.
            errno = 0;
            // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10.
            unsigned long long n = std::strtoull(text.c_str(), &end, 0);
            // The empty test is needed because *end is also '\0' for an empty text. "12ab" fails
            // at the 'a'; 4294967295 is the largest value accepted.
            if (text.empty() || *end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull) {
                throw ScriptError("The DWORD value '" + text + "' is not a 32-bit number.");
            }
            v.isDword = true;
            v.dword = static_cast<uint32_t>(n);
        }
        return v;
    }

    // Parses one key and, by recursion, the keys inside its braces. The order is fixed: mark,
    // name, default value, then the block; the last two may be left out.
    std::unique_ptr<KeyNode> Key() {
        auto key = std::make_unique<KeyNode>();
        const Tok& first = t_[pos_];
        if (first.kind == Tok::Word) {
            if (first.text == "NoRemove") key->mark = KeyNode::NoRemove;
            if (first.text == "ForceRemove") key->mark = KeyNode::ForceRemove;
            if (first.text == "Delete") key->mark = KeyNode::Delete;
            if (key->mark != KeyNode::None) Next();
        }
        key->name = Name("a key name");
        // Register and Unregister join names with backslashes, so a name holding one would reach a
        // deeper key than the tree shows, and an empty one would not name a key of its own.
        if (key->name.empty() || key->name.find('\\') != std::string::npos) {
            throw ScriptError("The key name '" + key->name + "' is not a single key.");
        }
        if (t_[pos_].kind == Tok::Equals) {
            Next();
            key->defaultValue = Value();
        }
        if (t_[pos_].kind == Tok::Open) {
            Next();
            while (t_[pos_].kind != Tok::Close) {
                if (t_[pos_].kind == Tok::End) throw ScriptError("A key's braces are not closed.");
                // Only the bare word val starts a named value; a subkey of that name has to be
                // quoted.
                if (t_[pos_].kind == Tok::Word && t_[pos_].text == "val") {
                    Next();
                    std::string name = Name("a value name after val");
                    Expect(Tok::Equals, "'=' after a value name");
                    key->values.emplace_back(name, Value());
                } else {
                    key->children.push_back(Key());
                }
            }
            Next();
        }
        return key;
    }

    std::vector<Tok> t_;
    size_t pos_ = 0;
};

// An empty name addresses the key's default value.
void SetValue(qxreg::Store& store, qxreg::Root root, const std::string& path,
              const std::string& name, const ValueSpec& v) {
    if (v.isDword) {
        store.SetDword(root, path, name, v.dword);
    } else {
        store.SetString(root, path, name, v.text);
    }
}

// Works from the parent down, so a key exists before its values and subkeys are written. Under the
// parent "CLSID", a key "X" gets the path "CLSID\X"; a top-level key has no leading backslash.
void Register(qxreg::Store& store, qxreg::Root root, const std::string& parent, const KeyNode& k) {
    std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
    // The tree must go before CreateKey, or the deletion would take the newly written content with
    // it.
    if (k.mark == KeyNode::ForceRemove || k.mark == KeyNode::Delete) store.DeleteTree(root, path);
    if (k.mark == KeyNode::Delete) return;
    store.CreateKey(root, path);
    if (k.defaultValue.present) SetValue(store, root, path, "", k.defaultValue);
    for (const auto& v : k.values) SetValue(store, root, path, v.first, v.second);
    for (const auto& c : k.children) Register(store, root, path, *c);
}

// Undoes a registration according to the mark. For A { NoRemove B { C } }, C is deleted, B stays,
// and A goes to DeleteKeyIfEmpty, since DeleteTree on A would take B along.
void Unregister(qxreg::Store& store, qxreg::Root root, const std::string& parent,
                const KeyNode& k) {
    std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
    switch (k.mark) {
        // Registration already removed this key, so neither it nor the children listed under it
        // need any work.
        case KeyNode::Delete: return;
        case KeyNode::ForceRemove: store.DeleteTree(root, path); return;
        case KeyNode::NoRemove:
            // Just the named values are deleted; a default value written by Register stays with
            // the kept key.
            for (const auto& v : k.values) store.DeleteValue(root, path, v.first);
            for (const auto& c : k.children) Unregister(store, root, path, *c);
            return;
        case KeyNode::None:
            // Children come first, so that the emptiness check below sees the key after its
            // removable subkeys are gone.
            for (const auto& c : k.children) Unregister(store, root, path, *c);
            if (k.HasNoRemoveBelow()) {
                for (const auto& v : k.values) store.DeleteValue(root, path, v.first);
                store.DeleteKeyIfEmpty(root, path);
            } else {
                store.DeleteTree(root, path);
            }
            return;
    }
}

// A system error of zero means the failure did not come from a system call and is reported as a
// corrupt registry. A read-only file system counts as denied access; other codes, such as ENOSPC,
// become a write fault.
uint32_t Win32CodeOf(const qxreg::RegistryError& e) {
    if (e.SystemError() == 0) return ERROR_REGISTRY_CORRUPT;
    if (e.SystemError() == EACCES || e.SystemError() == EPERM || e.SystemError() == EROFS) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_WRITE_FAULT;
}

}  // namespace

HRESULT RunRegistrarScript(std::string_view script, RegistrarMode mode,
                           const RegistrarReplacements& replacements, qxreg::Store& store) {
    std::vector<RootNode> roots;
    try {
        roots = ScriptParser(Tokenize(Substitute(script, replacements))).Run();
    } catch (const ScriptError&) {
        return DISP_E_EXCEPTION;
    }
    try {
        for (const RootNode& r : roots) {
            for (const auto& k : r.keys) {
                if (mode == RegistrarMode::Register) {
                    Register(store, r.root, "", *k);
                } else {
                    Unregister(store, r.root, "", *k);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return DISP_E_EXCEPTION;  // a value the registry cannot hold
    }
    return S_OK;
}

HRESULT RunRegistrarScript(std::string_view script, RegistrarMode mode,
                           const RegistrarReplacements& replacements) {
    try {
        qxreg::Store store(qxreg::Store::Mode::Write);
        // The result is held until after Commit. If Commit throws, the registry's error is
        // returned in place of the script's result.
        HRESULT hr = RunRegistrarScript(script, mode, replacements, store);
        // Whatever the script applied before a failure is kept, as the platform keeps it.
        store.Commit();
        return hr;
    } catch (const qxreg::RegistryError& e) {
        return HRESULT_FROM_WIN32(Win32CodeOf(e));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Doubling lets the path stand between apostrophes in a script: /opt/o'x/m.so becomes
// /opt/o''x/m.so, and Tokenize turns it back. The length is checked on the path before doubling,
// so 259 units pass and 260 fail. On failure *value keeps its old content.
HRESULT MakeModuleReplacement(const std::string& modulePath, std::string* value) {
    if (value == nullptr) return E_POINTER;
    if (modulePath.find_first_of("\r\n") != std::string::npos) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    // The limit counts characters as the platform's paths do, in UTF-16 units.
    if (Utf8ToUtf16(modulePath).size() > 259) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    value->clear();
    for (char c : modulePath) {
        *value += c;
        if (c == '\'') *value += '\'';
    }
    return S_OK;
}
