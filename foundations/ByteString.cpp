/*
 * Converts between icu::UnicodeString and 8-bit text. Text for the wire passes through a
 * ByteString, which opens an ICU converter for that one conversion and keeps only the resulting
 * bytes; received bytes are cut at their first zero and decoded directly.
 */
#include "ByteString.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <unicode/ucnv.h>

namespace UnicodeStrUtils {

namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterHandle = std::unique_ptr<UConverter, ConverterCloser>;

ConverterHandle OpenConverter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    ConverterHandle converter(ucnv_open(name, &status));
    if (U_FAILURE(status) || !converter) {
        // A std::string cannot be built from null, so the name of ICU's default converter is shown
        // instead.
        std::string shown = name ? std::string(name)
                                 : std::string(ucnv_getDefaultName()) + " (default)";
        throw std::runtime_error("Unable to open the converter: " + shown);
    }
    return converter;
}

size_t TerminatedLength(const char* bytes, size_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    return zero ? static_cast<const char*>(zero) - bytes : size;
}

}  // namespace

ByteString::ByteString(const icu::UnicodeString& text, const char* converterName) : length_(0) {
    // Returns before any converter is opened, so here even an unknown converter name raises no
    // error.
    if (text.isBogus() || text.isEmpty()) {
        data_.reset(new char[4]());
        return;
    }
    ConverterHandle converter = OpenConverter(converterName);
    UErrorCode status = U_ZERO_ERROR;
    // Only measures: with no room given, ICU returns the length needed and reports an overflow,
    // which is the expected outcome.
    int32_t needed = text.extract(nullptr, 0, converter.get(), status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR)
        throw std::runtime_error("Unable to convert the UnicodeString.");
    // The buffer starts zeroed, so 5 converted bytes get 9 allocated and the last four stay zero.
    boost::shared_array<char> bytes(new char[needed + 4]());
    // ICU functions do nothing when handed a failed status, so the overflow must be cleared first.
    status = U_ZERO_ERROR;
    text.extract(bytes.get(), needed + 4, converter.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unable to convert the UnicodeString.");
    data_ = bytes;
    length_ = needed;
}

std::string ToWireString(const icu::UnicodeString& text) {
    ByteString bytes(text, "iso-8859-1");
    return std::string(bytes.data());
}

icu::UnicodeString DecodeLatin1(const char* bytes, size_t size) {
    size_t length = TerminatedLength(bytes, size);
    return icu::UnicodeString(bytes, static_cast<int32_t>(length), "iso-8859-1");
}

std::string ToUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString DecodeInvariant(const char* bytes, size_t size) {
    size_t length = TerminatedLength(bytes, size);
    return icu::UnicodeString(bytes, static_cast<int32_t>(length), icu::UnicodeString::kInvariant);
}

}  // namespace UnicodeStrUtils
