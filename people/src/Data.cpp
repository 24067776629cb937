// fennic::Data: whole-file reads and writes of a byte buffer.
#include <fennic/Data.h>
#include <fennic/StringUtils.h>

#include <windows.h>

#include <cstdlib>

namespace fennic {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads exactly `size` bytes; false when the file ended or failed first.
bool readAll(HANDLE file, unsigned char* buffer, unsigned size) {
    DWORD got = 0;
    return ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

} // namespace

Data::Data(std::string path) {
    std::wstring wide = StringUtils::utf8ToWide(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER length;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 &&
        length.QuadPart <= static_cast<LONGLONG>(kMaxFileSize)) {
        auto size = static_cast<unsigned>(length.QuadPart);
        auto* buffer = static_cast<unsigned char*>(std::malloc(size));
        if (buffer && readAll(file, buffer, size)) {
            bytes_ = buffer;
            size_ = size;
            owned_ = true;
        } else {
            std::free(buffer);
        }
    }
    CloseHandle(file);
}

Data::~Data() {
    if (owned_)
        std::free(bytes_);
}

bool Data::writeToFile(std::string path) const {
    std::wstring wide = StringUtils::utf8ToWide(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = bytes_ && size_ != 0 && WriteFile(file, bytes_, size_, &written, nullptr) &&
              written == size_;
    ok = CloseHandle(file) && ok;
    return ok;
}

} // namespace fennic
