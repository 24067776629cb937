// The protected settings file "dovrel_settings.cfg": any bytes read as the
// file (before decryption: the user's data-protection blob), as the
// decrypted record (after decryption), and sealed with the user's key and
// read back as the file. None of it may fault; a sealed record reads back
// as the same settings the plain record parses into; credentials count as
// complete only with their three fields; and a store over whatever was
// loaded gives a record whose credentials are complete.
#include "ConfigStore.h"
#include "FuzzCheck.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In a buffer of its own size, so a read past it faults.
    std::vector<BYTE> bytes(data, data + size);

    DovsConfigStore asFile;
    DWORD error = 0;
    if (!readSettingsFileContent(bytes.data(), bytes.size(), asFile, error))
        check(error != 0);

    DovsConfigStore asRecord;
    parseSettingsRecord(bytes.data(), bytes.size(), asRecord);
    if (hasCompleteCredentials(asRecord)) {
        const EmCredentials& c = asRecord.emcredentials();
        check(c.has_username() && c.has_password() && c.has_tftpaddress());
    }

    DATA_BLOB in{static_cast<DWORD>(bytes.size()), bytes.data()};
    DATA_BLOB sealed{};
    check(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &sealed));
    DovsConfigStore readBack;
    const bool read = readSettingsFileContent(sealed.pbData, sealed.cbData, readBack, error);
    LocalFree(sealed.pbData);
    check(read);
    check(readBack.SerializePartialAsString() == asRecord.SerializePartialAsString());

    // A store starts from clean settings when what was loaded lacks a
    // required field, and writes the three fields.
    if (!asRecord.IsInitialized())
        asRecord.Clear();
    EmCredentials* credentials = asRecord.mutable_emcredentials();
    credentials->set_username("user");
    credentials->set_password("password");
    credentials->set_tftpaddress("10.0.0.1");
    const std::string stored = asRecord.SerializePartialAsString();
    DovsConfigStore loaded;
    parseSettingsRecord(reinterpret_cast<const BYTE*>(stored.data()), stored.size(), loaded);
    check(hasCompleteCredentials(loaded));
    return 0;
}
