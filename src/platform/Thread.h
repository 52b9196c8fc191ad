// Threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/Object.h"

class KVX_RunLoop;

// Posted by a thread that is about to exit, in that thread, through the default
// notification centre; the sender is the exiting thread's KVX_Thread. Posted for
// threads started by detachNewThread and for any other thread that asked for
// currentThread(), before its run loop and thread-local state go away.
extern const char* const KVX_ThreadWillExitNotification;  // "KVX_ThreadWillExitNotification"

class KVX_Thread : public KVX_Object {
public:
    // The calling thread's object, made on first use; the same object for the thread's whole life.
    // (Asked for by a thread-local destructor that runs after the thread's will-exit
    // notification, it is a stand-in that has already exited.)
    static std::shared_ptr<KVX_Thread> currentThread();
    // Starts a detached thread that runs body; name (at most 15 bytes reach the kernel) is
    // given to pthread_setname_np. Returns at once. When body returns, its captures are
    // destroyed, then the will-exit notification is posted in that thread.
    static void detachNewThread(std::function<void()> body, std::string name = {});

    // This thread's run loop, made on first use. Call it only from this thread.
    std::shared_ptr<KVX_RunLoop> runLoop();
    bool isCurrentThread() const;
    bool isMainThread() const;  // the process's first thread
    const std::string& name() const { return name_; }
    // The kernel's thread id.
    long threadID() const { return tid_; }
    bool hasExited() const;

    // "<KVX_Thread: 0x...>{name = NAME, tid = N}".
    std::string description() const override;

    // Implementation detail of currentThread(); use that instead.
    KVX_Thread(std::string name, long tid);
    ~KVX_Thread() override;

private:
    friend struct KVX__ThreadState;
    // In the exiting thread, after the will-exit notification: invalidates the run loop's
    // sources, lets the loop go and marks the thread exited.
    void tearDown();

    std::string name_;
    long tid_;
    std::shared_ptr<KVX_RunLoop> runLoop_;  // touched only by this thread
    std::atomic<bool> exited_{false};       // read by any thread
};
