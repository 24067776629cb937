// fennic::Data: whole-file reads and writes of a byte buffer.
#include <fennic/Data.h>

#include <cstdio>
#include <cstdlib>

namespace fennic {

Data::Data(std::string path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return;
    long long length = -1;
    if (fseeko(file, 0, SEEK_END) == 0)
        length = ftello(file);
    if (length > 0 && length <= static_cast<long long>(kMaxFileSize) &&
        fseeko(file, 0, SEEK_SET) == 0) {
        auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
        if (buffer && std::fread(buffer, 1, static_cast<size_t>(length), file) ==
                          static_cast<size_t>(length)) {
            bytes_ = buffer;
            size_ = static_cast<unsigned>(length);
            owned_ = true;
        } else {
            std::free(buffer);
        }
    }
    std::fclose(file);
}

Data::~Data() {
    if (owned_)
        std::free(bytes_);
}

bool Data::writeToFile(std::string path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = bytes_ && size_ != 0 && std::fwrite(bytes_, 1, size_, file) == size_;
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

} // namespace fennic
