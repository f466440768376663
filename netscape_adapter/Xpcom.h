// The object model through which such browsers script a plugin: interface identifiers, result
// codes, the base interface with its reference counting, and class information. Our own
// declarations; every interface is an abstract class whose virtual operations keep this order.
#ifndef QX_NETSCAPE_XPCOM_H
#define QX_NETSCAPE_XPCOM_H

#include <cstdint>
#include <cstring>

// Interface methods use the system's calling convention on Windows, which on x86 is
// __stdcall (the browser calls them so); elsewhere the C++ default.
#ifdef _WIN32
#define QX_XPCOM_CALL __stdcall
#else
#define QX_XPCOM_CALL
#endif

typedef uint32_t nsresult;
typedef uint32_t nsrefcnt;

enum : nsresult {
    NS_OK = 0,
    NS_ERROR_NOT_IMPLEMENTED = 0x80004001u,
    NS_NOINTERFACE = 0x80004002u,
    NS_ERROR_NULL_POINTER = 0x80004003u,
    NS_ERROR_FAILURE = 0x80004005u,
    NS_ERROR_OUT_OF_MEMORY = 0x8007000Eu,
    NS_ERROR_INVALID_ARG = 0x80070057u
};

// 16 bytes, laid out as the browser copies them.
struct nsID {
    uint32_t m0;
    uint16_t m1;
    uint16_t m2;
    uint8_t m3[8];

    bool Equals(const nsID& other) const { return std::memcmp(this, &other, sizeof(nsID)) == 0; }
};
static_assert(sizeof(nsID) == 16, "an interface identifier is 16 bytes");
typedef nsID nsIID;
typedef nsID nsCID;

// {00000000-0000-0000-c000-000000000046}
constexpr nsIID kISupportsIID = {0x00000000, 0x0000, 0x0000,
                                 {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {986c11d0-f340-11d4-9075-0010a4e73d9a}
constexpr nsIID kIClassInfoIID = {0x986c11d0, 0xf340, 0x11d4,
                                  {0x90, 0x75, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a}};

class nsISupports {
public:
    virtual nsresult QX_XPCOM_CALL QueryInterface(const nsIID& iid, void** result) = 0;
    virtual nsrefcnt QX_XPCOM_CALL AddRef() = 0;
    virtual nsrefcnt QX_XPCOM_CALL Release() = 0;

protected:
    ~nsISupports() = default;
};

// Native implementations report themselves as this language.
enum : uint32_t { nsIProgrammingLanguage_CPLUSPLUS = 1 };

class nsIClassInfo : public nsISupports {
public:
    enum : uint32_t { DOM_OBJECT = 8, PLUGIN_OBJECT = 16 };

    virtual nsresult QX_XPCOM_CALL GetInterfaces(uint32_t* count, nsIID*** array) = 0;
    virtual nsresult QX_XPCOM_CALL GetHelperForLanguage(uint32_t language,
                                                        nsISupports** helper) = 0;
    virtual nsresult QX_XPCOM_CALL GetContractID(char** contractID) = 0;
    virtual nsresult QX_XPCOM_CALL GetClassDescription(char** classDescription) = 0;
    virtual nsresult QX_XPCOM_CALL GetClassID(nsCID** classID) = 0;
    virtual nsresult QX_XPCOM_CALL GetImplementationLanguage(uint32_t* language) = 0;
    virtual nsresult QX_XPCOM_CALL GetFlags(uint32_t* flags) = 0;
    virtual nsresult QX_XPCOM_CALL GetClassIDNoAlloc(nsCID* classID) = 0;

protected:
    ~nsIClassInfo() = default;
};

// The class information of a scriptable plugin object: a native DOM plugin object, and nothing
// else worth telling. The object that mixes it in answers the nsISupports part.
class nsClassInfoMixin : public nsIClassInfo {
public:
    nsresult QX_XPCOM_CALL GetInterfaces(uint32_t*,
                                         nsIID***) override { return NS_ERROR_NOT_IMPLEMENTED; }
    nsresult QX_XPCOM_CALL GetHelperForLanguage(uint32_t, nsISupports**) override {
        return NS_ERROR_NOT_IMPLEMENTED;
    }
    nsresult QX_XPCOM_CALL GetContractID(char**) override { return NS_ERROR_NOT_IMPLEMENTED; }
    nsresult QX_XPCOM_CALL GetClassDescription(char**) override { return NS_ERROR_NOT_IMPLEMENTED; }
    nsresult QX_XPCOM_CALL GetClassID(nsCID**) override { return NS_ERROR_NOT_IMPLEMENTED; }
    nsresult QX_XPCOM_CALL GetImplementationLanguage(uint32_t* language) override {
        if (!language) return NS_ERROR_FAILURE;
        *language = nsIProgrammingLanguage_CPLUSPLUS;
        return NS_OK;
    }
    nsresult QX_XPCOM_CALL GetFlags(uint32_t* flags) override {
        if (!flags) return NS_ERROR_FAILURE;
        *flags = DOM_OBJECT | PLUGIN_OBJECT;
        return NS_OK;
    }
    nsresult QX_XPCOM_CALL GetClassIDNoAlloc(nsCID*) override { return NS_ERROR_NOT_IMPLEMENTED; }

protected:
    ~nsClassInfoMixin() = default;
};

#endif
