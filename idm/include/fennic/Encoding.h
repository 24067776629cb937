// fennic/Encoding.h - 64-character alphabets (Base64 and Base64url) and the encoder over them.
#ifndef FENNIC_ENCODING_H
#define FENNIC_ENCODING_H

#include <fennic/idm/Export.h>

#include <string>

namespace fennic {

class FENNIC_IDM_API Encoding {
public:
    virtual ~Encoding();
    // The 64 output characters, value 0 first.
    virtual const char* alphabet() const = 0;
    // 256 entries indexed by input byte: the character's value, 0 for the
    // padding character, 0xFF for any other byte.
    virtual const unsigned char* decodeTable() const = 0;
    // Appended once per missing padding position when encoding.
    virtual const char* encodePadding() const = 0;
    // The padding of encoded input.
    virtual const char* decodePadding() const = 0;
    virtual bool isUrlSafe() const = 0;
};

// The standard alphabet, padded with "=".
class FENNIC_IDM_API Base64Encoding : public Encoding {
public:
    const char* alphabet() const override;
    const unsigned char* decodeTable() const override;
    const char* encodePadding() const override;
    const char* decodePadding() const override;
    bool isUrlSafe() const override;
};

// The URL-safe alphabet; its padding is written percent-encoded ("%3D").
class FENNIC_IDM_API Base64urlEncoding : public Encoding {
public:
    const char* alphabet() const override;
    const unsigned char* decodeTable() const override;
    const char* encodePadding() const override;
    const char* decodePadding() const override;
    bool isUrlSafe() const override;
};

class FENNIC_IDM_API TextEncoder {
public:
    // The encoding is borrowed and must outlive the encoder.
    explicit TextEncoder(const Encoding* encoding);

    // Null bytes or length 0 give "". With line breaks, "\r\n" follows every
    // 72 characters of output.
    std::string encode(const unsigned char* bytes, unsigned length, bool insertLineBreaks) const;

private:
    const Encoding* encoding;
};

// The process's Base64 encoder.
FENNIC_IDM_API std::string encodeBase64(const unsigned char* bytes, unsigned length,
                                        bool insertLineBreaks);

} // namespace fennic

#endif // FENNIC_ENCODING_H
