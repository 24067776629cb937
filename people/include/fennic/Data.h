// fennic::Data: a byte buffer read whole from a file or written whole to one;
// contact photos travel in it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fennic {

class Data {
public:
    // Files larger than this are refused: the buffer stays empty.
    static constexpr unsigned kMaxFileSize = 64u * 1024u * 1024u;

    // Reads the whole file at the UTF-8 path; a file that cannot be opened,
    // read or is larger than kMaxFileSize leaves the buffer empty and unowned.
    explicit Data(std::string path);
    virtual ~Data();

    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // True only when the file opened and every byte was written and flushed;
    // an empty buffer still creates (or empties) the file and answers false.
    bool writeToFile(std::string path) const;

    unsigned getSize() const { return size_; }
    const unsigned char* getBytes() const { return bytes_; }

private:
    unsigned char* bytes_ = nullptr;
    unsigned size_ = 0;
    bool owned_ = false;
};

} // namespace fennic
