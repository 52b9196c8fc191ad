// The file-manager layer of the online-disk session: plain answers instead of transactions,
// and copies between the local file system and the disk in every direction.
//
// Downloads never show a partial file. Every file of a download is streamed straight into a
// private staging folder made beside the destination (so on its file system, and the last
// step is one rename), synced, and the staged file or tree is renamed into place only after
// every answer came whole with a 2xx status; the rename never replaces anything. An error
// page, a cut body or any other failure removes the staging folder and leaves the
// destination as it was. Uploads read each file as it is sent.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

#include "dav/DAVRequest.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStagingTries = 25;
constexpr const char* kOverwriteHeader = "Overwrite";

// ---- Local file system ----

bool localExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Anything at the path, a dangling link included: what a new file there would replace.
bool localEntryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder a new entry at the path goes in: "." for a bare name.
std::string localParent(const std::string& path) {
    std::string parent = fs::path(withoutTrailingSlash(path)).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void removeLocalTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Renames without ever replacing what is at the destination.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link never replaces either; folders fall back
    // to a check right before the rename.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        ::unlink(from.c_str());
        return true;
    }
    if (localEntryExists(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// The destination lies in the source's own tree (a copy into itself would never end).
bool isWithin(const std::string& path, const std::string& folder) {
    std::error_code ec;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) return false;
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

bool localCopy(const std::string& source, const std::string& destination) {
    if (localEntryExists(destination) || isWithin(destination, source)) return false;
    std::error_code ec;
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) return true;
    removeLocalTree(destination);  // it did not exist before: all of it is this copy's
    return false;
}

bool localMove(const std::string& source, const std::string& destination) {
    if (!localEntryExists(source) || localEntryExists(destination)) return false;
    if (renameNoReplace(source, destination)) return true;
    if (errno != EXDEV) return false;
    if (!localCopy(source, destination)) return false;
    std::error_code ec;
    fs::remove_all(source, ec);
    return !ec;
}

// A private folder (owner only, made exclusively) named with the process's prefix, in the
// folder given; it goes with everything in it when this goes.
class StagingFolder {
public:
    StagingFolder(const std::string& folder, const std::string& prefix) {
        for (int attempt = 0; attempt < kStagingTries && _path.empty(); ++attempt) {
            std::string name = folder + "/" + prefix + "XXXXXX";
            if (::mkdtemp(name.data())) _path = std::move(name);
        }
        // What an attempt failed to make is not ours: nothing to remove.
    }
    ~StagingFolder() {
        if (!_path.empty()) removeLocalTree(_path);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Writes a GET's body to a new local file, made when a 2xx answer begins, so an error page
// never becomes the file. complete() after the request: the whole body arrived and is on disk.
class FileBodyWriter : public DAVResponseBodyReader {
public:
    explicit FileBodyWriter(std::string path) : _path(std::move(path)) {}
    ~FileBodyWriter() override { _close(); }

    bool request(KVX_DAVRequest&, int32_t statusCode) override {
        if (statusCode < 200 || statusCode > 299) return false;
        _ended = false;
        if (_fd >= 0) {  // a second final answer starts the file afresh, from its first byte
            if (::ftruncate(_fd, 0) != 0 || ::lseek(_fd, 0, SEEK_SET) != 0) _failed = true;
            return true;
        }
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (_fd >= 0)
            _created = true;
        else
            _openError = errno;
        return true;
    }

    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (!chunk) {
            _ended = true;
            return;
        }
        // A file that could not be made or written ends the request with the reason.
        const int failure = _fd < 0 ? _openError : _writeAll(chunk->bytes(), chunk->length()) ? 0 : errno;
        if (failure != 0) {
            _failed = true;
            request.setError(KVX_AYError::errorWithDomain(KVX_AYPOSIXErrorDomain, failure, std::nullopt));
        }
    }
    bool usesChunksInPassing() const override { return true; }  // written out at once

    // Syncs and closes; true when the whole body is in the file.
    bool complete() {
        if (_fd < 0 || _failed || !_ended) return false;  // an empty body whose file was never made too
        const bool synced = ::fsync(_fd) == 0;
        return _close() && synced;
    }
    // Removes the file when this made it.
    void discard() {
        _close();
        if (_created) ::unlink(_path.c_str());
        _created = false;
    }

private:
    bool _writeAll(const uint8_t* bytes, size_t length) {
        while (length > 0) {
            const ssize_t n = ::write(_fd, bytes, length);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO;
            if (n <= 0) return false;
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool _close() {
        if (_fd < 0) return true;
        const bool closed = ::close(_fd) == 0;
        _fd = -1;
        return closed;
    }

    std::string _path;
    int _fd = -1;
    int _openError = EBADF;
    bool _created = false;
    bool _failed = false;
    bool _ended = false;
};

// Only notes that a complete answer's body ended.
class EndWatcher : public DAVResponseBodyReader {
public:
    bool request(KVX_DAVRequest&, int32_t) override {
        ended = false;
        return true;
    }
    void request(KVX_DAVRequest&, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (!chunk) ended = true;
    }
    bool ended = false;
};

// The token of a write and the resource its lock was taken on, for a tagged "If".
struct WriteToken {
    explicit WriteToken(const std::optional<KVX_QZKofraSession::LockGrant>& grant) {
        if (!grant) return;
        token = grant->token;
        lockedURI = grant->path;
    }
    std::optional<std::string> token;
    std::optional<std::string> lockedURI;
};

// A name a listing gives may become a local path component only when it is exactly one.
bool isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string childPath(const std::string& parent, const std::string& name) {
    return !parent.empty() && parent.back() == '/' ? parent + name : parent + "/" + name;
}

}  // namespace

// ---- Paths ----

std::optional<std::string> KVX_QZKofraSession::_removeTrailingSlash(const std::optional<std::string>& path) {
    if (!path || path->empty() || path->back() != '/') return path;
    return path->substr(0, path->size() - 1);
}

std::optional<std::string> KVX_QZKofraSession::KVX__baseName(const std::optional<std::string>& path) {
    if (!path || path->empty()) return path;
    const std::string trimmed = *_removeTrailingSlash(path);
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// ---- Running requests ----

bool KVX_QZKofraSession::_synchronousTransactionStatus(std::shared_ptr<KVX_DAVRequest> request,
                                                       bool requiringResult) {
    if (!request) return false;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), true, {});
    if (!transaction) return false;
    // The transaction owns the session as its handler's target, so `this` outlives the call.
    transaction->_setPreHandler([this](KVX_QZTransaction&) { _checkPreAuth(); }, shared_from_this());
    if (requiringResult) transaction->_setResultRequired(true);
    transaction->_dispatch();
    return transaction->isSuccessful();
}

// ---- Creating and removing on the disk ----

bool KVX_QZKofraSession::createDirectoryAtPath(const std::optional<std::string>& path,
                                               const std::optional<KVX_Dictionary>&) {
    const std::string uri = _kofraPathForURI(path);
    const WriteToken lock(_lockGrantForURI(uri));
    return _synchronousTransactionStatus(
        KVX_QZDAVMkcol::mkcolRequestWithSession(_sessionData(), uri, lock.token, lock.lockedURI), false);
}

bool KVX_QZKofraSession::createFileAtPath(const std::optional<std::string>& path,
                                          std::shared_ptr<const KVX_Data> contents,
                                          const std::optional<KVX_Dictionary>&) {
    const std::string uri = _kofraPathForURI(path);
    const WriteToken lock(_lockGrantForURI(uri));
    std::shared_ptr<KVX_QZDAVPut> request;
    try {
        request = KVX_QZDAVPut::putRequestWithSession(_sessionData(), std::move(contents), uri, false, 0, 0, lock.token,
                                                      lock.lockedURI);
    } catch (const std::exception&) {
        return false;
    }
    return _synchronousTransactionStatus(request, false);
}

bool KVX_QZKofraSession::removeFileAtPath(const std::optional<std::string>& path, std::shared_ptr<KVX_Object>) {
    const std::string uri = _kofraPathForURI(path);
    const WriteToken lock(_lockGrantForURI(uri));
    return _synchronousTransactionStatus(
        KVX_QZDAVDelete::deleteRequestWithSession(_sessionData(), uri, lock.token, lock.lockedURI), false);
}

// ---- Reading the disk ----

std::shared_ptr<const KVX_Data> KVX_QZKofraSession::contentsAtPath(const std::optional<std::string>& path) {
    auto request =
        KVX_QZDAVGet::getRequestWithSession(_sessionData(), _kofraPathForURI(path), std::nullopt, false, 0, 0);
    if (!request) return nullptr;
    // Whatever the status, but only a whole answer: no connection or a cut body is no contents.
    auto watcher = std::make_shared<EndWatcher>();
    request->addResponseBodyReader(watcher);
    request->dispatch();
    if (!watcher->ended) return nullptr;
    try {
        return request->data();
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool KVX_QZKofraSession::fileExistsAtPath(const std::optional<std::string>& path) {
    return resourceExistsAtPath(path);
}

bool KVX_QZKofraSession::fileExistsAtPath(const std::optional<std::string>& path, bool* isDirectory) {
    auto request = KVX_QZDAVGetProps::getPropsRequestWithSession(_sessionData(), _kofraPathForURI(path),
                                                                 KVX__extendedAttributes());
    if (!request) return false;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(request, true, {});
    if (!transaction) {
        if (isDirectory) *isDirectory = false;
        return false;
    }
    std::shared_ptr<KVX_Object> self = shared_from_this();
    transaction->_setPreHandler([this](KVX_QZTransaction&) { _checkPreAuth(); }, self);
    transaction->_setPostHandler([this](KVX_QZTransaction& t) { _attributesRequestPostHandler(t); }, self);
    transaction->_setResultRequired(true);
    transaction->_dispatch();
    const bool exists = transaction->isSuccessful();
    if (isDirectory) {
        const KVX_Value result = exists ? transaction->result() : KVX_Value();
        const KVX_Dictionary* infos = result.dictionary();
        *isDirectory = infos && infos->objectForKey(KVX_kQZIsCollection).boolValue();
    }
    return exists;
}

std::optional<KVX_Value::Array> KVX_QZKofraSession::_detailedContentsAtPath(const std::optional<std::string>& path) {
    auto request = KVX_QZDAVListMembers::listMembersRequestWithSession(_sessionData(), _kofraPathForURI(path), true);
    if (!request) return std::nullopt;
    request->dispatch();
    if (request->error()) return std::nullopt;
    return request->members();
}

std::optional<std::vector<std::string>> KVX_QZKofraSession::directoryContentsAtPath(
    const std::optional<std::string>& path) {
    auto members = _detailedContentsAtPath(path);
    if (!members) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(members->size());
    for (const KVX_Value& member : *members) {
        const KVX_Dictionary* props = member.dictionary();
        if (!props) continue;
        const KVX_Value* name = props->find(KVX_kQZDisplayName);
        if (name && name->string()) names.push_back(*name->string());
    }
    if (names.empty()) return std::nullopt;
    return names;
}

// ---- Copy and move ----

bool KVX_QZKofraSession::copyPath(const std::optional<std::string>& source,
                                  const std::optional<std::string>& destination, std::shared_ptr<KVX_Object>) {
    if (!source || !destination) return false;
    std::string parent = *destination;
    const bool sourceLocal = localExists(*source);
    const bool destinationLocal = localExists(_getPathPrefix(parent));
    if (sourceLocal && destinationLocal) return localCopy(*source, *destination);
    if (sourceLocal) return _uploadPath(source, destination);
    if (destinationLocal) return _downloadPath(source, destination);

    const std::string destinationURI = _kofraPathForURI(destination);
    const WriteToken lock(_lockGrantForURI(destinationURI));
    auto request = KVX_QZDAVCopy::copyRequestWithSession(_sessionData(), _kofraPathForURI(source), destinationURI,
                                                         lock.token, lock.lockedURI);
    if (!request) return false;
    request->setHeader(kOverwriteHeader, "F");
    return _synchronousTransactionStatus(request, false);
}

bool KVX_QZKofraSession::movePath(const std::optional<std::string>& source,
                                  const std::optional<std::string>& destination, std::shared_ptr<KVX_Object>) {
    if (!source || !destination) return false;
    std::string parent = *destination;
    const bool sourceLocal = localExists(*source);
    const bool destinationLocal = localExists(_getPathPrefix(parent));
    if (sourceLocal && destinationLocal) return localMove(*source, *destination);
    // Across the two sides the source stays where it is.
    if (sourceLocal) return _uploadPath(source, destination);
    if (destinationLocal) return _downloadPath(source, destination);

    const std::string sourceURI = _kofraPathForURI(source);
    const std::string destinationURI = _kofraPathForURI(destination);
    const WriteToken sourceLock(_lockGrantForURI(sourceURI));
    const WriteToken destinationLock(_lockGrantForURI(destinationURI));
    auto request = KVX_QZDAVMove::moveRequestWithSession(_sessionData(), sourceURI, destinationURI, sourceLock.token,
                                                         destinationLock.token, sourceLock.lockedURI,
                                                         destinationLock.lockedURI);
    if (!request) return false;
    request->setHeader(kOverwriteHeader, "F");
    return _synchronousTransactionStatus(request, false);
}

// ---- Upload ----

bool KVX_QZKofraSession::_uploadLocalFileAtPath(const std::string& localPath, const std::string& diskPath) {
    const std::string uri = _kofraPathForURI(diskPath);
    const WriteToken lock(_lockGrantForURI(uri));
    std::shared_ptr<KVX_QZDAVPut> request;
    try {
        request = KVX_QZDAVPut::putRequestWithSession(_sessionData(), localPath, uri, lock.token, lock.lockedURI);
    } catch (const std::exception&) {
        return false;  // an unreadable file
    }
    return _synchronousTransactionStatus(request, false);
}

bool KVX_QZKofraSession::_uploadPath(const std::optional<std::string>& localPath,
                                     const std::optional<std::string>& diskPath) {
    if (!localPath || !diskPath) return false;
    struct stat st {};
    if (::stat(localPath->c_str(), &st) != 0) return false;
    // Only files and folders: a pipe or a device has no contents to send (and opening a pipe
    // would wait for a writer).
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    if (fileExistsAtPath(diskPath)) return false;  // nothing is overwritten
    const std::string source = *_removeTrailingSlash(localPath);
    const std::string target = *_removeTrailingSlash(diskPath);

    bool succeeded = true;
    if (S_ISDIR(st.st_mode)) {
        if (!createDirectoryAtPath(diskPath)) return false;  // nothing made, nothing to remove
        // Each folder before its contents, names in order; links to folders are not entered.
        std::function<bool(const std::string&)> walk = [&](const std::string& relative) {
            std::error_code ec;
            std::vector<std::string> names;
            for (fs::directory_iterator it(relative.empty() ? source : source + "/" + relative, ec), end;
                 !ec && it != end; it.increment(ec))
                names.push_back(it->path().filename().string());
            if (ec) return false;
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                const std::string entry = relative.empty() ? name : relative + "/" + name;
                const std::string from = source + "/" + entry;
                const std::string to = target + "/" + entry;
                struct stat entryStat {};
                if (::stat(from.c_str(), &entryStat) != 0) return false;  // gone meanwhile
                if (S_ISDIR(entryStat.st_mode)) {
                    if (!createDirectoryAtPath(to)) return false;
                    struct stat linkStat {};
                    if (::lstat(from.c_str(), &linkStat) == 0 && !S_ISLNK(linkStat.st_mode) && !walk(entry))
                        return false;
                } else if (!S_ISREG(entryStat.st_mode) || !_uploadLocalFileAtPath(from, to)) {
                    return false;
                }
            }
            return true;
        };
        succeeded = walk("");
    } else {
        succeeded = _uploadLocalFileAtPath(*localPath, *diskPath);
    }
    if (!succeeded) {
        (void)removeFileAtPath(diskPath);  // the whole uploaded tree
        return false;
    }
    return true;
}

// ---- Download ----

bool KVX_QZKofraSession::_downloadFile(const std::string& diskPath, const std::string& localPath) {
    // The family's GET keeps the body in a temporary file of its own; this one writes it
    // where it belongs, once, and only from a 2xx answer.
    auto request = KVX_DAVRequest::requestWithSession(_sessionData(), KVX_QZDAVGETMethod, _kofraPathForURI(diskPath));
    if (!request) return false;
    auto writer = std::make_shared<FileBodyWriter>(localPath);
    request->addResponseBodyReader(writer);
    request->dispatch();
    const uint32_t status = request->httpStatusCode();
    if (!request->error() && status >= 200 && status <= 299 && writer->complete()) return true;
    writer->discard();
    return false;
}

bool KVX_QZKofraSession::_downloadDir(const std::string& diskPath, const std::string& localPath) {
    auto members = _detailedContentsAtPath(diskPath);
    if (!members) return false;
    if (::mkdir(localPath.c_str(), 0777) != 0) return false;
    for (const KVX_Value& member : *members) {
        const KVX_Dictionary* props = member.dictionary();
        const KVX_Value* nameValue = props ? props->find(KVX_kQZDisplayName) : nullptr;
        const std::string* name = nameValue ? nameValue->string() : nullptr;
        // Only a single component keeps the download inside the folder.
        const bool succeeded =
            name && isSingleComponent(*name) &&
            (props->objectForKey(KVX_kQZIsCollection).boolValue()
                 ? _downloadDir(childPath(diskPath, *name), childPath(localPath, *name))
                 : _downloadFile(childPath(diskPath, *name), childPath(localPath, *name)));
        if (!succeeded) {
            removeLocalTree(localPath);  // made here, so all of it is this download's
            return false;
        }
    }
    return true;
}

bool KVX_QZKofraSession::_downloadPath(const std::optional<std::string>& diskPath,
                                       const std::optional<std::string>& localPath) {
    if (!localPath || !diskPath) return false;
    bool isFolder = false;
    if (!fileExistsAtPath(diskPath, &isFolder)) return false;
    if (localEntryExists(*localPath)) return false;  // nothing is overwritten
    const std::optional<std::string> base = KVX__baseName(localPath);
    if (!base || !isSingleComponent(*base)) return false;

    // Beside the destination: the same file system, so the last step is one rename.
    const std::string parent = localParent(*localPath);
    StagingFolder staging(parent, _tempDownloadPrefix());
    if (staging.path().empty()) return false;
    const std::string staged = staging.path() + "/" + *base;
    if (!(isFolder ? _downloadDir(*diskPath, staged) : _downloadFile(*diskPath, staged))) return false;
    if (!renameNoReplace(staged, withoutTrailingSlash(*localPath))) return false;
    syncFolder(parent);
    return true;
}
