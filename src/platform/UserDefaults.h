// The per-user preference store that the kit and applications share.
//
// The store is an XML property list whose root is a dictionary: the file $SELVARKIT_DEFAULTS
// names when it is set and not empty, else $XDG_CONFIG_HOME/SelvarKit/defaults.plist
// ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config).
//
// Reads come from a copy held in memory, loaded on first use; synchronize() reads the file
// again, so values another program wrote since are seen. A change is written at once: the
// file is read again, the store's pending changes are applied to what it holds, and the result
// replaces the file atomically (a temporary file in the same folder, owner-only, renamed over
// it; missing folders are made owner-only). A change that could not be written stays pending
// and goes with the next change or synchronize(). A missing file is an empty store; a file that
// is not a property-list dictionary is read as empty and its parse error logged (a later write
// replaces it); a file that exists but cannot be read is read as empty and is never replaced.
//
// Every member may be called from any thread; calls are serialised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Object.h"
#include "platform/Value.h"

class KVX_UserDefaults : public KVX_Object {
public:
    // The store of the file the environment names now; the same object as long as that name
    // stays the same (a test that points SELVARKIT_DEFAULTS elsewhere gets a new one).
    [[nodiscard]] static std::shared_ptr<KVX_UserDefaults> standardUserDefaults();
    // A store on another file, for tools and tests.
    [[nodiscard]] static std::shared_ptr<KVX_UserDefaults> userDefaultsWithPath(std::string path);
    // The file standardUserDefaults() uses; empty when no home folder can be found, in which
    // case the store lives in memory only and every write fails.
    static std::string defaultsFilePath();

    const std::string& path() const { return path_; }

    // None when the key is absent.
    KVX_Value objectForKey(std::string_view key);
    // The value when it is a string; none otherwise.
    std::optional<std::string> stringForKey(std::string_view key);
    // Every key and value.
    KVX_Dictionary dictionaryRepresentation();

    // Stores the value (none removes the key) and writes the file. False when the value cannot
    // be kept in a property list (it stays unchanged then) or the file could not be written
    // (the change is kept in memory and pending).
    bool setObject(KVX_Value value, std::string key);
    bool removeObjectForKey(std::string_view key);

    // Reads the file again, writes the pending changes over it, and keeps the result. False when
    // pending changes could not be written.
    bool synchronize();

private:
    explicit KVX_UserDefaults(std::string path) : path_(std::move(path)) {}
    // All called with mutex_ held.
    void loadIfNeeded();
    // The file's dictionary; false when it exists and cannot be read (not when it does not parse).
    bool readFile(KVX_Dictionary& into);
    bool writeFile(const KVX_Dictionary& contents);
    bool synchronizeLocked();

    const std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    KVX_Dictionary values_;
    // Changed keys not yet written: the new value, or none for a removal.
    std::map<std::string, KVX_Value, std::less<>> pending_;
};
