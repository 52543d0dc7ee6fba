// The running program and its threads as lifecycle objects.
//
// A process is a chain of thread objects; its work is to run its primary thread's lifecycle.
// A thread object is either started (its constructor starts an OS thread that waits until the
// creator calls startThread, then runs the object's run and deletes its own object under the
// lock of the chain it stands in) or adopted (it represents the constructing thread and becomes
// the process's primary thread).
//
// Creator protocol for started threads: new the object (null is failure); if isSuccessfull()
// is 0 delete it (its waiting OS thread is ended); otherwise call startThread and do not touch
// the object again. Deleting a thread object from any other thread ends its OS thread first.
#pragma once

#include "classkit/chain.hpp"
#include "classkit/object.hpp"

class thread;

// Member numbers of processes (getChainMember) and threads (getChainElementMember).
enum : unsigned int {
    MEMBER_PROCESS = 0,    // the process object
    MEMBER_THREAD = 0,     // the thread object
    MEMBER_THREAD_TIB = 1, // the thread's information block
};

class process : public construct, public chain {
public:
    // The primary thread object, null while there is none.
    thread* pProcessThread;
    // The process information block of the running program.
    PPIB pPIB;
    char** argv;
    int argc;

    process(int argc, char** argv);
    // Deletes every thread object still in the process's chain (started ones are ended).
    virtual ~process() override;
    // Runs the primary thread's lifecycle on the calling thread.
    virtual void doSomething() override;
    // Creates the adopted primary thread object; 0 when it could not be made.
    virtual unsigned int create() override;
    // Deletes the primary thread object.
    virtual void destruct() override;
    // 0: the process object. Other numbers end the program.
    virtual void* getChainMember(unsigned int iNumber) override;
};

class thread : public construct, public chainElement {
public:
    // Information block of the OS thread the object represents.
    PTIB pTIB;
    process* pProcess;
    // Event on which a started OS thread waits until startThread; 0 for an adopted thread
    // and once the thread has been released.
    HEV hEventConstructed;
    // Nonzero while the object owns a started OS thread that may have to be ended.
    unsigned int bThreadStarted;

    // Started thread, appended to ch. Reports no success when the OS thread could not start.
    thread(process* p, chain* ch);
    // bStart nonzero: a started thread in p's chain. 0: adopts the calling thread as p's
    // primary thread. Pass an unsigned value (0u) so the call cannot match the other form.
    thread(unsigned int bStart, process* p);

    // Ends the OS thread (unless the caller is that thread), then leaves the chain.
    virtual ~thread() override;
    // 0: the thread object; 1: pTIB. Other numbers end the program.
    virtual void* getChainElementMember(unsigned int iNumber) override;
    // Message 0 ends the OS thread before any destructor runs, then deletes the object;
    // other numbers as for every element.
    virtual int toBeCalledForeachElement(unsigned int iMessage, void* pParameter) override;

    // The start-up hand-shake: returns when the new OS thread has recorded pTIB and waits.
    void createThread();
    // Releases a started thread to run.
    void startThread();
    // Ends the object's OS thread when called from another thread and returns when it is
    // gone; nothing when called on that thread or when no OS thread was started. Destructors
    // of derived classes whose members the thread uses call it first.
    void killThread();
    // Ends the OS threads of every started thread object in ch from another thread, all at
    // once (each is asked to end before the first is waited for, so that they unwind at the
    // same time), and returns when they are gone. The objects stay in ch without an OS thread;
    // the caller deletes them. Holds ch's lock meanwhile.
    static void killThreadsOf(chain* ch);

private:
    static void threadProcedure(void* pParameter);
};
