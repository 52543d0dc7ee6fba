// A test's own server on a named pipe: one instance serving one connection at a time on a
// thread of its own. A test derives from it and answers the requests in serve().
#pragma once

#include "platform/dos.hpp"

#include <atomic>
#include <string>
#include <thread>

struct pipeServer {
    std::string sName;
    HPIPE hPipe = 0;
    std::thread oThread;
    std::atomic<bool> bStop{false};

    virtual ~pipeServer() = default;

    // Creates the pipe (the low byte of iInstances limits its instances) and starts serving.
    bool start(const std::string& sNameNew, ULONG iInstances = 1) {
        sName = sNameNew;
        if (DosCreateNPipe(sName.c_str(), &hPipe, NP_ACCESS_DUPLEX,
                           NP_TYPE_BYTE | NP_READMODE_BYTE | iInstances, 4096, 4096, 0) != NO_ERROR)
            return false;
        oThread = std::thread([this] { serve(); });
        return true;
    }
    // Ends the server: a last connection of our own wakes it up. The clients under test are
    // gone by then.
    void stop() {
        if (!oThread.joinable())
            return;
        bStop = true;
        HFILE h = 0;
        ULONG ulAction = 0;
        if (DosOpen(sName.c_str(), &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) == NO_ERROR)
            DosClose(h);
        oThread.join();
        DosClose(hPipe);
        hPipe = 0;
    }

protected:
    // Connects and answers clients until bStop is set (stop() connects once more to end it).
    virtual void serve() = 0;
};
