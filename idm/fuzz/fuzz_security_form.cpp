// Fuzzes the login form reader on any page: finding the form, its input
// tags and their attributes, and the posted body with the character
// references decoded. Any page gives a form or a reason; a form's body
// is plain form encoding (no byte outside its alphabet).
#include <fennic/idm/SecurityCheckForm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using fennic::idm::HttpUtils;
using fennic::idm::SecurityCheckForm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpUtils::Response page;
    page.responseCode = 200;
    page.body.assign(reinterpret_cast<const char*>(data), size);
    SecurityCheckForm* parsed = nullptr;
    const SecurityCheckForm::Result result =
        SecurityCheckForm::parse(parsed, page, "https://uc.example/app?goto=x");
    if ((result == SecurityCheckForm::SUCCESS) != (parsed != nullptr))
        std::abort();
    if (SecurityCheckForm::isSecurityCheckForm(page.body) !=
        (result != SecurityCheckForm::NOT_SECURITY_CHECK_FORM &&
         result != SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM))
        std::abort();
    std::unique_ptr<SecurityCheckForm> form(parsed);
    if (!form)
        return 0;
    std::string body;
    if (form->getPostFields(body) == SecurityCheckForm::SUCCESS) {
        for (unsigned char c : body)
            if (!std::isalnum(c) && std::string_view("*-._+%=&").find(char(c)) == std::string_view::npos)
                std::abort();
    }
    return 0;
}
