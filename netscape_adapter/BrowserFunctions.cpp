#include "BrowserFunctions.h"

#include <cstddef>

namespace qxnetscape {

namespace {

NPNetscapeFuncs browserFunctions{};

// An older browser hands a shorter table: what lies past its size is not ours to read.
template <class Entry>
void CopyEntry(const NPNetscapeFuncs& from, std::size_t offset, Entry NPNetscapeFuncs::*entry) {
    // The whole entry must fit: with 8-byte pointers memalloc starts at 72, so a size of 80 copies
    // it and 79 leaves it null.
    if (offset + sizeof(Entry) <= from.size) browserFunctions.*entry = from.*entry;
}

}  // namespace

#define QX_COPY_ENTRY(name) CopyEntry(browser, offsetof(NPNetscapeFuncs, name), &NPNetscapeFuncs::name)

void CopyBrowserFunctions(const NPNetscapeFuncs& browser) {
    browserFunctions = NPNetscapeFuncs{};
    browserFunctions.size = browser.size;
    browserFunctions.version = browser.version;
    QX_COPY_ENTRY(geturl);
    QX_COPY_ENTRY(posturl);
    QX_COPY_ENTRY(requestread);
    QX_COPY_ENTRY(newstream);
    QX_COPY_ENTRY(write);
    QX_COPY_ENTRY(destroystream);
    QX_COPY_ENTRY(status);
    QX_COPY_ENTRY(uagent);
    QX_COPY_ENTRY(memalloc);
    QX_COPY_ENTRY(memfree);
    QX_COPY_ENTRY(memflush);
    QX_COPY_ENTRY(reloadplugins);
    QX_COPY_ENTRY(geturlnotify);
    QX_COPY_ENTRY(posturlnotify);
    QX_COPY_ENTRY(getvalue);
    QX_COPY_ENTRY(setvalue);
    QX_COPY_ENTRY(invalidaterect);
    QX_COPY_ENTRY(invalidateregion);
    QX_COPY_ENTRY(forceredraw);
    QX_COPY_ENTRY(getstringidentifier);
    QX_COPY_ENTRY(getstringidentifiers);
    QX_COPY_ENTRY(getintidentifier);
    QX_COPY_ENTRY(identifierisstring);
    QX_COPY_ENTRY(utf8fromidentifier);
    QX_COPY_ENTRY(intfromidentifier);
    QX_COPY_ENTRY(createobject);
    QX_COPY_ENTRY(retainobject);
    QX_COPY_ENTRY(releaseobject);
}

#undef QX_COPY_ENTRY

const NPNetscapeFuncs& BrowserFunctions() { return browserFunctions; }

void* BrowserAlloc(uint32_t size) {
    return browserFunctions.memalloc ? browserFunctions.memalloc(size) : nullptr;
}

}  // namespace qxnetscape
