#include "qz/QZDataFromFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "async/AYError.h"
#include "platform/Format.h"
#include "qz/QZDAVBaseRequests.h"

namespace {

constexpr int kCreateTries = 25;
constexpr size_t kUniqueLength = 12;

// One read-only private mapping of a file's first bytes; unmapped when the last holder lets go.
class FileMapping : public KVX_Data {
public:
    // None when the file cannot be opened, read or mapped; an empty file maps to no bytes.
    static std::shared_ptr<const KVX_Data> mappingOfFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        std::shared_ptr<FileMapping> mapping(new FileMapping());
        const size_t length = static_cast<size_t>(st.st_size);
        if (length > 0) {
            void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
            if (address == MAP_FAILED) {
                ::close(fd);
                return nullptr;
            }
            mapping->_address = static_cast<const uint8_t*>(address);
            mapping->_length = length;
        }
        ::close(fd);  // the mapping keeps the file's pages
        return mapping;
    }
    ~FileMapping() override {
        if (_address) ::munmap(const_cast<uint8_t*>(_address), _length);
    }
    const uint8_t* bytes() const override { return _address; }
    size_t length() const override { return _length; }

private:
    FileMapping() = default;
    const uint8_t* _address = nullptr;
    size_t _length = 0;
};

// Letters and digits from the kernel's random source, for names nobody can guess ahead.
std::string uniquePart() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kUniqueLength];
    size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    std::string part;
    for (unsigned char byte : random) part += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return part;
}

// Writes the whole buffer, through short writes and interruptions; false with errno set.
bool writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---- Names ----

std::string KVX__tempFilePrefix() {
    struct timeval now {};
    const int64_t seconds = ::gettimeofday(&now, nullptr) == 0 ? static_cast<int64_t>(now.tv_sec) : 0;
    return KVX_format("%@_%u:%dl:", ".QZ", static_cast<uint32_t>(::getpid()), seconds);
}

std::string KVX__temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// ---- File-backed data ----

std::shared_ptr<KVX_QZDataFromFile> KVX_QZDataFromFile::dataWithLocalFile(const std::string& path) {
    std::shared_ptr<KVX_QZDataFromFile> data(new KVX_QZDataFromFile());
    return data->initWithLocalFile(path) ? data : nullptr;
}

bool KVX_QZDataFromFile::initWithLocalFile(const std::string& path) {
    _localPath = path;
    _previousData.reserve(2);
    _embeddedData = FileMapping::mappingOfFile(path);
    _current.store(_embeddedData.get(), std::memory_order_release);
    return true;
}

KVX_QZDataFromFile::~KVX_QZDataFromFile() {
    _current.store(nullptr);
    _embeddedData.reset();
    _previousData.clear();
    ::unlink(_localPath.c_str());
}

void KVX_QZDataFromFile::reinitialize() {
    std::lock_guard guard(_dataLock);
    if (!_embeddedData) return;
    // The file only grows (a download appends to it): a mapping of its current length shows it
    // whole already. Mapping it again at every call would pile up mappings until the process
    // runs out of them (data() and every state query of its transaction call this).
    struct stat st {};
    if (::stat(_localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<size_t>(st.st_size) == _embeddedData->length())
        return;
    auto fresh = FileMapping::mappingOfFile(_localPath);
    // A file that cannot be mapped again (removed by someone else) keeps what it showed.
    if (!fresh) return;
    // The old mapping stays alive: a reader may still hold its bytes.
    _previousData.push_back(std::move(_embeddedData));
    _embeddedData = std::move(fresh);
    _current.store(_embeddedData.get(), std::memory_order_release);
}

const uint8_t* KVX_QZDataFromFile::bytes() const {
    const KVX_Data* current = _current.load(std::memory_order_acquire);
    return current ? current->bytes() : nullptr;
}

size_t KVX_QZDataFromFile::length() const {
    const KVX_Data* current = _current.load(std::memory_order_acquire);
    return current ? current->length() : 0;
}

std::shared_ptr<const KVX_Data> KVX_QZDataFromFile::currentData() const {
    std::lock_guard guard(_dataLock);
    return _embeddedData;
}

std::string KVX_QZDataFromFile::description() const {
    return KVX_format("<%@ %p: %@, %u bytes>", className(), this, _localPath, static_cast<uint64_t>(length()));
}

// ---- The download reader ----

const std::string& KVX__QZDAVGetToFileReader::tempPrefix() {
    // Once per process, so every temporary file of the process shares one prefix.
    static const std::string prefix = KVX__tempFilePrefix();
    return prefix;
}

std::shared_ptr<KVX__QZDAVGetToFileReader> KVX__QZDAVGetToFileReader::readerWithSourcePath(
    std::string_view sourcePath) {
    std::shared_ptr<KVX__QZDAVGetToFileReader> reader(new KVX__QZDAVGetToFileReader());
    return reader->initWithSourcePath(sourcePath) ? reader : nullptr;
}

bool KVX__QZDAVGetToFileReader::initWithSourcePath(std::string_view) {
    const std::string dir = KVX__temporaryDirectory();
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        const std::string unique = uniquePart();
        if (unique.empty()) continue;
        std::string path = dir + "/" + tempPrefix() + unique;
        // Exclusive and owner-only: never someone else's file, nor one planted as a link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) continue;
        _localPath = std::move(path);
        _fileDescriptor = fd;
        return true;
    }
    _standardReader = KVX__QZDAVDataReader::dataReader();
    return _standardReader != nullptr;
}

KVX__QZDAVGetToFileReader::~KVX__QZDAVGetToFileReader() { _closeFile(); }

void KVX__QZDAVGetToFileReader::_closeFile() {
    if (_fileDescriptor >= 0) ::close(_fileDescriptor);
    _fileDescriptor = -1;
}

bool KVX__QZDAVGetToFileReader::request(KVX_DAVRequest& request, int32_t statusCode) {
    if (_standardReader) return _standardReader->request(request, statusCode);
    return true;
}

void KVX__QZDAVGetToFileReader::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    if (_standardReader) {
        _standardReader->request(request, chunk);
        return;
    }
    if (!chunk) {
        _closeFile();
        return;
    }
    if (_fileDescriptor < 0) {
        request.setError(KVX_AYError::errorWithDomain(KVX_AYPOSIXErrorDomain, EBADF, std::nullopt));
        return;
    }
    if (!writeAll(_fileDescriptor, chunk->bytes(), chunk->length())) {
        const int failure = errno;
        request.setError(KVX_AYError::errorWithDomain(KVX_AYPOSIXErrorDomain, failure, std::nullopt));
    }
}

std::shared_ptr<const KVX_Data> KVX__QZDAVGetToFileReader::data() {
    if (_standardReader) return _standardReader->data();
    if (!_mappedData) {
        if (_localPath) _mappedData = KVX_QZDataFromFile::dataWithLocalFile(*_localPath);
    } else {
        _mappedData->reinitialize();
    }
    return _mappedData;
}
