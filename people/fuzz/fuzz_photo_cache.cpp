// Fuzzes the photo cache with what comes from outside: a contact's
// identifier (the photo key), a downloaded photo's bytes and the index
// file's image records. The photo is stored as the "raw" image of the key
// and rebuilt into a representation from its file; the index records are
// read back one after the other. Every image path the cache answers must be
// a plain file name inside its directory, a rebuilt image must hold the
// photo's bytes, and a record read back must stay within the byte budget.
#include <fennic/Data.h>
#include <fennic/person/ExpireCache.h>
#include <fennic/person/PhotoManager.h>

#include "RecordTestSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

using namespace fennic;
using namespace fennic::person;

namespace {

constexpr unsigned kBudget = 4096;

std::shared_ptr<Data> identity(std::shared_ptr<Data> photo, const std::string&) {
    return photo;
}

std::string onDisk(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string fileText(const std::string& path) {
    std::ifstream file(onDisk(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Setup {
    std::filesystem::path root;
    std::string directory;
    std::shared_ptr<PhotoManager::PhotoCache> cache =
        std::make_shared<PhotoManager::PhotoCache>(3'600'000);
    std::shared_ptr<people_test::TestSource> source = std::make_shared<people_test::TestSource>();

    Setup() {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/photo-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        directory = pattern + "/cache";
        std::filesystem::create_directory(directory);
    }

    // A fresh manager state over an empty cache directory.
    void reset() {
        std::list<std::string> keys;
        cache->keys(keys);
        for (const std::string& key : keys)
            cache->remove(key);
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            std::filesystem::remove_all(entry.path());
        PhotoManager::Configuration configuration;
        configuration.cacheDirectory = directory;
        configuration.expireCache = cache;
        configuration.transformations["small"] = &identity;
        configuration.maxCacheFileSize = kBudget;
        configuration.cacheWriteDelayMs = 3'600'000;
        configuration.started = false; // no index write in the background
        PhotoManager::getInstance()->configure(configuration);
    }

    // "" or a plain file name of the cache directory.
    bool inCache(const std::string& path) const {
        if (path.empty())
            return true;
        if (path.compare(0, directory.size() + 1, directory + "\\") != 0)
            return false;
        const std::string name = path.substr(directory.size() + 1);
        return !name.empty() && name.find_first_of("\\/") == std::string::npos &&
               name.find("..") == std::string::npos;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = [] {
        static Setup made;
        // The folder goes when the fuzzer ends its run.
        std::atexit([] { std::filesystem::remove_all(made.root); });
        return &made;
    }();
    setup->reset();
    const std::shared_ptr<PhotoManager> manager = PhotoManager::getInstance();
    FuzzedDataProvider input(data, size);
    auto record = std::make_shared<people_test::TestRecord>(setup->source);
    record->identifier = input.ConsumeRandomLengthString(256);
    const std::string index = input.ConsumeRandomLengthString(4096);
    const std::string photo = input.ConsumeRemainingBytesAsString();

    // The downloaded photo, as the downloader leaves it in a file.
    const std::string download = setup->root.string() + "/download";
    std::ofstream(download, std::ios::binary | std::ios::trunc) << photo;
    auto bytes = std::make_shared<Data>(download);
    if (bytes->getSize() != photo.size())
        std::abort();

    const std::string raw = manager->setPhotoInCache(record, "raw", bytes);
    if (!setup->inCache(raw) || (!raw.empty() && fileText(raw) != photo))
        std::abort();
    std::map<std::string, std::string> found;
    const auto expired = manager->getPhoto(record, "small", found);
    if (expired.size() != (PhotoManager::photoKey(*record).empty() ? 0u : 1u))
        std::abort();
    for (const auto& [representation, path] : found) {
        if (!setup->inCache(path))
            std::abort();
        // A raw image within the budget is rebuilt from its file, in the
        // cache or, when it does not fit beside the raw one, outside it.
        if (!raw.empty() && photo.size() < kBudget && !path.empty() && fileText(path) != photo)
            std::abort();
    }

    std::istringstream records(index);
    for (int i = 0; i < 64 && records.good(); ++i) {
        const std::string path = manager->readImageFromDisk(records);
        if (!setup->inCache(path) || manager->getImageSize(path) > kBudget)
            std::abort();
    }
    return 0;
}
