// On Windows the adapter's COM and OLE Automation are the platform's own: this header stands
// where the Linux build finds its stand-in, so that the adapter's sources compile unchanged on
// both. The adapter keeps its text in ICU's char16_t units, which on Windows are the same
// 16-bit units as OLECHAR; the overloads below let it hand them to the BSTR allocators.
#ifndef QX_IE_WINDOWS_COM_H
#define QX_IE_WINDOWS_COM_H

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#include <olectl.h>

static_assert(sizeof(OLECHAR) == sizeof(char16_t), "OLECHAR must be a 16-bit unit.");

inline BSTR SysAllocString(const char16_t* text) {
    return ::SysAllocString(reinterpret_cast<const OLECHAR*>(text));
}

inline BSTR SysAllocStringLen(const char16_t* text, UINT length) {
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), length);
}

// The platform declares the source without const although it only reads it.
inline HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags,
                                 VARTYPE type) {
    return ::VariantChangeType(dest, const_cast<VARIANTARG*>(src), flags, type);
}
inline HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID locale,
                                   USHORT flags, VARTYPE type) {
    return ::VariantChangeTypeEx(dest, const_cast<VARIANTARG*>(src), locale, flags, type);
}

#endif
