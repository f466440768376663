#include "com/Com.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Stored and handed back for callers; the conversions and comparisons below do not consult it.
thread_local LCID t_threadLocale = LOCALE_USER_DEFAULT;

// The allocation keeps the prefix and the terminator: [uint32 bytes][units...][0].
constexpr size_t kPrefix = sizeof(uint32_t);

// Steps back from the text to the start of the malloc block, so it may be given just a non-null
// BSTR made by the allocators below.
uint32_t* PrefixOf(BSTR text) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

}  // namespace

// Looks the code up in two passes, then appends its number, so E_POINTER gives "A required pointer
// was null (0x80004003)." A code without a text of its own, such as DISP_E_OVERFLOW, falls back to
// a general sentence chosen by its sign bit.
std::string DescribeHResult(HRESULT hr) {
    const char* text = nullptr;
    switch (hr) {
        case S_OK: text = "The operation succeeded"; break;
        case S_FALSE: text = "The operation succeeded with a negative answer"; break;
        case E_NOTIMPL: text = "The operation is not implemented"; break;
        case E_NOINTERFACE: text = "The object does not support the interface asked for"; break;
        case E_POINTER: text = "A required pointer was null"; break;
        case E_FAIL: text = "The operation failed"; break;
        case E_UNEXPECTED: text = "An unexpected failure occurred"; break;
        case E_OUTOFMEMORY: text = "Memory ran out"; break;
        case E_INVALIDARG: text = "An argument was invalid"; break;
        case CLASS_E_NOAGGREGATION: text = "The class cannot be aggregated"; break;
        case CLASS_E_CLASSNOTAVAILABLE: text = "The module does not provide the class"; break;
        case REGDB_E_CLASSNOTREG: text = "The class is not registered"; break;
        case DISP_E_MEMBERNOTFOUND: text = "The member was not found"; break;
        case DISP_E_TYPEMISMATCH: text = "An argument has the wrong type"; break;
        case DISP_E_UNKNOWNNAME: text = "The name is unknown"; break;
        case DISP_E_BADPARAMCOUNT: text = "The number of arguments is wrong"; break;
        case DISP_E_EXCEPTION: text = "The script or registrar reported an error"; break;
        case TYPE_E_LIBNOTREGISTERED: text = "The type library is not registered"; break;
        case TYPE_E_CANTLOADLIBRARY: text = "The type library could not be loaded"; break;
        case TYPE_E_REGISTRYACCESS: text = "The registry could not be accessed"; break;
        default: break;
    }
    if (text == nullptr) {
        // The Win32 errors wrapped as 0x8007xxxx are unsigned constants, which would be narrowing
        // as case labels on the signed HRESULT; hence the cast and a second switch. E_OUTOFMEMORY
        // and E_INVALIDARG lie in the same range but were matched above.
        switch (static_cast<uint32_t>(hr)) {
            case 0x80070000u | ERROR_FILE_NOT_FOUND: text = "A file was not found"; break;
            case 0x80070000u | ERROR_ACCESS_DENIED: text = "Access was denied"; break;
            case 0x80070000u | ERROR_INSUFFICIENT_BUFFER:
                text = "The module path is too long to register";
                break;
            case 0x80070000u | ERROR_MOD_NOT_FOUND: text = "The module could not be loaded"; break;
            case 0x80070000u | ERROR_PROC_NOT_FOUND:
                text = "The module lacks the entry point";
                break;
            case 0x80070000u | ERROR_RESOURCE_TYPE_NOT_FOUND:
            case 0x80070000u | ERROR_RESOURCE_NAME_NOT_FOUND:
            case 0x80070000u | ERROR_RESOURCE_DATA_NOT_FOUND:
                text = "A resource is missing from the module";
                break;
            case 0x80070000u | ERROR_REGISTRY_CORRUPT:
                text = "The registry file is not in the .reg format";
                break;
            case 0x80070000u | ERROR_WRITE_FAULT: text = "The registry could not be written"; break;
            default: text = SUCCEEDED(hr) ? "The operation succeeded" : "The operation failed";
        }
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s (0x%08X).", text, static_cast<unsigned>(hr));
    return buf;
}

LCID GetThreadLocale() { return t_threadLocale; }

BOOL SetThreadLocale(LCID locale) {
    t_threadLocale = locale;
    return TRUE;
}

std::string GuidToString(REFGUID g) {
    // The text takes 38 characters and a terminator, so 40 bytes hold it.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Reads the digits into 16 bytes in text order and assembles the fields from them. Nothing is
// written to out until the whole text has been accepted.
bool GuidFromString(std::string_view text, GUID* out) {
    // Braces are stripped as a pair. A text with one brace has 37 characters and fails the length
    // test below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    int n = 0;
    for (size_t i = 0; i < text.size();) {
        // The groups between these dashes have 8, 4, 4, 4 and 12 digits. Each is even, so the
        // two-digit steps land exactly on the dashes, text[i + 1] stays inside the text, and n
        // ends at 16.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[i]);
        int lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    GUID g;
    // The first digits are the most significant, whatever the machine's byte order: "6F1E0000"
    // becomes 0x6F1E0000. Data4 is a plain byte array and is copied as it stands.
    g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
              bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    *out = g;
    return true;
}

// Allocates prefix, units and terminator in one block and returns a pointer just past the prefix.
// Two units take 4 + 6 = 10 bytes and the prefix holds 4, as the terminator is not counted. The
// length is taken from the caller, so zero units inside the text are kept.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Keeps the byte count plus prefix and terminator within 32 bits; a longer request is answered
    // like exhausted memory.
    if (length > (std::numeric_limits<uint32_t>::max() - kPrefix) / sizeof(OLECHAR) - 1) {
        return nullptr;
    }
    void* block = std::malloc(kPrefix + (size_t{length} + 1) * sizeof(OLECHAR));
    if (block == nullptr) return nullptr;
    *static_cast<uint32_t*>(block) = length * sizeof(OLECHAR);
    BSTR result = reinterpret_cast<BSTR>(static_cast<char*>(block) + kPrefix);
    if (text != nullptr) {
        std::memcpy(result, text, length * sizeof(OLECHAR));
    } else {
        std::memset(result, 0, length * sizeof(OLECHAR));
    }
    result[length] = 0;
    return result;
}

// Measures up to the first zero unit, so text with embedded zeros needs SysAllocStringLen instead.
// Null stays null, which is a valid empty BSTR.
BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    // The block malloc returned starts at the prefix, so that address, not the text pointer, goes
    // to free.
    if (text != nullptr) std::free(PrefixOf(text));
}

// Reads the stored count instead of searching for a terminator, so embedded zeros count towards
// the length.
UINT SysStringByteLen(BSTR text) { return text == nullptr ? 0 : *PrefixOf(text); }

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// Decodes one sequence per round: the lead byte gives the number of continuation bytes, and the
// finished code point is checked before it is written as one or two units.
std::u16string Utf8ToUtf16(std::string_view in) {
    std::u16string out;
    // An upper bound: no input byte yields more than one unit, and a four-byte sequence yields
    // two.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // A stray continuation byte or an invalid lead byte is replaced alone, and decoding
            // resumes at the next byte.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        size_t j = 1;
        // On a failure j stays at the offending byte, or at the end of the input, and the error
        // branch below uses it to resume there.
        for (; ok && j <= extra; ++j) {
            if (i + j >= in.size()) {
                ok = false;
                break;
            }
            unsigned char d = static_cast<unsigned char>(in[i + j]);
            if ((d & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point that needs each number of continuation bytes, indexed by extra.
        // Anything below it is an overlong form: C0 80 decodes to 0, less than 0x80, and is
        // rejected.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\uFFFD';
            // A well-formed sequence with a forbidden value is skipped whole. A broken one is
            // skipped up to the byte that broke it: E2 82 41 gives one U+FFFD and then 'A', so the
            // valid character is not swallowed.
            i += ok ? extra + 1 : j;
            continue;
        }
        if (cp >= 0x10000) {
            // Above 0xFFFF the remaining 20 bits are split into two halves: U+1F600 becomes
            // 0xF600, whose upper ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

// Joins surrogate pairs into one code point and then writes one to four bytes by its size. The
// reservation is just a starting size, since a single unit can need three bytes.
std::string Utf16ToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra increment consumes the second unit, which would otherwise be read again as
            // a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

BSTR SysAllocStringUtf8(std::string_view text) {
    std::u16string wide = Utf8ToUtf16(text);
    // Empty text gives an allocated BSTR of length zero, not null, so a null result means that the
    // allocation failed.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Overwrites without releasing, so it suits fresh storage; a variant that owns something goes
// through VariantClear. Zeroing the whole struct also makes its pointers null.
void VariantInit(VARIANT* v) {
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    // Matches the exact type, so a by-reference kind such as VT_BYREF | VT_BSTR falls to the
    // default and the caller's string is left alone.
    switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH:
            if (v->pdispVal != nullptr) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) v->punkVal->Release();
            break;
        default: break;
    }
    // Resetting the variant drops the released pointer, so clearing it twice does not free twice.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    // Copying a variant onto itself must stop here; otherwise the duplicated value would replace
    // the original needlessly.
    if (dest == src) return S_OK;
    // Starts as a bitwise copy, and the branches below give it its own string or reference.
    // By-reference variants stay shallow, so both point at the same storage.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if (src->vt == VT_DISPATCH && src->pdispVal != nullptr) {
        src->pdispVal->AddRef();
    } else if (src->vt == VT_UNKNOWN && src->punkVal != nullptr) {
        src->punkVal->AddRef();
    }
    // Cleared after the new value is secured: if the string allocation fails dest is unchanged,
    // and an object that both variants hold is not released to zero first.
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

namespace {

// Hi32 is weighted by 2 to the power 64. With Lo64 = 12345, scale 2 and the negative sign the
// result is -123.45. A double holds 53 significant bits, so larger integers are rounded.
double DecimalToDouble(const DECIMAL& d) {
    double value = static_cast<double>(d.Hi32) * 18446744073709551616.0 +
                   static_cast<double>(d.Lo64);
    value /= std::pow(10.0, d.scale);
    return (d.sign & DECIMAL_NEG) != 0 ? -value : value;
}

// The numeric value of a variant of a number, boolean, empty or numeric text kind, by value or
// by reference.
HRESULT ToDouble(const VARIANT& v, double* out) {
    // Loads the referenced value into a local variant without the flag and converts that by the
    // rules below. The local merely borrows a BSTR, so it is not cleared.
    if ((v.vt & VT_BYREF) != 0) {
        if (v.byref == nullptr) return DISP_E_TYPEMISMATCH;
        VARIANT value;
        VariantInit(&value);
        value.vt = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
        switch (value.vt) {
            // A referenced variant may itself be by reference, so it is passed on whole rather
            // than copied out.
            case VT_VARIANT: return ToDouble(*v.pvarVal, out);
            case VT_I1: value.cVal = *v.pcVal; break;
            case VT_UI1: value.bVal = *v.pbVal; break;
            case VT_I2: value.iVal = *v.piVal; break;
            case VT_UI2: value.uiVal = *v.puiVal; break;
            case VT_I4: value.lVal = *v.plVal; break;
            case VT_UI4: value.ulVal = *v.pulVal; break;
            case VT_INT: value.intVal = *v.pintVal; break;
            case VT_UINT: value.uintVal = *v.puintVal; break;
            case VT_I8: value.llVal = *v.pllVal; break;
            case VT_UI8: value.ullVal = *v.pullVal; break;
            case VT_R4: value.fltVal = *v.pfltVal; break;
            case VT_R8: value.dblVal = *v.pdblVal; break;
            case VT_CY: value.cyVal = *v.pcyVal; break;
            case VT_DECIMAL: value.decVal = *v.pdecVal; break;
            case VT_BSTR: value.bstrVal = *v.pbstrVal; break;
            default: return DISP_E_TYPEMISMATCH;
        }
        return ToDouble(value, out);
    }
    switch (v.vt) {
        case VT_EMPTY: *out = 0.0; return S_OK;
        case VT_I1: *out = v.cVal; return S_OK;
        case VT_UI1: *out = v.bVal; return S_OK;
        case VT_I2: *out = v.iVal; return S_OK;
        case VT_UI2: *out = v.uiVal; return S_OK;
        case VT_I4: *out = v.lVal; return S_OK;
        case VT_UI4: *out = v.ulVal; return S_OK;
        case VT_INT: *out = v.intVal; return S_OK;
        case VT_UINT: *out = v.uintVal; return S_OK;
        // 64-bit integers beyond 2 to the power 53 may lose their low digits here.
        case VT_I8: *out = static_cast<double>(v.llVal); return S_OK;
        case VT_UI8: *out = static_cast<double>(v.ullVal); return S_OK;
        case VT_R4: *out = v.fltVal; return S_OK;
        case VT_R8: *out = v.dblVal; return S_OK;
        // Currency counts ten-thousandths, so 12345 is 1.2345.
        case VT_CY: *out = static_cast<double>(v.cyVal.int64) / 10000.0; return S_OK;
        case VT_DECIMAL:
            if (v.decVal.scale > 28) return DISP_E_OVERFLOW;
            *out = DecimalToDouble(v.decVal);
            return S_OK;
        // True is -1 as in automation, and any non-zero boolVal counts as true.
        case VT_BOOL: *out = v.boolVal != 0 ? -1.0 : 0.0; return S_OK;
        case VT_BSTR: {
            std::string text = Utf16ToUtf8(BstrView(v.bstrVal));
            size_t first = text.find_first_not_of(" \t");
            size_t last = text.find_last_not_of(" \t");
            // Blank text is a type mismatch, unlike VT_EMPTY, which reads as 0.
            if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
            text = text.substr(first, last - first + 1);
            // Decimal numbers only: strtod would also take hex floats, "inf" and "nan".
            for (char c : text) {
                // The loop covers the string's full length, so an embedded zero unit is refused
                // here too, before strtod could take it for the end.
                if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' ||
                      c == 'E')) {
                    return DISP_E_TYPEMISMATCH;
                }
            }
            char* end = nullptr;
            errno = 0;
            double d = std::strtod(text.c_str(), &end);
            // The character filter admits "1.5e" and "1-2"; strtod stops part-way through them,
            // and the leftover text makes them a mismatch.
            if (end == text.c_str() || *end != '\0') return DISP_E_TYPEMISMATCH;
            // ERANGE is also set on underflow, so the infinity test tells the two apart: "1e999"
            // overflows, while "1e-999" is accepted as the tiny or zero value strtod returned.
            if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
            *out = d;
            return S_OK;
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}

// Rounds before checking the inclusive limits. For VT_I2, 32767.4 becomes 32767 and fits, while
// 32767.5 rounds to the even 32768 and overflows. Infinities fail the same comparison.
HRESULT ToInteger(double d, double lo, double hi, double* rounded) {
    if (std::isnan(d)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(d);  // the default rounding mode rounds half to even
    if (r < lo || r > hi) return DISP_E_OVERFLOW;
    *rounded = r;
    return S_OK;
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, WORD flags, VARTYPE vt) {
    return VariantChangeType(dest, src, flags, vt);
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD /*flags*/, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    VARIANT result;
    VariantInit(&result);
    // Equal types are copied without looking at the target, so kinds this function cannot
    // otherwise produce, such as VT_DISPATCH, also succeed here.
    if (src->vt == vt) {
        HRESULT hr = VariantCopy(&result, src);
        if (FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
        double d = 0.0;
        std::string text;
        switch (src->vt) {
            // The text stays empty, giving an allocated BSTR of length zero.
            case VT_EMPTY: break;
            case VT_BOOL: text = src->boolVal != 0 ? "True" : "False"; break;
            case VT_I2:
            case VT_I4: text = std::to_string(src->vt == VT_I2 ? src->iVal : src->lVal); break;
            case VT_R4:
            case VT_R8: {
                d = src->vt == VT_R4 ? src->fltVal : src->dblVal;
                char buf[32];
                // Fifteen significant digits hide binary rounding noise, so 0.1 prints as "0.1";
                // 1e20 prints as "1e+20".
                std::snprintf(buf, sizeof buf, "%.15g", d);
                text = buf;
                break;
            }
            default: {
                // Follows the reference before choosing the text, so a boolean inside gives "True"
                // rather than the "-1" it would get as a number.
                if (src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal != nullptr) {
                    return VariantChangeType(dest, src->pvarVal, 0, vt);
                }
                if (src->vt == VT_NULL || src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) {
                    return DISP_E_TYPEMISMATCH;
                }
                // The other integer kinds, currency and decimals go through a double and fifteen
                // digits, so the 64-bit value 1234567890123456789 becomes "1.23456789012346e+18".
                HRESULT hr = ToDouble(*src, &d);
                if (FAILED(hr)) return hr;
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.15g", d);
                text = buf;
                break;
            }
        }
        result.vt = VT_BSTR;
        result.bstrVal = SysAllocStringUtf8(text);
        if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else {
        double d = 0.0;
        // The source is read before the target type is examined, so an unreadable source reports
        // its own error even when the target is unsupported too.
        HRESULT hr = ToDouble(*src, &d);
        if (FAILED(hr)) return hr;
        double r = 0.0;
        switch (vt) {
            case VT_R8: result.dblVal = d; break;
            case VT_R4:
                // Finite values beyond the float range, such as 1e39, overflow. Infinities and NaN
                // pass, as a float can represent them.
                if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
                    return DISP_E_OVERFLOW;
                }
                result.fltVal = static_cast<float>(d);
                break;
            case VT_I4:
                hr = ToInteger(d, -2147483648.0, 2147483647.0, &r);
                if (FAILED(hr)) return hr;
                result.lVal = static_cast<LONG>(r);
                break;
            case VT_I2:
                hr = ToInteger(d, -32768.0, 32767.0, &r);
                if (FAILED(hr)) return hr;
                result.iVal = static_cast<SHORT>(r);
                break;
            case VT_BOOL: result.boolVal = d != 0.0 ? VARIANT_TRUE : VARIANT_FALSE; break;
            default: return DISP_E_BADVARTYPE;
        }
        result.vt = vt;
    }
    // From here nothing can fail. result owns its string or reference separately from src, so
    // clearing dest is harmless even when both are the same variant, and the assignment hands that
    // ownership to dest.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

// Answers with the VARCMP codes, which are all success values: "less" is 0, the same as S_OK, so
// testing for S_OK does not test for equality. A text that is a prefix of the other sorts first,
// as "ab" before "abc".
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID /*locale*/, ULONG flags) {
    if (flags != 0) return E_INVALIDARG;
    int c = BstrView(left).compare(BstrView(right));
    return c < 0 ? VARCMP_LT : (c == 0 ? VARCMP_EQ : VARCMP_GT);
}
