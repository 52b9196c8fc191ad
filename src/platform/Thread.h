// Threads.
#pragma once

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
    static std::shared_ptr<KVX_Thread> currentThread();
    // Starts a detached thread that runs body. Returns at once.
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
    std::string name_;
    long tid_;
    std::shared_ptr<KVX_RunLoop> runLoop_;
    bool exited_ = false;
};
