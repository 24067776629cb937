// A private MIT Kerberos KDC in a temporary folder, and the client and acceptor calls tests need.
#include <kdctest/TestKdc.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kdctest {

namespace {

// The full path of a program of the Kerberos server packages, which live in
// the administrators' folders that a user's PATH may lack.
std::string findProgram(const std::string& name) {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        for (size_t start = 0;;) {
            const size_t colon = list.find(':', start);
            folders.push_back(list.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/local/sbin"})
        folders.push_back(folder);
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// A port of 127.0.0.1 that was free a moment ago (TCP and UDP).
int freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool udpFree =
            port && bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(udp);
        close(tcp);
        if (udpFree)
            return port;
    }
    return 0;
}

bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string gssError(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 context = 0, ignored;
        do {
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            gss_display_status(&ignored, type == GSS_C_GSS_CODE ? major : minor, type, GSS_C_NO_OID,
                               &context, &message);
            if (!text.empty())
                text += "; ";
            text.append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&ignored, &message);
        } while (context != 0);
    }
    return text;
}

std::string krb5Error(krb5_context context, krb5_error_code code) {
    const char* message = krb5_get_error_message(context, code);
    std::string text = message ? message : "Kerberos error";
    krb5_free_error_message(context, message);
    return text;
}

// Starts the program with its output appended to `log`; -1 with `error` set
// when it could not start.
pid_t spawnLogged(const std::string& path, std::vector<std::string> arguments,
                  const std::string& log, std::string& error) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = path + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

} // namespace

TestKdc::TestKdc(const std::string& realm) : realm_(realm) {}

TestKdc::~TestKdc() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool TestKdc::run(const std::string& program, const std::string& arguments) {
    const std::string path = findProgram(program);
    if (path.empty()) {
        error_ = program + " not found (install krb5-kdc and krb5-admin-server)";
        return false;
    }
    // Arguments are separated by blanks; a part in double quotes is one.
    std::vector<std::string> parts{path};
    std::string current;
    bool quoted = false, any = false;
    for (char c : arguments) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !current.empty())
                parts.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty())
        parts.push_back(current);
    const std::string log = folder_ + "/admin.log";
    const pid_t pid = spawnLogged(path, parts, log, error_);
    if (pid < 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = program + " " + arguments + " failed; see " + log;
        return false;
    }
    return true;
}

bool TestKdc::kadmin(const std::string& query) {
    return run("kadmin.local", "-r " + realm_ + " -q \"" + query + "\"");
}

bool TestKdc::start() {
    char pattern[] = "/tmp/ostwick-kdc-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    setenv("KRB5_CONFIG", (folder_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (folder_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + folder_ + "/ccache").c_str(), 1);
    setenv("KRB5RCACHETYPE", "none", 1);
    unsetenv("KRB5_KTNAME");
    unsetenv("KRB5_CLIENT_KTNAME");

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        if (!port_) {
            error_ = "no free port";
            return false;
        }
        const std::string port = std::to_string(port_);
        std::ofstream(folder_ + "/krb5.conf")
            << "[libdefaults]\n"
            << "  default_realm = " << realm_ << "\n"
            << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
            << "  rdns = false\n  dns_canonicalize_hostname = false\n"
            << "  udp_preference_limit = 1\n"
            << "[realms]\n  " << realm_ << " = {\n    kdc = 127.0.0.1:" << port << "\n  }\n";
        std::ofstream(folder_ + "/kdc.conf")
            << "[kdcdefaults]\n  kdc_ports = " << port << "\n  kdc_tcp_ports = " << port << "\n"
            << "[realms]\n  " << realm_ << " = {\n"
            << "    database_name = " << folder_ << "/principal\n"
            << "    key_stash_file = " << folder_ << "/stash\n"
            << "    acl_file = " << folder_ << "/kadm5.acl\n"
            << "    kdc_listen = 127.0.0.1:" << port << "\n"
            << "    kdc_tcp_listen = 127.0.0.1:" << port << "\n  }\n"
            << "[logging]\n  kdc = FILE:" << folder_ << "/kdc.log\n";
        if (attempt == 0 && !run("kdb5_util", "-r " + realm_ + " create -s -P ostwick-master"))
            return false;
        if (launch())
            return true;
    }
    return false;
}

bool TestKdc::launch() {
    const std::string path = findProgram("krb5kdc");
    if (path.empty()) {
        error_ = "krb5kdc not found (install krb5-kdc)";
        return false;
    }
    const pid_t pid =
        spawnLogged(path, {path, "-n", "-r", realm_}, folder_ + "/krb5kdc.out", error_);
    if (pid < 0)
        return false;
    pid_ = pid;
    // Ready once it says it has bound its sockets and accepts connections
    // (so the port is its own, not another program's); a KDC that lost its
    // port exits, and the caller tries another port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "krb5kdc exited; see " + folder_ + "/kdc.log";
            return false;
        }
        if (commenced() && accepting(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "krb5kdc did not start listening";
    stop();
    return false;
}

bool TestKdc::commenced() const {
    std::ifstream log(folder_ + "/kdc.log");
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("commencing operation") != std::string::npos)
            return true;
    }
    return false;
}

void TestKdc::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool TestKdc::addUser(const std::string& name, const std::string& password) {
    return kadmin("addprinc -pw " + password + " " + name);
}

std::string TestKdc::addService(const std::string& name) {
    std::string file = name;
    for (char& c : file) {
        if (c == '/' || c == '@')
            c = '_';
    }
    const std::string keytab = folder_ + "/" + file + ".keytab";
    if (!kadmin("addprinc -randkey " + name) || !kadmin("ktadd -k " + keytab + " " + name))
        return std::string();
    return keytab;
}

bool TestKdc::obtainTickets(const std::string& user, const std::string& password) {
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) {
        error_ = "krb5_init_context failed";
        return false;
    }
    krb5_principal principal = nullptr;
    krb5_ccache cache = nullptr;
    krb5_creds credentials;
    std::memset(&credentials, 0, sizeof credentials);
    krb5_error_code code = krb5_parse_name(context, user.c_str(), &principal);
    if (!code)
        code = krb5_get_init_creds_password(context, &credentials, principal, password.c_str(),
                                            nullptr, nullptr, 0, nullptr, nullptr);
    if (!code)
        code = krb5_cc_default(context, &cache);
    if (!code)
        code = krb5_cc_initialize(context, cache, principal);
    if (!code)
        code = krb5_cc_store_cred(context, cache, &credentials);
    if (code)
        error_ = krb5Error(context, code);
    if (cache)
        krb5_cc_close(context, cache);
    krb5_free_cred_contents(context, &credentials);
    if (principal)
        krb5_free_principal(context, principal);
    krb5_free_context(context);
    return code == 0;
}

bool TestKdc::destroyTickets() {
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return false;
    krb5_ccache cache = nullptr;
    krb5_error_code code = krb5_cc_default(context, &cache);
    if (!code) {
        code = krb5_cc_destroy(context, cache);
        if (code == KRB5_FCC_NOFILE)
            code = 0;
    }
    krb5_free_context(context);
    return code == 0;
}

std::string TestKdc::tokenMechanism(const std::string& token) {
    // [APPLICATION 0] { OBJECT IDENTIFIER, ... } in DER.
    const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
    size_t at = 0;
    if (token.size() < 2 || bytes[at++] != 0x60)
        return std::string();
    if (bytes[at] & 0x80)
        at += 1 + (bytes[at] & 0x7F);
    else
        ++at;
    if (at + 2 > token.size() || bytes[at] != 0x06 || at + 2 + bytes[at + 1] > token.size())
        return std::string();
    const size_t length = bytes[at + 1];
    at += 2;
    std::string dotted = std::to_string(bytes[at] / 40) + "." + std::to_string(bytes[at] % 40);
    unsigned long value = 0;
    for (size_t i = 1; i < length; ++i) {
        value = (value << 7) | (bytes[at + i] & 0x7F);
        if (!(bytes[at + i] & 0x80)) {
            dotted += "." + std::to_string(value);
            value = 0;
        }
    }
    return dotted;
}

Acceptance TestKdc::accept(const std::string& token, const std::string& keytab) const {
    Acceptance result;
    OM_uint32 major, minor, ignored;
    gss_key_value_element_desc element = {"keytab", keytab.c_str()};
    gss_key_value_set_desc store = {1, &element};
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                  GSS_C_ACCEPT, &store, &credential, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        result.error = gssError(major, minor);
        return result;
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc input = {token.size(), const_cast<char*>(token.data())};
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mechanism = GSS_C_NO_OID;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    major = gss_accept_sec_context(&minor, &context, credential, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                   &source, &mechanism, &output, nullptr, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        result.error = gssError(major, minor);
    } else {
        result.accepted = true;
        result.complete = !(major & GSS_S_CONTINUE_NEEDED);
        if (source != GSS_C_NO_NAME) {
            gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
            if (!GSS_ERROR(gss_display_name(&ignored, source, &name, nullptr)))
                result.initiator.assign(static_cast<const char*>(name.value), name.length);
            gss_release_buffer(&ignored, &name);
        }
        if (mechanism != GSS_C_NO_OID) {
            gss_buffer_desc dotted = GSS_C_EMPTY_BUFFER;
            if (!GSS_ERROR(gss_oid_to_str(&ignored, mechanism, &dotted))) {
                // "{ 1 2 840 ... }" becomes "1.2.840...".
                for (char c : std::string(static_cast<const char*>(dotted.value), dotted.length)) {
                    if (c >= '0' && c <= '9')
                        result.mechanism += c;
                    else if (c == ' ' && !result.mechanism.empty() &&
                             result.mechanism.back() != '.')
                        result.mechanism += '.';
                }
                if (!result.mechanism.empty() && result.mechanism.back() == '.')
                    result.mechanism.pop_back();
            }
            gss_release_buffer(&ignored, &dotted);
        }
    }
    gss_release_buffer(&ignored, &output);
    gss_release_name(&ignored, &source);
    gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    gss_release_cred(&ignored, &credential);
    return result;
}

} // namespace kdctest
