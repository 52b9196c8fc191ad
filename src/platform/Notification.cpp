#include "platform/Notification.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/Format.h"

// ---- KVX_Notification

std::shared_ptr<KVX_Notification> KVX_Notification::notificationWithName(std::string name,
                                                                        std::shared_ptr<KVX_Object> object,
                                                                        std::optional<KVX_Dictionary> userInfo) {
    std::shared_ptr<KVX_Notification> n(new KVX_Notification());
    n->name_ = std::move(name);
    n->object_ = std::move(object);
    n->userInfo_ = std::move(userInfo);
    return n;
}

std::string KVX_Notification::description() const {
    std::string text = KVX_Object::description() + KVX_format("{name = %s; object = %@", name_, object_);
    if (userInfo_) text += KVX_format("; userInfo = %@", *userInfo_);
    return text + "}";
}

// ---- KVX_NotificationObservation

KVX_NotificationObservation::KVX_NotificationObservation(KVX_NotificationObservation&& other) noexcept
    : center_(other.center_), id_(other.id_) {
    other.center_ = nullptr;
    other.id_ = 0;
}

KVX_NotificationObservation& KVX_NotificationObservation::operator=(KVX_NotificationObservation&& other) noexcept {
    if (this != &other) {
        remove();
        center_ = other.center_;
        id_ = other.id_;
        other.center_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

KVX_NotificationObservation::~KVX_NotificationObservation() { remove(); }

void KVX_NotificationObservation::remove() {
    if (center_ && id_) center_->removeObserver(id_);
    center_ = nullptr;
    id_ = 0;
}

// ---- KVX_NotificationCenter
//
// A post copies the matching registrations under the lock and calls them after
// releasing it, so an observer may post, register and remove. Each registration
// carries a "removed" flag checked just before its call: an observer removed by
// an earlier observer of the same post (or by any thread before the call) is not
// called, which is what remove() promises.

namespace {
struct Registration {
    uint64_t id;
    std::optional<std::string> name;
    const KVX_Object* sender;
    KVX_NotificationCenter::Observer observer;
    std::atomic<bool> removed{false};
};
}  // namespace

struct KVX_NotificationCenter::Impl {
    std::mutex mutex;
    uint64_t nextID = 1;
    std::vector<std::shared_ptr<Registration>> registrations;  // in registration order
    std::atomic<size_t> count{0};  // registrations.size(), read without the lock
};

KVX_NotificationCenter::KVX_NotificationCenter() : impl_(std::make_unique<Impl>()) {}
KVX_NotificationCenter::~KVX_NotificationCenter() = default;

KVX_NotificationCenter& KVX_NotificationCenter::defaultCenter() {
    // Never destroyed: threads post their will-exit notification through it while the
    // process exits, after static destructors may have begun.
    static KVX_NotificationCenter* center = new KVX_NotificationCenter();
    return *center;
}

KVX_NotificationObservation KVX_NotificationCenter::addObserver(std::optional<std::string> name,
                                                                const KVX_Object* sender, Observer observer) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::move(name);
    registration->sender = sender;
    registration->observer = std::move(observer);
    std::lock_guard guard(impl_->mutex);
    registration->id = impl_->nextID++;
    impl_->registrations.push_back(registration);
    impl_->count.store(impl_->registrations.size(), std::memory_order_relaxed);
    return KVX_NotificationObservation(this, registration->id);
}

void KVX_NotificationCenter::removeObserver(uint64_t id) {
    std::shared_ptr<Registration> removed;  // destroyed outside the lock: the observer may own anything
    {
        std::lock_guard guard(impl_->mutex);
        auto& all = impl_->registrations;
        for (auto it = all.begin(); it != all.end(); ++it) {
            if ((*it)->id == id) {
                removed = std::move(*it);
                removed->removed = true;
                all.erase(it);
                impl_->count.store(all.size(), std::memory_order_relaxed);
                break;
            }
        }
    }
}

bool KVX_NotificationCenter::hasObserversForName(const std::string& name) const {
    // Most processes observe no request notification: one load, no lock.
    if (impl_->count.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard guard(impl_->mutex);
    for (const auto& r : impl_->registrations)
        if (!r->name || *r->name == name) return true;
    return false;
}

void KVX_NotificationCenter::post(const std::shared_ptr<KVX_Notification>& notification) {
    if (!notification || impl_->count.load(std::memory_order_relaxed) == 0) return;
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard guard(impl_->mutex);
        for (const auto& r : impl_->registrations) {
            if (r->name && *r->name != notification->name()) continue;
            if (r->sender && r->sender != notification->object().get()) continue;
            matching.push_back(r);
        }
    }
    for (const auto& r : matching)
        if (!r->removed) r->observer(notification);
}

void KVX_NotificationCenter::postNotificationName(std::string name, std::shared_ptr<KVX_Object> object,
                                                  std::optional<KVX_Dictionary> userInfo) {
    post(KVX_Notification::notificationWithName(std::move(name), std::move(object), std::move(userInfo)));
}
