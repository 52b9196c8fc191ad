// Notifications and the notification centre.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Object.h"
#include "platform/Value.h"

class KVX_Notification : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_Notification> notificationWithName(
        std::string name, std::shared_ptr<KVX_Object> object, std::optional<KVX_Dictionary> userInfo = std::nullopt);

    const std::string& name() const { return name_; }
    const std::shared_ptr<KVX_Object>& object() const { return object_; }
    const std::optional<KVX_Dictionary>& userInfo() const { return userInfo_; }
    std::string description() const override;

private:
    KVX_Notification() = default;
    std::string name_;
    std::shared_ptr<KVX_Object> object_;
    std::optional<KVX_Dictionary> userInfo_;
};

class KVX_NotificationCenter;

// An observer's registration; destroying it (or calling remove) unregisters the observer.
// After remove() returns, the observer is not called again, except by a post already
// running in another thread.
class KVX_NotificationObservation {
public:
    KVX_NotificationObservation() = default;
    KVX_NotificationObservation(KVX_NotificationObservation&& other) noexcept;
    KVX_NotificationObservation& operator=(KVX_NotificationObservation&& other) noexcept;
    ~KVX_NotificationObservation();
    void remove();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class KVX_NotificationCenter;
    KVX_NotificationObservation(KVX_NotificationCenter* center, uint64_t id) : center_(center), id_(id) {}
    KVX_NotificationCenter* center_ = nullptr;
    uint64_t id_ = 0;
};

// Posting is synchronous: observers run at once in the posting thread, in the
// order they registered. Any thread may register, remove and post.
class KVX_NotificationCenter {
public:
    using Observer = std::function<void(const std::shared_ptr<KVX_Notification>&)>;
    static KVX_NotificationCenter& defaultCenter();

    // name none: every name; sender null: every sender (compared by identity, not owned).
    [[nodiscard]] KVX_NotificationObservation addObserver(std::optional<std::string> name, const KVX_Object* sender,
                                                          Observer observer);
    void post(const std::shared_ptr<KVX_Notification>& notification);
    // Whether a post of that name now would reach an observer (of every name, or of this one,
    // whatever their sender): a poster may skip building a notification nobody receives. An
    // observer registered meanwhile by another thread may be missed, as by a post.
    [[nodiscard]] bool hasObserversForName(const std::string& name) const;
    void postNotificationName(std::string name, std::shared_ptr<KVX_Object> object,
                              std::optional<KVX_Dictionary> userInfo = std::nullopt);

    KVX_NotificationCenter();
    ~KVX_NotificationCenter();

private:
    friend class KVX_NotificationObservation;
    void removeObserver(uint64_t id);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
