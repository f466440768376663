// A UnicodeString converted to 8-bit bytes through a named ICU converter ("iso-8859-1" on the
// wire, "utf-8" for browser results, null for ICU's default). Copies share the same immutable
// bytes; the data is followed by four zero bytes so it is terminated in any encoding.
#ifndef QX_FOUNDATIONS_BYTE_STRING_H
#define QX_FOUNDATIONS_BYTE_STRING_H

#include <cstdint>
#include <string>

#include <boost/shared_array.hpp>
#include <unicode/unistr.h>

namespace UnicodeStrUtils {

class ByteString {
public:
    // Throws std::runtime_error when the converter cannot be opened or the text not converted.
    ByteString(const icu::UnicodeString& text, const char* converterName);
    virtual ~ByteString() = default;

    const char* data() const { return data_.get(); }
    int32_t length() const { return length_; }

private:
    boost::shared_array<char> data_;
    int32_t length_;
};

// The bytes of text in ISO-8859-1 up to the first zero byte, as the wire wants them.
std::string ToWireString(const icu::UnicodeString& text);

// The text as UTF-8, the form the programs print and the bridge sends.
std::string ToUtf8(const icu::UnicodeString& text);

// Received text: bytes up to the first zero byte or `size`, whichever comes first.
icu::UnicodeString DecodeLatin1(const char* bytes, size_t size);
icu::UnicodeString DecodeInvariant(const char* bytes, size_t size);

}  // namespace UnicodeStrUtils

#endif
