// The class library's COM exception: an HRESULT thrown as a C++ exception.
#pragma once

#include <win32/com.h>

#include <exception>

class WIN32_CXX_API _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr) noexcept : hr_(hr) {}
    HRESULT Error() const noexcept { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

private:
    HRESULT hr_;
};

[[noreturn]] inline void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}
