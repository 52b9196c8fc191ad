// disk ls, stat, mkdir, rm, lock, unlock, props, setprop and quota: the online-disk session's
// resource and lock operations, each run as one synchronous transaction.
#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "MemberSupport.h"
#include "Progress.h"
#include "dav/DAVXMLNSBag.h"
#include "qz/QZDAVPropertiesRequest.h"

namespace {

// ---- Property dictionaries as listings show them ----

struct Entry {
    std::string name;
    std::string path;  // the application path
    bool collection = false;
    KVX_Dictionary properties;
};

// With folder "" the path is the bare name, which is not enough below the top, so the callers that
// pass "" overwrite e.path with the path they asked for.
Entry entryOf(const KVX_Dictionary& properties, const std::string& folder) {
    Entry e;
    e.properties = properties;
    e.name = memberNameOf(properties);
    e.path = diskJoin(folder, e.name);
    e.collection = properties.objectForKey(KVX_kQZIsCollection).boolValue();
    return e;
}

// Name, path and collection are always set. The other keys appear only when the dictionary holds
// them, so a reader of the JSON can tell "not reported" from a zero size or an unlocked resource.
Json entryJson(const Entry& e) {
    Json json = Json::object().set("name", e.name).set("path", e.path).set("collection", e.collection);
    const KVX_Dictionary& p = e.properties;
    if (p.hasKey(KVX_kQZContentLength)) json.set("size", p.objectForKey(KVX_kQZContentLength).integerValue());
    if (const KVX_Value* date = p.find(KVX_kQZLastModified)) json.set("modified", jsonOfValue(*date));
    if (const KVX_Value* type = p.find(KVX_kQZContentType)) json.set("contentType", type->stringValue());
    if (const KVX_Value* locked = p.find(KVX_kQZIsLocked)) json.set("locked", locked->boolValue());
    if (const KVX_Value* token = p.find(KVX_kQZLockToken)) json.set("lockToken", token->stringValue());
    return json;
}

std::string shownName(const Entry& e) {
    return Console::shared().shown(e.collection ? e.name + "/" : e.name);
}

// Builds one line of columns: kind and lock flags, size right-aligned to sizeWidth, date, name. A
// locked folder starts with dL, an unlocked file with two dashes. sizeWidth must be measured over
// the whole listing, as runLs does, or the columns will not line up.
std::string longLine(const Entry& e, size_t sizeWidth) {
    const KVX_Dictionary& p = e.properties;
    std::string line;
    line += e.collection ? 'd' : '-';
    line += p.objectForKey(KVX_kQZIsLocked).boolValue() ? 'L' : '-';
    line += ' ';
    const std::string size = p.hasKey(KVX_kQZContentLength) ? textOfValue(p.objectForKey(KVX_kQZContentLength)) : "-";
    // Sizes are unsigned, so the comparison comes before the subtraction: a text wider than
    // sizeWidth gets no padding instead of a huge count. With sizeWidth 5, "42" gets three spaces.
    line.append(sizeWidth > size.size() ? sizeWidth - size.size() : 0, ' ');
    line += size + "  ";
    const KVX_Value* date = p.find(KVX_kQZLastModified);
    line += date && date->date() ? listingDate(*date->date()) : std::string("-               ");
    line += "  " + shownName(e) + "\n";
    return line;
}

// ---- ls and stat ----

struct LsArguments {
    std::string path;
    bool longFormat = false;
    bool all = false;
};

// Lists the members of a collection, or the resource itself when the path turns out to be a file.
// A failure of the first request fails the command; a failure of the second, made for the file
// case, just leaves the listing empty.
int runLs(Client& client, const LsArguments& args) {
    const std::string path = diskPathArgument(args.path, true);
    MemberClient member(client);
    auto transaction = member.disk()->listCollectionAtPath(path);
    Json doc = newDocument().set("path", path);
    if (!transaction) return reportNoTransaction(client, "no listing can be made of " + path, std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));

    std::vector<Entry> entries;
    if (const auto* members = transaction->result().array()) {
        for (const auto& value : *members) {
            const KVX_Dictionary* properties = value.dictionary();
            if (!properties) continue;
            Entry e = entryOf(*properties, path);
            // Nameless members are dropped. A leading dot hides a name unless --all is given; the
            // emptiness test has to come first because front() on an empty string is undefined.
            if (e.name.empty() || (!args.all && e.name.front() == '.')) continue;
            entries.push_back(std::move(e));
        }
    }
    // Also reached for an empty folder and for one with nothing but hidden names; the collection
    // test below keeps those from listing themselves. The empty path is the top folder, so it
    // needs no second request.
    if (entries.empty() && !path.empty()) {
        // A file has no members: it lists as itself.
        auto itself = member.disk()->extendedAttributesAtPath(path);
        const KVX_Value result = itself && itself->isSuccessful() ? itself->result() : KVX_Value();
        if (const KVX_Dictionary* properties = result.dictionary()) {
            Entry e = entryOf(*properties, "");
            // entryOf was given no folder, so the path asked for replaces its bare name. The dot
            // filter is not applied here: a hidden file named outright is listed even without
            // --all.
            e.path = path;
            if (!e.collection) entries.push_back(std::move(e));
        }
    }
    // Plain byte order, not the locale's: Zoo comes before apple, because capitals have lower
    // codes than small letters.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (client.options().json) {
        Json list = Json::array();
        for (const auto& e : entries) list.push(entryJson(e));
        return reportSuccess(client, std::move(doc.set("entries", std::move(list))));
    }
    // At least one column, for the dash that longLine prints where no size is reported. The width
    // is settled before the first line is built: sizes 7 and 12345 give 5.
    size_t sizeWidth = 1;
    for (const auto& e : entries)
        sizeWidth = std::max(sizeWidth, textOfValue(e.properties.objectForKey(KVX_kQZContentLength)).size());
    std::string out;
    for (const auto& e : entries) out += args.longFormat ? longLine(e, sizeWidth) : shownName(e) + "\n";
    Console::shared().out(out);
    return kExitOK;
}

int runStat(Client& client, const std::string& argument) {
    const std::string path = diskPathArgument(argument, true);
    MemberClient member(client);
    auto transaction = member.disk()->extendedAttributesAtPath(path);
    Json doc = newDocument().set("path", path);
    if (!transaction) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    const KVX_Value result = transaction->result();
    // An answer without a dictionary becomes an empty one, so the lookups below need no null check
    // and the optional lines are left out.
    const KVX_Dictionary properties = result.dictionary() ? *result.dictionary() : KVX_Dictionary();
    Entry e = entryOf(properties, "");
    e.path = path;
    if (client.options().json) return reportSuccess(client, std::move(doc.set("resource", entryJson(e))));

    Console& console = Console::shared();
    std::string out = "path:      " + console.shown(path) + "\n";
    out += std::string("type:      ") + (e.collection ? "folder" : "file") + "\n";
    if (properties.hasKey(KVX_kQZContentLength)) {
        const int64_t size = properties.objectForKey(KVX_kQZContentLength).integerValue();
        out += "size:      " + std::to_string(size) + " (" + humanBytes(size) + ")\n";
    }
    if (const KVX_Value* date = properties.find(KVX_kQZLastModified)) out += "modified:  " + textOfValue(*date) + "\n";
    if (const KVX_Value* type = properties.find(KVX_kQZContentType))
        out += "content:   " + console.shown(type->stringValue()) + "\n";
    if (const KVX_Value* locked = properties.find(KVX_kQZIsLocked)) {
        out += std::string("locked:    ") + (locked->boolValue() ? "yes" : "no") + "\n";
        if (const KVX_Value* token = properties.find(KVX_kQZLockToken))
            out += "lock:      " + console.shown(token->stringValue()) + "\n";
    }
    console.out(out);
    return kExitOK;
}

// ---- mkdir and rm ----

std::string parentOf(const std::string& path) {
    // Trailing slashes go first, or the last component would be empty: "a/b/" becomes "a/b" and
    // yields "a", where a plain rfind would yield "a/b". A single component such as "a" yields the
    // empty string, which ends makeFolder's climb.
    std::string p = path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// MKCOL; with parents, a missing parent (409) is made first and an existing folder (405)
// counts as made. The transaction that failed, or none; existed tells whether nothing was made.
std::shared_ptr<KVX_QZTransaction> makeFolder(KVX_QZKofraSession& disk, const std::string& path, bool parents,
                                              bool& existed, bool& unbuildable) {
    // existed is reset here, but unbuildable is only ever raised, so the caller has to start it at
    // false. The recursion passes the same flag down, and a request that cannot be built at any
    // level is thus seen by runMkdir.
    existed = false;
    auto transaction = disk.makeCollectionAtPath(path);
    if (!transaction) {
        // A null return also means success, so this flag is what tells the two apart; callers must
        // look at it before they take null for a made folder.
        unbuildable = true;
        return nullptr;
    }
    if (transaction->isSuccessful()) return nullptr;
    const int32_t status = transaction->httpStatusCode();
    if (!parents) return transaction;
    // MKCOL answers 405 when the path is already taken, by a file as well as by a folder. Only a
    // folder counts as made; otherwise the 405 transaction goes back as the failure.
    if (status == 405) {
        bool folder = false;
        existed = disk.fileExistsAtPath(path, &folder) && folder;
        return existed ? nullptr : transaction;
    }
    const std::string parent = parentOf(path);
    // With only "a" on the disk, "a/b/c" gets 409, so the recursive call makes "a/b" and then
    // "a/b/c" is tried once more. Each level drops a component, so the recursion ends at an empty
    // parent.
    if (status == 409 && !parent.empty()) {
        // A flag of its own, so that a parent that was already there does not make runMkdir report
        // the new folder as not created.
        bool parentExisted = false;
        if (auto failed = makeFolder(disk, parent, true, parentExisted, unbuildable)) return failed;
        if (unbuildable) return nullptr;
        auto again = disk.makeCollectionAtPath(path);
        if (!again) {
            unbuildable = true;
            return nullptr;
        }
        // The second attempt is judged plainly: a refusal now, even another 409 or a 405, is
        // returned and not handled again.
        return again->isSuccessful() ? nullptr : again;
    }
    return transaction;
}

int runMkdir(Client& client, const std::string& argument, bool parents) {
    const std::string path = diskPathArgument(argument);
    MemberClient member(client);
    bool existed = false, unbuildable = false;
    auto failed = makeFolder(*member.disk(), path, parents, existed, unbuildable);
    Json doc = newDocument().set("path", path);
    // Tested before failed, because makeFolder returns null in this case as well and the command
    // would otherwise report success.
    if (unbuildable) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    if (failed) return reportTransactionFailure(client, *failed, std::move(doc));
    return reportSuccess(client, std::move(doc.set("created", !existed)));
}

int runRm(Client& client, const std::string& argument, const std::optional<std::string>& token) {
    const std::string path = diskPathArgument(argument);
    // Called for its check alone, the result being dropped: a malformed token is refused here,
    // before an account is looked up or a password asked for.
    if (token) (void)parseLockToken(*token);
    MemberClient member(client);
    auto disk = member.disk();
    // Must come before the delete: deleteResourceAtPath takes just the path, so the token has to
    // be in the session by then.
    useLockToken(*disk, token, path);
    auto transaction = disk->deleteResourceAtPath(path);
    Json doc = newDocument().set("path", path);
    if (!transaction) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    if (transaction->isSuccessful()) return reportSuccess(client, std::move(doc));
    // A failed transaction can carry an array of paths. Each goes to the error output and, without
    // passing through printable, into the dependencies list of the JSON; without an array that key
    // is absent.
    if (const auto* paths = transaction->result().array()) {
        Json list = Json::array();
        for (const auto& p : *paths) {
            Console::shared().error("  " + printable(p.stringValue()));
            list.push(p.stringValue());
        }
        doc.set("dependencies", std::move(list));
    }
    return reportTransactionFailure(client, *transaction, std::move(doc));
}

// ---- lock and unlock ----

double lockDuration(const std::string& text) {
    // Infinite is passed on as 0xffffffff, the largest value the range check below admits, so
    // 4294967295 typed as a number gives the same duration.
    if (text == "infinite" || text == "Infinite") return 0xffffffffu;
    size_t used = 0;
    unsigned long long seconds = 0;
    try {
        // stoull ignores what follows the digits, so used is compared with the full length later:
        // "60s" gives 60 with used 2 of 3 and is refused.
        seconds = std::stoull(text, &used);
    } catch (...) {
        // stoull throws on text without digits and on values too large for its type; used at 0
        // then fails the length test for every non-empty text.
        used = 0;
    }
    // The empty text needs its own test, because there used and size are both 0. So does a leading
    // minus: stoull accepts it and wraps around, turning -18446744073709551615 into 1. Zero and
    // values above 4294967295 are refused as well.
    if (used != text.size() || text.empty() || text.front() == '-' || seconds == 0 || seconds > 0xffffffffu)
        throw UsageError("not a lock time-out (seconds, or infinite): " + text);
    return static_cast<double>(seconds);
}

int runLock(Client& client, const std::string& argument, const std::string& timeout,
            const std::optional<std::string>& owner) {
    const std::string path = diskPathArgument(argument);
    // Parsed before the client exists, so a wrong time-out is refused without a password prompt or
    // a request.
    const double duration = lockDuration(timeout);
    MemberClient member(client);
    auto transaction = member.disk()->_lockResourceAtPath(path, duration, owner);
    Json doc = newDocument().set("path", path);
    if (!transaction) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    // One value serves both outcomes: an array of paths after a refusal, a dictionary with the
    // lock's token and time-out after success.
    const KVX_Value result = transaction->result();
    if (!transaction->isSuccessful()) {
        if (const auto* paths = result.array()) {
            Json list = Json::array();
            for (const auto& p : *paths) {
                Console::shared().error("  locked: " + printable(p.stringValue()));
                list.push(p.stringValue());
            }
            doc.set("dependencies", std::move(list));
        }
        return reportTransactionFailure(client, *transaction, std::move(doc));
    }
    const KVX_Dictionary* granted = result.dictionary();
    const std::string token = granted ? granted->objectForKey(KVX_kQZLockToken).stringValue() : "";
    // A lock whose token is unknown cannot be named in later commands, so this counts as a failure
    // although the server granted it. The return also guards the use of granted below: when it is
    // null, token is empty.
    if (token.empty())
        return reportNoTransaction(client, path + ": the lock was granted without a token", std::move(doc));
    // The time-out comes from the server's grant and can differ from the one asked for.
    doc.set("token", token).set("timeout", granted->objectForKey(KVX_kQZLockTimeout).integerValue());
    if (client.options().json) return reportSuccess(client, std::move(doc));
    // Text mode writes the token and nothing else, so the output can be handed straight to unlock
    // or --lock-token.
    Console::shared().out(Console::shared().shown(token) + "\n");
    return kExitOK;
}

int runUnlock(Client& client, const std::string& argument, const std::optional<std::string>& token) {
    const std::string path = diskPathArgument(argument);
    if (token) (void)parseLockToken(*token);
    MemberClient member(client);
    auto disk = member.disk();
    useLockToken(*disk, token, path);
    auto transaction = disk->unlockResourceAtPath(path);
    Json doc = newDocument().set("path", path);
    if (!transaction)
        return reportNoTransaction(client, path + ": no lock token (none given, and the server reports no lock)",
                                   std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    return reportSuccess(client, std::move(doc));
}

// ---- props, setprop, quota ----

// The full name ("DAV:getetag"), its namespace registered so it is written and read back so.
std::string propertyName(const std::string& ns, const std::string& name) {
    if (ns.empty()) throw UsageError("an empty namespace for " + name + " (the WebDAV one is DAV:)");
    if (!KVX__isXMLLocalName(name)) throw UsageError("not an XML name: " + name);
    for (char c : ns) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // fail the test as control characters. With it, a namespace in UTF-8 passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) throw UsageError("not a namespace URI: " + ns);
    }
    // Namespace and name are joined without a separator, so "DAV:getetag" does not show where one
    // ends. The bag remembers it, and runProps gets it back through namespaceForTag. The checks
    // above come first, so a name they refuse is never registered.
    KVX_DAVXMLNSBag::registerNSTags({ns + name}, ns);
    return ns + name;
}

int runProps(Client& client, const std::string& argument, const std::vector<std::string>& pairs) {
    const std::string path = diskPathArgument(argument, true);
    if (pairs.size() % 2 != 0) throw UsageError("properties are named by pairs: NS NAME");
    std::vector<std::string> names;
    for (size_t i = 0; i < pairs.size(); i += 2) names.push_back(propertyName(pairs[i], pairs[i + 1]));
    MemberClient member(client);
    auto transaction = member.disk()->_issuePropFindAtPath(
        path, KVX_QZKofraSession::KVX_kDAVZeroDepth,
        names.empty() ? std::nullopt : std::optional<std::vector<std::string>>(names), true);
    Json doc = newDocument().set("path", path);
    if (!transaction) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    // One resource at depth 0: the first entry is its dictionary.
    const KVX_Value results = transaction->result();
    KVX_Dictionary properties;
    // The outer dictionary maps paths to dictionaries of properties. Any other result leaves
    // properties empty, and each requested name then counts as missing.
    if (const KVX_Dictionary* byPath = results.dictionary()) {
        for (const auto& key : byPath->allKeys()) {
            if (const KVX_Dictionary* d = byPath->objectForKey(key).dictionary()) {
                properties = *d;
                break;
            }
        }
    }
    Console& console = Console::shared();
    Json list = Json::array();
    std::string out;
    for (const auto& key : properties.allKeys()) {
        // The library adds what it derives (the name, the path, the kind): only the named ones.
        if (!names.empty() && std::find(names.begin(), names.end(), key) == names.end()) continue;
        const KVX_Value value = properties.objectForKey(key);
        // "DAV:getetag" with namespace "DAV:" splits at 4 and leaves "getetag". A key without a
        // known namespace keeps its full text as the name; the min keeps substr from throwing
        // should the namespace be longer than the key.
        const std::string ns = KVX_DAVXMLNSBag::namespaceForTag(key).value_or("");
        list.push(Json::object()
                      .set("namespace", ns)
                      .set("name", key.substr(std::min(ns.size(), key.size())))
                      .set("value", jsonOfValue(value)));
        out += console.shown(key) + ": " + console.shown(textOfValue(value)) + "\n";
    }
    doc.set("properties", std::move(list));
    Json missing = Json::array();
    bool anyMissing = false;
    for (const auto& full : names) {
        if (properties.hasKey(full)) continue;
        anyMissing = true;
        missing.push(full);
        console.error(full + ": not found");
    }
    doc.set("missing", std::move(missing));
    // Written with printJson because the outcome can be mixed: one missing name is enough for ok
    // false and kExitRefused, while the properties that were found stay in the document.
    if (client.options().json)
        printJson(doc.set("ok", !anyMissing).set("exit", anyMissing ? kExitRefused : kExitOK));
    else
        console.out(out);
    return anyMissing ? kExitRefused : kExitOK;
}

int runSetprop(Client& client, const std::string& argument, const std::string& ns, const std::string& name,
               const std::string& value, const std::optional<std::string>& token) {
    const std::string path = diskPathArgument(argument, true);
    // Registers the namespace as a side effect and gives the full name for the JSON; the patch
    // below takes the short name and the namespace apart.
    const std::string full = propertyName(ns, name);
    if (token) (void)parseLockToken(*token);
    MemberClient member(client);
    auto disk = member.disk();
    useLockToken(*disk, token, path);
    KVX_Dictionary patch;
    patch.setObject(KVX_Value(value), name);
    auto transaction = disk->_issuePropPatchAtPath(path, patch, ns);
    Json doc = newDocument().set("path", path).set("property", full);
    if (!transaction) return reportNoTransaction(client, "no request can be made for " + path, std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    return reportSuccess(client, std::move(doc));
}

int runQuota(Client& client) {
    MemberClient member(client);
    auto transaction = member.disk()->quotaAttributes();
    Json doc = newDocument().set("member", member.memberName());
    if (!transaction) return reportNoTransaction(client, "no quota request can be made", std::move(doc));
    if (!transaction->isSuccessful()) return reportTransactionFailure(client, *transaction, std::move(doc));
    const KVX_Value result = transaction->result();
    const KVX_Dictionary* quota = result.dictionary();
    // -1 marks an answer without a dictionary. JSON passes it on as it is, while the text output
    // turns a negative count into "unknown".
    const int64_t total = quota ? quota->objectForKey(KVX_kQZKofraQuotaInBytes).integerValue() : -1;
    const int64_t used = quota ? quota->objectForKey(KVX_kQZKofraSpaceUsedInBytes).integerValue() : -1;
    doc.set("quota", total).set("used", used);
    if (client.options().json) return reportSuccess(client, std::move(doc));
    auto shown = [](int64_t bytes) {
        return bytes < 0 ? std::string("unknown") : std::to_string(bytes) + " (" + humanBytes(bytes) + ")";
    };
    Console::shared().out("quota:  " + shown(total) + "\nused:   " + shown(used) + "\n");
    return kExitOK;
}

}  // namespace

// Each block with arguments puts them in shared storage: the parser writes into them through
// references after this function has returned, and the run closure holds a shared pointer that
// keeps them alive until it is called. Locals on the stack would be gone by then.
void addMemberDiskCommands(CLI::App& disk, Commands& commands) {
    {
        auto args = std::make_shared<LsArguments>();
        CommandSlot& slot = addCommand(disk, commands, "ls", "List a folder of the disk (the top without PATH)");
        slot.app->add_option("PATH", args->path, "The folder, such as Documents");
        slot.app->add_flag("-l,--long", args->longFormat, "Also size, date and lock state (L)");
        slot.app->add_flag("-a,--all", args->all, "Also the members whose names begin with '.'");
        slot.run = [args](Client& client) { return runLs(client, *args); };
    }
    {
        auto path = std::make_shared<std::string>();
        CommandSlot& slot = addCommand(disk, commands, "stat", "Show what the disk tells of one file or folder");
        slot.app->add_option("PATH", *path, "The file or folder")->required();
        slot.run = [path](Client& client) { return runStat(client, *path); };
    }
    {
        auto path = std::make_shared<std::string>();
        auto parents = std::make_shared<bool>(false);
        CommandSlot& slot = addCommand(disk, commands, "mkdir", "Make a folder");
        slot.app->add_option("PATH", *path, "The new folder")->required();
        slot.app->add_flag("-p,--parents", *parents, "Also make missing parents; an existing folder is fine");
        slot.run = [path, parents](Client& client) { return runMkdir(client, *path, *parents); };
    }
    {
        auto path = std::make_shared<std::string>();
        auto token = std::make_shared<std::optional<std::string>>();
        CommandSlot& slot = addCommand(disk, commands, "rm", "Delete a file, or a folder with all it holds");
        slot.app->add_option("PATH", *path, "The file or folder")->required();
        slot.app->add_option("--lock-token", *token, "The token of a lock held on it")->type_name("TOKEN");
        slot.run = [path, token](Client& client) { return runRm(client, *path, *token); };
    }
    {
        struct Args {
            // Kept as text, default included, so that lockDuration judges numbers and the word
            // infinite in one place.
            std::string path, timeout = "3600";
            std::optional<std::string> owner;
        };
        auto args = std::make_shared<Args>();
        CommandSlot& slot =
            addCommand(disk, commands, "lock", "Take an exclusive write lock and print its token", true);
        slot.app->add_option("PATH", args->path, "The file or folder (a folder is locked with all it holds)")
            ->required();
        slot.app->add_option("--timeout", args->timeout, "How long the lock lasts: seconds, or infinite (default 3600)")
            ->type_name("S");
        slot.app->add_option("--owner", args->owner, "Who holds the lock, as others will see it")->type_name("TEXT");
        slot.run = [args](Client& client) { return runLock(client, args->path, args->timeout, args->owner); };
    }
    {
        auto path = std::make_shared<std::string>();
        auto token = std::make_shared<std::optional<std::string>>();
        CommandSlot& slot = addCommand(disk, commands, "unlock", "Give up a lock");
        slot.app->add_option("PATH", *path, "The locked file or folder")->required();
        slot.app->add_option("TOKEN", *token, "The token lock printed (without it, the one the server reports)");
        slot.run = [path, token](Client& client) { return runUnlock(client, *path, *token); };
    }
    {
        auto path = std::make_shared<std::string>();
        // A flat list, NS and NAME in turn; runProps checks that the count is even.
        auto pairs = std::make_shared<std::vector<std::string>>();
        CommandSlot& slot =
            addCommand(disk, commands, "props", "Show all properties of a file or folder, or the named ones");
        slot.app->add_option("PATH", *path, "The file or folder")->required();
        slot.app->add_option("NAMES", *pairs, "Namespace URI and name pairs: NS NAME [NS NAME]...")
            ->type_name("NS NAME");
        slot.run = [path, pairs](Client& client) { return runProps(client, *path, *pairs); };
    }
    {
        struct Args {
            std::string path, ns, name, value;
            std::optional<std::string> token;
        };
        auto args = std::make_shared<Args>();
        CommandSlot& slot = addCommand(disk, commands, "setprop", "Set a (dead) property to a text value");
        slot.app->add_option("PATH", args->path, "The file or folder")->required();
        slot.app->add_option("NS", args->ns, "The property's namespace URI")->required();
        slot.app->add_option("NAME", args->name, "The property's name")->required();
        slot.app->add_option("VALUE", args->value, "Its text")->required();
        slot.app->add_option("--lock-token", args->token, "The token of a lock held on it")->type_name("TOKEN");
        slot.run = [args](Client& client) {
            return runSetprop(client, args->path, args->ns, args->name, args->value, args->token);
        };
    }
    {
        CommandSlot& slot = addCommand(disk, commands, "quota", "The member's quota and the space used, in bytes");
        slot.run = [](Client& client) { return runQuota(client); };
    }
}
