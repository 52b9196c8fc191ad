// disk get, put, cp and mv: files between this computer and the member's disk.
//
// A download's body goes, as the library writes it, into a temporary file of its own (made
// in $TMPDIR, which these commands point at the target's folder so that the last step is a
// rename); only a transaction that succeeded puts it in place. A folder tree comes down into
// a private staging folder beside the destination and appears with one rename once every file
// is whole. Uploads of a tree make its folders first, then send its files; any failure removes
// what was made on the disk. cp and mv never replace an existing destination; mv removes its
// source only after the whole copy succeeded.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "MemberSupport.h"
#include "Signals.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZDataFromFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDiskPrefix = "disk:";

// ---- Local files ----

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string localParent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string localBaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string localJoin(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

mode_t fileMode() {
    // Read once, before any transfer runs: umask can only be read by setting it.
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// The library's downloads go where the targets are, so that putting one in place is a rename.
void downloadsGoInto(const std::string& folder) {
    const std::string absolute = fs::absolute(folder).lexically_normal().string();
    ::setenv("TMPDIR", absolute.c_str(), 1);
}

// Copies a file into a new file (exclusive, owner-only), for a download whose temporary file
// is on another file system than its target. 0 or the errno.
int copyInto(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = createRegisteredFile(to);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int rc = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
    }
    if (rc == 0 && ::fsync(out) != 0) rc = errno;
    ::close(in);
    if (::close(out) != 0 && rc == 0) rc = errno;
    if (rc != 0) removeRegisteredFile(to);
    return rc;
}

// The body of a download that succeeded, put at target: its temporary file flushed and renamed
// (copied first when it is on another file system). replace: an existing target is replaced;
// otherwise it is kept and EEXIST returned. 0 or the errno.
int placeDownload(const KVX_QZTransaction& transaction, const std::string& target, bool replace) {
    auto file = std::dynamic_pointer_cast<const KVX_QZDataFromFile>(transaction.resultData());
    std::string temporary;
    if (file && !file->localPath().empty()) {
        temporary = file->localPath();
        const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int rc = ::fsync(fd) != 0 ? errno : 0;
        ::close(fd);
        if (rc != 0) return rc;
    } else {
        // The library kept the body in memory (no temporary file could be made): write it out.
        auto data = transaction.resultData();
        temporary = localJoin(localParent(target), "." + localBaseName(target) + ".selvar-part");
        const int fd = createRegisteredFile(temporary);
        if (fd < 0) return errno;
        const uint8_t* bytes = data ? data->bytes() : nullptr;
        size_t left = data ? data->length() : 0;
        int rc = 0;
        while (left > 0 && rc == 0) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                rc = errno;
            else {
                bytes += n;
                left -= static_cast<size_t>(n);
            }
        }
        if (rc == 0 && ::fsync(fd) != 0) rc = errno;
        ::close(fd);
        if (rc != 0) {
            removeRegisteredFile(temporary);
            return rc;
        }
    }
    ::chmod(temporary.c_str(), fileMode());
    int rc = 0;
    if (replace) {
        rc = renameRegisteredFile(temporary, target);
    } else {
        rc = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (rc == 0) forgetTemporaryFile(temporary);
    }
    if (rc == EXDEV) {
        const std::string beside = localJoin(localParent(target), "." + localBaseName(target) + ".selvar-part");
        rc = copyInto(temporary, beside);
        if (rc == 0) {
            ::chmod(beside.c_str(), fileMode());
            rc = replace
                     ? renameRegisteredFile(beside, target)
                     : (::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                               : errno);
            if (rc != 0)
                removeRegisteredFile(beside);
            else
                forgetTemporaryFile(beside);
        }
    }
    return rc;
}

// The temporary file a GET writes to, registered so that an interrupt removes it. The library
// makes it with the transaction: the caller holds off signals from before the making.
void registerDownload(const std::shared_ptr<KVX_QZTransaction>& transaction) {
    if (!transaction) return;
    auto get = std::dynamic_pointer_cast<KVX_QZDAVGet>(transaction->_request());
    if (get && get->reader() && get->reader()->localPath()) registerTemporaryFile(*get->reader()->localPath());
}

void forgetDownload(const std::shared_ptr<KVX_QZTransaction>& transaction) {
    if (!transaction) return;
    auto get = std::dynamic_pointer_cast<KVX_QZDAVGet>(transaction->_request());
    if (get && get->reader() && get->reader()->localPath()) forgetTemporaryFile(*get->reader()->localPath());
}

// ---- The outcome of a run of several transactions ----

struct Outcome {
    int exit = kExitOK;
    size_t files = 0;
    int64_t bytes = 0;
    std::shared_ptr<KVX_QZTransaction> firstFailure;
    std::string localFailure;  // a local step that failed, in words
    size_t leftOut = 0;        // local entries of a tree that were not sent (links, devices)
    Json failed = Json::array();

    void transactionFailed(Client& client, const std::shared_ptr<KVX_QZTransaction>& t, const std::string& what) {
        if (!t) {
            localFailed(what + ": no request can be made");
            return;
        }
        Console::shared().error(transactionFailureLine(client, *t));
        exit = std::max(exit, exitCodeOfTransaction(*t));
        if (!firstFailure) firstFailure = t;
        failed.push(what);
    }
    void localFailed(const std::string& text) {
        Console::shared().error(text);
        exit = std::max(exit, static_cast<int>(kExitRefused));
        if (localFailure.empty()) localFailure = text;
        failed.push(text);
    }
    int report(Client& client, Json doc) const {
        if (!client.options().json) return exit;
        doc.set("ok", exit == kExitOK).set("exit", exit).set("files", files).set("bytes", bytes);
        if (exit != kExitOK) {
            doc.set("failed", failed);
            if (firstFailure)
                doc.set("error", transactionFailureJson(*firstFailure));
            else
                doc.set("error", Json::object().set("message", localFailure));
        }
        printJson(doc);
        return exit;
    }
};

// ---- get ----

struct GetArguments {
    std::vector<std::string> paths;
    std::optional<std::string> output;
    size_t parallel = 4;
};

// Where each disk file goes (see the option's help). Throws UsageError.
std::vector<std::string> targetsOf(const std::vector<std::string>& paths, const std::optional<std::string>& output) {
    std::vector<std::string> targets;
    const bool toFolder = !output || isDirectory(*output) || output->back() == '/';
    if (output && *output == "-") {
        if (paths.size() != 1) throw UsageError("-o - takes one file");
        return {"-"};
    }
    if (!toFolder && paths.size() != 1) throw UsageError("-o FILE takes one file; give -o DIR for several");
    const std::string folder = output.value_or(".");
    if (toFolder && !isDirectory(folder)) throw UsageError("no folder " + folder);
    for (const auto& path : paths) {
        const std::string name = diskBaseName(path);
        if (name.empty()) throw UsageError("no file name in " + path + ": give -o FILE");
        const std::string target = toFolder ? localJoin(folder, name) : *output;
        if (std::find(targets.begin(), targets.end(), target) != targets.end())
            throw UsageError("two files would be saved as " + target);
        if (isDirectory(target)) throw UsageError(target + " is a folder");
        const std::string dir = localParent(target);
        if (!isDirectory(dir)) throw UsageError("no folder " + dir + " for " + target);
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            throw UsageError("cannot write into " + dir + ": " + std::strerror(errno));
        targets.push_back(target);
    }
    return targets;
}

int runGet(Client& client, const GetArguments& args) {
    std::vector<std::string> paths;
    for (const auto& p : args.paths) paths.push_back(diskPathArgument(p));
    const std::vector<std::string> targets = targetsOf(paths, args.output);
    if (targets.front() != "-") downloadsGoInto(localParent(targets.front()));
    (void)fileMode();
    MemberClient member(client);
    auto disk = member.disk();

    std::vector<TransactionMaker> makers;
    for (const auto& path : paths)
        makers.push_back([disk, path] {
            const auto making = holdOffSignals();  // the library makes the temporary file
            auto t = disk->getDataAtPath(path);
            registerDownload(t);
            return t;
        });
    Json results = Json::array();
    std::vector<Json> perFile(paths.size());
    int exit = kExitOK;
    runTransactions(
        member, makers, args.parallel, ProgressKind::Download,
        [&](size_t i, const std::shared_ptr<KVX_QZTransaction>& t) {
            Json result = Json::object().set("path", paths[i]).set("file", targets[i]);
            if (t) result.set("status", t->httpStatusCode());
            if (!t || !t->isSuccessful()) {
                const int code = t ? exitCodeOfTransaction(*t) : static_cast<int>(kExitRefused);
                Console::shared().error(t ? transactionFailureLine(client, *t) : paths[i] + ": no request can be made");
                result.set("ok", false);
                if (t) result.set("error", transactionFailureJson(*t));
                exit = std::max(exit, code);
                forgetDownload(t);
            } else if (targets[i] == "-") {
                auto data = t->resultData();
                if (data && data->length() > 0)
                    Console::shared().out(
                        std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
                result.set("ok", true).set("bytes", static_cast<int64_t>(data ? data->length() : 0));
                forgetDownload(t);
            } else {
                auto data = t->resultData();
                const int64_t bytes = data ? static_cast<int64_t>(data->length()) : 0;
                if (const int rc = placeDownload(*t, targets[i], true); rc != 0) {
                    Console::shared().error(targets[i] + ": " + std::strerror(rc));
                    result.set("ok", false)
                        .set("error", Json::object()
                                          .set("domain", kSelvarLocalErrorDomain)
                                          .set("code", rc)
                                          .set("message", std::strerror(rc)));
                    exit = std::max(exit, static_cast<int>(kExitRefused));
                    forgetDownload(t);
                } else {
                    result.set("ok", true).set("bytes", bytes);
                }
            }
            perFile[i] = std::move(result);
        });
    for (auto& r : perFile) results.push(std::move(r));
    if (client.options().json && targets.front() != "-")
        printJson(newDocument().set("ok", exit == kExitOK).set("exit", exit).set("results", std::move(results)));
    return exit;
}

// ---- put ----

void checkLocalFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw UsageError(path + " is not a file");
    if (::access(path.c_str(), R_OK) != 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
}

int runPut(Client& client, const std::string& file, const std::string& argument,
           const std::optional<std::string>& token) {
    std::string path = diskPathArgument(argument, true);
    if (path.empty() || path.back() == '/') path = diskJoin(path, localBaseName(file));
    checkLocalFile(file);
    if (token) (void)parseLockToken(*token);
    MemberClient member(client);
    auto disk = member.disk();
    useLockToken(*disk, token, path);
    Json doc = newDocument().set("path", path).set("file", file);
    std::shared_ptr<KVX_QZTransaction> transaction;
    runTransactions(member, {[&] { return disk->putLocalFileAtPath(file, path); }}, 1, ProgressKind::Upload,
                    [&](size_t, const std::shared_ptr<KVX_QZTransaction>& t) { transaction = t; });
    if (!transaction) return reportNoTransaction(client, "no upload can be made of " + file, std::move(doc));
    doc.set("status", transaction->httpStatusCode());
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    struct stat st {};
    const int64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    doc.set("bytes", size).set("created", transaction->httpStatusCode() == 201);
    return reportSuccess(client, std::move(doc));
}

// ---- cp and mv ----

struct CopyArguments {
    std::string source, destination;
    bool recursive = false;
    size_t parallel = 4;
    std::optional<std::string> lockToken;
};

struct Side {
    bool disk = false;
    std::string path;  // a disk path, or a local one
};

Side sideOf(const std::string& text) {
    if (text.rfind(kDiskPrefix, 0) == 0) return {true, diskPathArgument(text.substr(std::strlen(kDiskPrefix)), true)};
    if (text.empty()) throw UsageError("an empty local path");
    return {false, text};
}

// A synchronous transaction's success, or the failure reported into the outcome.
bool succeeded(Client& client, Outcome& outcome, const std::shared_ptr<KVX_QZTransaction>& t, const std::string& what) {
    if (t && t->isSuccessful()) return true;
    outcome.transactionFailed(client, t, what);
    return false;
}

// The disk resource's property dictionary, or none with the failure in the outcome.
std::optional<KVX_Dictionary> diskAttributes(Client& client, KVX_QZKofraSession& disk, const std::string& path,
                                             Outcome& outcome) {
    auto t = disk.extendedAttributesAtPath(path);
    if (!succeeded(client, outcome, t, path)) return std::nullopt;
    const KVX_Value result = t->result();
    return result.dictionary() ? *result.dictionary() : KVX_Dictionary();
}

// A local file or tree up to a disk path that does not exist yet.
void upload(Client& client, MemberClient& member, const std::string& source, const std::string& destination,
            const CopyArguments& args, Outcome& outcome) {
    auto disk = member.disk();
    std::vector<std::pair<std::string, std::string>> files;  // local, disk
    if (isDirectory(source)) {
        if (!succeeded(client, outcome, disk->makeCollectionAtPath(destination), destination)) return;
        std::error_code ec;
        std::vector<fs::path> entries;
        for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            entries.push_back(it->path());
        if (ec) outcome.localFailed(source + ": " + ec.message());
        // Folders before what they hold: sorted paths put a parent before its members.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (outcome.exit != kExitOK) break;
            const std::string relative = entry.lexically_relative(source).generic_string();
            const std::string target = diskJoin(destination, relative);
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0) {
                outcome.localFailed(entry.string() + ": " + std::strerror(errno));
            } else if (S_ISDIR(st.st_mode)) {
                succeeded(client, outcome, disk->makeCollectionAtPath(target), target);
            } else if (S_ISREG(st.st_mode)) {
                files.emplace_back(entry.string(), target);
            } else {
                Console::shared().note(entry.string() + ": neither a file nor a folder; left out");
                ++outcome.leftOut;
            }
        }
    } else {
        files.emplace_back(source, destination);
    }
    if (outcome.exit == kExitOK) {
        std::vector<TransactionMaker> makers;
        for (const auto& [local, target] : files)
            makers.push_back(
                [disk, local = local, target = target] { return disk->putLocalFileAtPath(local, target); });
        runTransactions(member, makers, args.parallel, ProgressKind::Upload,
                        [&](size_t i, const std::shared_ptr<KVX_QZTransaction>& t) {
                            if (!t || !t->isSuccessful()) return outcome.transactionFailed(client, t, files[i].second);
                            ++outcome.files;
                            struct stat st {};
                            if (::stat(files[i].first.c_str(), &st) == 0) outcome.bytes += st.st_size;
                        });
    }
    if (outcome.exit != kExitOK) {
        // What was made goes again: the destination did not exist before.
        auto undo = disk->deleteResourceAtPath(destination);
        if (!undo || !undo->isSuccessful()) Console::shared().error("  and " + destination + " could not be removed");
    }
}

// A name from a listing that can be used as one local path component.
bool safeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The disk tree below folder into the local folder (made already): folders made as they are
// listed, files gathered.
void gatherTree(Client& client, KVX_QZKofraSession& disk, const std::string& folder, const std::string& local,
                std::vector<std::pair<std::string, std::string>>& files, Outcome& outcome) {
    auto t = disk.listCollectionAtPath(folder);
    if (!succeeded(client, outcome, t, folder)) return;
    const KVX_Value result = t->result();
    const auto* members = result.array();
    if (!members) return;
    for (const auto& value : *members) {
        if (outcome.exit != kExitOK) return;
        const KVX_Dictionary* properties = value.dictionary();
        if (!properties) continue;
        const std::string name = memberNameOf(*properties);
        if (!safeName(name)) {
            outcome.localFailed(folder + ": a member's name is not one path component: " + printable(name));
            return;
        }
        const std::string diskChild = diskJoin(folder, name);
        const std::string localChild = localJoin(local, name);
        if (properties->objectForKey(KVX_kQZIsCollection).boolValue()) {
            if (::mkdir(localChild.c_str(), 0777) != 0) {
                outcome.localFailed(localChild + ": " + std::strerror(errno));
                return;
            }
            gatherTree(client, disk, diskChild, localChild, files, outcome);
        } else {
            files.emplace_back(diskChild, localChild);
        }
    }
}

// A disk file or tree down to a local path that does not exist yet, through a staging folder.
void download(Client& client, MemberClient& member, const std::string& source, const std::string& destination,
              const CopyArguments& args, Outcome& outcome) {
    auto disk = member.disk();
    auto attributes = diskAttributes(client, *disk, source, outcome);
    if (!attributes) return;
    const bool folder = attributes->objectForKey(KVX_kQZIsCollection).boolValue();
    if (folder && !args.recursive) {
        outcome.localFailed(source + " is a folder: give -r");
        outcome.exit = kExitUsage;
        return;
    }
    std::string staging = localJoin(localParent(destination), ".selvar-XXXXXX");
    if (!makeRegisteredTemporaryFolder(staging)) {  // an interrupt removes it with all it holds
        outcome.localFailed("cannot make a staging folder beside " + destination + ": " + std::strerror(errno));
        return;
    }
    downloadsGoInto(staging);
    (void)fileMode();
    const std::string staged = localJoin(staging, "tree");
    std::vector<std::pair<std::string, std::string>> files;  // disk, local
    if (folder) {
        if (::mkdir(staged.c_str(), 0777) != 0)
            outcome.localFailed(staged + ": " + std::strerror(errno));
        else
            gatherTree(client, *disk, source, staged, files, outcome);
    } else {
        files.emplace_back(source, staged);
    }
    if (outcome.exit == kExitOK) {
        std::vector<TransactionMaker> makers;
        for (const auto& [remote, local] : files)
            makers.push_back([disk, remote = remote] {
                const auto making = holdOffSignals();  // the library makes the temporary file
                auto t = disk->getDataAtPath(remote);
                registerDownload(t);
                return t;
            });
        runTransactions(member, makers, args.parallel, ProgressKind::Download,
                        [&](size_t i, const std::shared_ptr<KVX_QZTransaction>& t) {
                            if (!t || !t->isSuccessful()) {
                                forgetDownload(t);
                                return outcome.transactionFailed(client, t, files[i].first);
                            }
                            auto data = t->resultData();
                            if (const int rc = placeDownload(*t, files[i].second, false); rc != 0) {
                                forgetDownload(t);
                                return outcome.localFailed(files[i].second + ": " + std::strerror(rc));
                            }
                            ++outcome.files;
                            outcome.bytes += data ? static_cast<int64_t>(data->length()) : 0;
                        });
    }
    if (outcome.exit == kExitOK)
        if (const int rc = renameNoReplaceUnderSignalLock(staged, destination); rc != 0)
            outcome.localFailed(destination + ": " + std::strerror(rc));
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    forgetTemporaryFolder(staging);
}

// COPY or MOVE on the server with "Overwrite: F", so that the server itself refuses an existing
// destination (412); the cached lock tokens go as the session's own operations send them.
std::shared_ptr<KVX_QZTransaction> serverCopy(KVX_QZKofraSession& disk, const std::string& source,
                                              const std::string& destination, bool move) {
    const std::string from = disk._kofraPathForURI(source);
    const std::string to = disk._kofraPathForURI(destination);
    auto tokenOf = [](const std::optional<KVX_QZKofraSession::LockGrant>& g) {
        return g ? std::optional<std::string>(g->token) : std::nullopt;
    };
    auto pathOf = [](const std::optional<KVX_QZKofraSession::LockGrant>& g) {
        return g ? std::optional<std::string>(g->path) : std::nullopt;
    };
    const auto destinationGrant = disk._lockGrantForURI(to);
    std::shared_ptr<KVX_DAVRequest> request;
    if (move) {
        const auto sourceGrant = disk._lockGrantForURI(from);
        request = KVX_QZDAVMove::moveRequestWithSession(disk._sessionData(), from, to, tokenOf(sourceGrant),
                                                        tokenOf(destinationGrant), pathOf(sourceGrant),
                                                        pathOf(destinationGrant));
    } else {
        // A locked source may be copied freely; only the destination is written.
        request = KVX_QZDAVCopy::copyRequestWithSession(disk._sessionData(), from, to, tokenOf(destinationGrant),
                                                        pathOf(destinationGrant));
    }
    if (!request) return nullptr;
    request->setHeader("Overwrite", "F");
    return disk._dispatchRequest(std::move(request), false);
}

int runCopyOrMove(Client& client, const CopyArguments& args, bool move) {
    const Side source = sideOf(args.source);
    Side destination = sideOf(args.destination);
    if (!source.disk && !destination.disk)
        throw UsageError("both paths are local: mark the disk's with " + std::string(kDiskPrefix) +
                         " (disk:Documents/report.txt)");
    if (source.disk && source.path.empty()) throw UsageError("the top of the disk cannot be copied");
    if (args.lockToken) (void)parseLockToken(*args.lockToken);
    // A destination that is a folder (or ends in "/") takes the source under its own name.
    const std::string sourceName = source.disk ? diskBaseName(source.path) : localBaseName(source.path);
    if (!destination.disk && (isDirectory(destination.path) || destination.path.back() == '/'))
        destination.path = localJoin(destination.path, sourceName);
    if (destination.disk && (destination.path.empty() || destination.path.back() == '/'))
        destination.path = diskJoin(destination.path, sourceName);
    if (!source.disk) {
        struct stat st {};
        if (::stat(source.path.c_str(), &st) != 0)
            throw UsageError("cannot read " + source.path + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode) && !args.recursive) throw UsageError(source.path + " is a folder: give -r");
        if (!S_ISDIR(st.st_mode)) checkLocalFile(source.path);
    } else if (!destination.disk) {
        if (exists(destination.path)) throw UsageError(destination.path + " exists: it is never replaced");
        const std::string parent = localParent(destination.path);
        if (!isDirectory(parent)) throw UsageError("no folder " + parent + " for " + destination.path);
        if (::access(parent.c_str(), W_OK | X_OK) != 0)
            throw UsageError("cannot write into " + parent + ": " + std::strerror(errno));
    }
    if (source.disk && destination.disk && source.path == destination.path)
        throw UsageError("the source and the destination are one");

    MemberClient member(client);
    auto disk = member.disk();
    Json doc = newDocument()
                   .set("source", (source.disk ? kDiskPrefix : "") + source.path)
                   .set("destination", (destination.disk ? kDiskPrefix : "") + destination.path);
    Outcome outcome;
    if (!source.disk && disk->resourceExistsAtPath(destination.path)) {
        outcome.localFailed("disk:" + destination.path + " exists: it is never replaced");
        return outcome.report(client, std::move(doc));
    }
    if (source.disk) useLockToken(*disk, args.lockToken, source.path);

    if (source.disk && destination.disk) {
        auto t = serverCopy(*disk, source.path, destination.path, move);
        if (!t) return reportNoTransaction(client, "no request can be made for " + source.path, std::move(doc));
        if (!t->isSuccessful()) {
            if (t->httpStatusCode() == 412)
                Console::shared().error("  disk:" + destination.path + " exists: it is never replaced");
            return reportTransactionFailure(client, *t, std::move(doc));
        }
        return reportSuccess(client, std::move(doc.set("status", t->httpStatusCode())));
    }
    if (source.disk)
        download(client, member, source.path, destination.path, args, outcome);
    else
        upload(client, member, source.path, destination.path, args, outcome);

    bool removed = false;
    if (move && outcome.exit == kExitOK) {
        if (source.disk) {
            auto t = disk->deleteResourceAtPath(source.path);
            removed = succeeded(client, outcome, t, source.path);
        } else if (outcome.leftOut > 0) {
            // Removing the tree would lose what was not sent.
            outcome.localFailed(source.path + ": copied, but left in place: it holds what could not be sent");
        } else {
            std::error_code ec;
            fs::remove_all(source.path, ec);
            if (ec) outcome.localFailed(source.path + ": copied, but not removed: " + ec.message());
            removed = !ec;
        }
    }
    if (move) doc.set("sourceRemoved", removed);
    return outcome.report(client, std::move(doc));
}

}  // namespace

void addMemberTransferCommands(CLI::App& disk, Commands& commands) {
    {
        auto args = std::make_shared<GetArguments>();
        CommandSlot& slot =
            addCommand(disk, commands, "get", "Download files; a target is only ever replaced by a complete download");
        slot.app->add_option("PATH", args->paths, "The files on the disk")->required();
        slot.app
            ->add_option("-o,--output", args->output,
                         "Save as FILE (one file), into the folder DIR, or to standard output (-)")
            ->type_name("FILE|DIR");
        slot.app->add_option("--parallel", args->parallel, "Downloads at once (default 4)")
            ->check(CLI::Range(1, static_cast<int>(kMaxParallelTransfers)))
            ->type_name("N");
        slot.run = [args](Client& client) { return runGet(client, *args); };
    }
    {
        struct Args {
            std::string file, path;
            std::optional<std::string> token;
        };
        auto args = std::make_shared<Args>();
        CommandSlot& slot = addCommand(disk, commands, "put", "Upload a file, replacing what is there, streamed");
        slot.app->add_option("FILE", args->file, "The local file")->required();
        slot.app->add_option("PATH", args->path, "Where on the disk (a folder ending in / keeps the file's name)")
            ->required();
        slot.app->add_option("--lock-token", args->token, "The token of a lock held on the target")->type_name("TOKEN");
        slot.run = [args](Client& client) { return runPut(client, args->file, args->path, args->token); };
    }
    for (bool move : {false, true}) {
        auto args = std::make_shared<CopyArguments>();
        CommandSlot& slot = addCommand(
            disk, commands, move ? "mv" : "cp",
            move ? "Move a file or folder between this computer and the disk, or on the disk; never replaces anything"
                 : "Copy a file or folder between this computer and the disk, or on the disk; never replaces anything");
        CLI::App& app = *slot.app;
        app.add_option("SRC", args->source, "The source: a local path, or disk:PATH on the disk")->required();
        app.add_option("DST", args->destination,
                       "The destination, the same way; an existing folder (or one ending in /) takes SRC under its "
                       "own name")
            ->required();
        app.add_flag("-r,--recursive", args->recursive, "Folders with everything they hold");
        app.add_option("--parallel", args->parallel, "Files of a tree sent or fetched at once (default 4, at most 15)")
            ->check(CLI::Range(1, static_cast<int>(kMaxParallelTransfers)))
            ->type_name("N");
        if (move)
            app.add_option("--lock-token", args->lockToken, "The token of a lock held on a disk source")
                ->type_name("TOKEN");
        slot.run = [args, move](Client& client) { return runCopyOrMove(client, *args, move); };
    }
}
