// The web container's login form: found in a page, parsed into fields and posted back.
#include <fennic/idm/SecurityCheckForm.h>

#include "IdmLog.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace fennic {
namespace idm {

namespace {

const char* const kSecurityCheck = "j_security_check";

SecurityCheckForm::Result extractForm(const std::string& body, std::string& form) {
    const size_t start = body.find("<form");
    if (start == std::string::npos) {
        IDM_ERROR("extractForm", "security_check_form not in buffer");
        return SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM;
    }
    const std::string closing = "</form>";
    const size_t end = body.find(closing, start);
    if (end == std::string::npos) {
        IDM_ERROR("extractForm", "security_check_form malformed");
        return SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM;
    }
    form = "<body>" + body.substr(start, end + closing.size() - start) + "</body>";
    if (form.find(std::string("action=\"") + kSecurityCheck + "\"") == std::string::npos) {
        IDM_ERROR("extractForm", "form is not a j_security_check form");
        return SecurityCheckForm::NOT_SECURITY_CHECK_FORM;
    }
    return SecurityCheckForm::SUCCESS;
}

// Every tag from "<input" through the first ">" after it.
SecurityCheckForm::Result getInputLines(const std::string& form, std::vector<std::string>& lines) {
    for (size_t start = form.find("<input"); start != std::string::npos;
         start = form.find("<input", start)) {
        const size_t end = form.find('>', start);
        if (end == std::string::npos) {
            IDM_ERROR("getInputLines", "failed to find end of input line");
            return SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM;
        }
        lines.push_back(form.substr(start, end + 1 - start));
        start = end + 1;
    }
    return SecurityCheckForm::SUCCESS;
}

// The text of the attribute in double quotes; "" when it is missing.
std::string attributeValue(const std::string& tag, const std::string& attribute) {
    const std::string opening = attribute + "=\"";
    const size_t start = tag.find(opening);
    if (start == std::string::npos)
        return std::string();
    const size_t from = start + opening.size();
    const size_t end = tag.find('"', from);
    if (end == std::string::npos)
        return std::string();
    return tag.substr(from, end - from);
}

std::string getName(const std::string& tag) {
    const std::string name = attributeValue(tag, "name");
    if (!name.empty())
        IDM_DEBUG("getName", "\n name " << name);
    return name;
}

// The value is never logged: the form carries the password or the single
// sign-on token.
std::string getFieldValue(const std::string& tag) {
    return attributeValue(tag, "value");
}

SecurityCheckForm::Result getInputFields(const std::string& form,
                                         std::vector<SecurityCheckForm::Field>& fields) {
    if (form.empty()) {
        IDM_ERROR("getInputFields", "form is empty");
        return SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM;
    }
    std::vector<std::string> lines;
    const SecurityCheckForm::Result result = getInputLines(form, lines);
    if (result != SecurityCheckForm::SUCCESS)
        return result;
    for (const std::string& line : lines) {
        fields.emplace_back(getName(line), getFieldValue(line));
        IDM_DEBUG("getInputFields", "field [" << fields.back().first << "] "
                                              << (fields.back().second.empty() ? "without" : "with")
                                              << " a value");
    }
    return SecurityCheckForm::SUCCESS;
}

void appendUtf8(std::string& out, unsigned long code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// How far after its "&" a reference's ";" may stand ("&#x10FFFF;" and the
// names fit): a ";" further on ends no reference of this "&".
constexpr size_t kReferenceReach = 10;

// The text an attribute value of the page stands for: character references
// (the five predefined names, decimal and hexadecimal numbers) decoded; any
// other "&" stays as it is. Each "&" looks only as far as a reference can
// reach, so the work grows with the text, whatever it holds.
std::string decodeCharacterReferences(const std::string& text) {
    static const struct {
        const char* name;
        char character;
    } named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t semicolon = std::string::npos;
        if (text[i] == '&') {
            const size_t offset = std::string_view(text).substr(i + 1, kReferenceReach).find(';');
            if (offset != std::string_view::npos)
                semicolon = i + 1 + offset;
        }
        if (semicolon == std::string::npos) {
            out += text[i++];
            continue;
        }
        const std::string entity = text.substr(i + 1, semicolon - i - 1);
        bool decoded = false;
        if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string digits = entity.substr(hex ? 2 : 1);
            char* end = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (!digits.empty() && end && *end == '\0' &&
                std::isxdigit(static_cast<unsigned char>(digits[0]))) {
                appendUtf8(out, code);
                decoded = true;
            }
        } else {
            for (const auto& candidate : named) {
                if (entity == candidate.name) {
                    out += candidate.character;
                    decoded = true;
                    break;
                }
            }
        }
        if (decoded) {
            i = semicolon + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stand as
// they are, a blank becomes "+", every other byte "%XX".
std::string formUrlEncode(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

SecurityCheckForm::Result convertHttpResult(HttpUtilsResult::Result httpResult) {
    SecurityCheckForm::Result result;
    switch (httpResult) {
    case HttpUtilsResult::SUCCESS:
        result = SecurityCheckForm::SUCCESS;
        break;
    case HttpUtilsResult::URL_NOT_SET_ERROR:
    case HttpUtilsResult::HTTP_CONFIGURATION_ERROR:
        result = SecurityCheckForm::INTERNAL_ERROR;
        break;
    case HttpUtilsResult::UNRESOLVED_HOST_ERROR:
        result = SecurityCheckForm::FAILED_TO_RESOLVED_HOST;
        break;
    case HttpUtilsResult::HOST_UNREACHABLE_ERROR:
    case HttpUtilsResult::CONNECTION_TIMEOUT_ERROR:
        result = SecurityCheckForm::FAILED_TO_CONNECT;
        break;
    case HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR:
        result = SecurityCheckForm::FAILED_TO_VALIDATE_SERVER_CERT;
        break;
    default:
        result = SecurityCheckForm::UNKNOWN_ERROR;
        break;
    }
    IDM_INFO("convertHttpResult", "httpResult [" << httpResult
                                                 << "] coverted to SecurityCheckForm Result ["
                                                 << result << "]");
    return result;
}

} // namespace

SecurityCheckForm::SecurityCheckForm(const std::string& url, const std::vector<Field>& formFields)
    : postUrl(url), fields(formFields) {
    const size_t query = postUrl.find('?');
    if (query != std::string::npos) {
        IDM_DEBUG("SecurityCheckForm::SecurityCheckForm",
                  "Found query parameters in the url, removing");
        postUrl.erase(query);
    }
    if (!postUrl.empty() && postUrl.back() == '/')
        postUrl += kSecurityCheck;
    else
        postUrl += std::string("/") + kSecurityCheck;
}

bool SecurityCheckForm::isSecurityCheckForm(const std::string& body) {
    std::string form;
    const bool result = extractForm(body, form) == SUCCESS;
    IDM_DEBUG("SecurityCheckForm::isSecurityCheckForm", "result : " << (result ? 1 : 0));
    return result;
}

SecurityCheckForm::Result SecurityCheckForm::parse(SecurityCheckForm*& form,
                                                   const HttpUtils::Response& page,
                                                   const std::string& url) {
    std::string text;
    Result result = extractForm(page.body, text);
    if (result != SUCCESS)
        return result;
    std::vector<Field> fields;
    result = getInputFields(text, fields);
    if (result != SUCCESS)
        return result;
    form = new SecurityCheckForm(url, fields);
    return SUCCESS;
}

SecurityCheckForm::Result SecurityCheckForm::getPostFields(std::string& out) const {
    out.clear();
    bool first = true;
    for (const Field& field : fields) {
        if (field.second.empty()) {
            IDM_ERROR("SecurityCheckForm::getPostFields", "Form does not contain a value for ["
                                                              << field.first
                                                              << "] the form cannot be submitted");
            return FORM_MISSING_VALUES;
        }
        if (!first)
            out += '&';
        first = false;
        out += formUrlEncode(decodeCharacterReferences(field.first));
        out += '=';
        out += formUrlEncode(decodeCharacterReferences(field.second));
    }
    return SUCCESS;
}

SecurityCheckForm::Result SecurityCheckForm::post(HttpUtils& transport,
                                                  HttpUtils::Response& out) const {
    HttpUtils::Request request;
    request.url = postUrl;
    request.method = 1;
    const Result result = getPostFields(request.body);
    if (result != SUCCESS)
        return result;
    HttpUtils::Response response;
    const HttpUtilsResult::Result httpResult = transport.execute(request, response);
    out = response;
    if (httpResult != HttpUtilsResult::SUCCESS) {
        IDM_ERROR("SecurityCheckForm::post", "failed to post security form");
        return convertHttpResult(httpResult);
    }
    return SUCCESS;
}

} // namespace idm
} // namespace fennic
