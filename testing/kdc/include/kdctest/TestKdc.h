// kdctest/TestKdc.h - a private MIT Kerberos KDC for tests.
#ifndef KDCTEST_TESTKDC_H
#define KDCTEST_TESTKDC_H

#include <string>

namespace kdctest {

// What an acceptor made of an initiator's token.
struct Acceptance {
    bool accepted = false;
    bool complete = false; // no further token is needed from the initiator
    std::string initiator; // the client principal, once accepted
    std::string mechanism; // dotted OID of the mechanism that authenticated
    std::string error;     // GSSAPI's text when not accepted
};

// A realm of its own in a temporary folder, served by krb5kdc on a free
// port of 127.0.0.1 from start() until destruction. start() points this
// process at the realm (KRB5_CONFIG and an empty KRB5CCNAME cache in the
// folder), so it must come before the process's first Kerberos call; one
// realm per test program. Programs run side by side without meeting.
class TestKdc {
public:
    explicit TestKdc(const std::string& realm = "OSTWICK.TEST");
    ~TestKdc();
    TestKdc(const TestKdc&) = delete;
    TestKdc& operator=(const TestKdc&) = delete;

    // Creates the database and starts the KDC; false with `lastError` set
    // when either failed.
    bool start();

    const std::string& realm() const { return realm_; }
    const std::string& folder() const { return folder_; }
    int port() const { return port_; }
    const std::string& lastError() const { return error_; }

    // A user principal ("alice" or "alice@REALM") with a password.
    bool addUser(const std::string& name, const std::string& password);
    // A service principal ("HTTP/host") with a random key, exported to a
    // keytab file; returns the keytab's path, "" on failure.
    std::string addService(const std::string& name);

    // Gets a ticket-granting ticket for the user into the process's default
    // cache (KRB5CCNAME), replacing what it held.
    bool obtainTickets(const std::string& user, const std::string& password);
    // Empties the default cache: the process then has no tickets.
    bool destroyTickets();

    // The dotted OID that opens an initial token (SPNEGO's or a mechanism's);
    // "" when the token does not open with one.
    static std::string tokenMechanism(const std::string& token);

    // Accepts one initiator token with the keys of the keytab.
    Acceptance accept(const std::string& token, const std::string& keytab) const;

private:
    bool run(const std::string& program, const std::string& arguments);
    bool kadmin(const std::string& query);
    bool launch();
    bool commenced() const;
    void stop();

    std::string realm_;
    std::string folder_;
    std::string error_;
    int port_ = 0;
    int pid_ = -1;
};

} // namespace kdctest

#endif // KDCTEST_TESTKDC_H
