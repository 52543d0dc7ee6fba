// Named pipes and files of the control program.
//
// A pipe is a Unix-domain stream socket. \PIPE\NAME names the socket NAME in the user's private
// pipe folder; a name with '/' and no backslash is a socket path as it stands. The bytes on the
// socket are exactly what the caller writes: nothing is added to the wire.
//
// Server side: the first DosCreateNPipe of a socket path in this process binds and listens on
// it; later instances share that listener, and DosConnectNPipe on an instance accepts the next
// client from it. Client side: DosWaitNPipe connects at once (it fails when nothing listens) and
// keeps that connection for the calling thread's next DosOpen of the same name, so a server
// sees one connection per client and never an empty probe.
//
// Cancellation: every operation runs its bookkeeping with cancellation disabled; the blocking
// socket calls (recv, send, select while waiting for a client, a blocking connect) are the only
// points at which DosKillThread can end a thread here. Descriptors and buffers are held by RAII
// objects, so a killed thread leaks nothing, and no internal lock is held across those calls.
#include "cpInternal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "threadInternal.hpp"

namespace {

using cp::cancelPoint;
using cp::noCancelScope;

// ---- Descriptors ----------------------------------------------------------------------------

// How long DosRead on a pipe polls before it blocks. A round trip of the calculation protocol
// is a request, one line computed (tens to hundreds of microseconds) and the reply; a peer that
// answers within this time saves the reader a thread wake-up, one that takes longer costs it
// this much processor time, so polling is done only where recent answers came within it.
constexpr std::int64_t iPollNs = 200'000;

// An open descriptor that is closed when its last user lets go of it. A thread blocked on it
// keeps it open, so its number is never reused under that thread's feet.
class fdObject {
public:
    explicit fdObject(int iFdNew) noexcept : iFd(iFdNew) {}
    ~fdObject() {
        noCancelScope noCancel; // close is a cancellation point; this runs during unwinding too
        ::close(iFd);
    }
    fdObject(const fdObject&) = delete;
    fdObject& operator=(const fdObject&) = delete;
    const int iFd;

    // Whether one of the last two reads on the socket waited no longer than the polling time:
    // one slow answer (the end of a run, a pause of the user) keeps polling on, two in a row
    // switch it off until a read waits briefly again.
    bool answersCameSoon() const noexcept {
        std::uint64_t i = iRecentWaitsUs.load(std::memory_order_relaxed);
        std::uint64_t iMin = std::min(i & 0xFFFFFFFF, i >> 32);
        return iMin * 1000 <= static_cast<std::uint64_t>(iPollNs);
    }
    void noteWait(std::int64_t iNs) noexcept {
        std::uint64_t iUs = iNs <= 0 ? 0 : static_cast<std::uint64_t>(iNs / 1000);
        iUs = std::min<std::uint64_t>(iUs, 0xFFFFFFFF);
        std::uint64_t iOld = iRecentWaitsUs.load(std::memory_order_relaxed);
        iRecentWaitsUs.store(iOld << 32 | iUs, std::memory_order_relaxed);
    }

private:
    // The waits of the last two reads in microseconds, the latest in the low half.
    std::atomic<std::uint64_t> iRecentWaitsUs{0};
};

// A descriptor owned by one frame while an operation sets it up.
class fdGuard {
public:
    fdGuard() noexcept = default;
    explicit fdGuard(int iFdNew) noexcept : iFd(iFdNew) {}
    ~fdGuard() { reset(); }
    fdGuard(const fdGuard&) = delete;
    fdGuard& operator=(const fdGuard&) = delete;
    void reset(int iFdNew = -1) noexcept {
        if (iFd >= 0) {
            noCancelScope noCancel;
            ::close(iFd);
        }
        iFd = iFdNew;
    }
    int release() noexcept { return std::exchange(iFd, -1); }
    int get() const noexcept { return iFd; }

private:
    int iFd = -1;
};

APIRET errnoToApiret(int iErrno) {
    switch (iErrno) {
    case ENOENT:
    case ECONNREFUSED: // a stale socket: nothing listens there
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_INVALID_NAME;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
    case ETIMEDOUT:
        return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return ERROR_BROKEN_PIPE;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// ---- Names ----------------------------------------------------------------------------------

bool privateFolderUsable(const std::string& sFolder, APIRET* pRc) {
    struct stat st;
    if (::lstat(sFolder.c_str(), &st) != 0) {
        *pRc = errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
        return false;
    }
    // A symbolic link, another user's folder or one that others may enter is never used:
    // anybody who can write there could put a socket of their own under our pipe names.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *pRc = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Creates each missing folder of an absolute path with mode 0700.
APIRET makeFolders(const std::string& sPath) {
    for (std::size_t i = 1; i <= sPath.size(); ++i) {
        if (i < sPath.size() && sPath[i] != '/')
            continue;
        std::string sPart = sPath.substr(0, i);
        if (::mkdir(sPart.c_str(), 0700) != 0 && errno != EEXIST)
            return errnoToApiret(errno);
    }
    return NO_ERROR;
}

// The user's private pipe folder: $XDG_RUNTIME_DIR/tessra/pipe when that variable holds an
// absolute path, else /tmp/tessra-UID/pipe. With bCreate the missing folders are made (0700);
// every folder of ours must belong to the user and be closed to everybody else.
APIRET privatePipeFolder(bool bCreate, std::string& sFolder) {
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> asOurs;
    if (pszRuntime != nullptr && pszRuntime[0] == '/') {
        std::string sBase = pszRuntime;
        while (sBase.size() > 1 && sBase.back() == '/')
            sBase.pop_back();
        if (bCreate) {
            APIRET rc = makeFolders(sBase);
            if (rc != NO_ERROR)
                return rc;
        }
        struct stat st;
        if (::stat(sBase.c_str(), &st) != 0)
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToApiret(errno);
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return ERROR_ACCESS_DENIED;
        asOurs = {sBase + "/tessra", sBase + "/tessra/pipe"};
    } else {
        std::string sBase = "/tmp/tessra-" + std::to_string(::geteuid());
        asOurs = {sBase, sBase + "/pipe"};
    }
    for (const std::string& s : asOurs) {
        if (bCreate && ::mkdir(s.c_str(), 0700) != 0 && errno != EEXIST)
            return errnoToApiret(errno);
        APIRET rc;
        if (!privateFolderUsable(s, &rc))
            return rc;
    }
    sFolder = asOurs.back();
    return NO_ERROR;
}

bool hasPipePrefix(PCSZ pszName) {
    return ::strncasecmp(pszName, "\\PIPE\\", 6) == 0;
}

// Maps a pipe name onto the path of its socket. With bCreate (the server side) the private
// folder and the sub-folders of a name such as \PIPE\CALC\1 are made.
APIRET socketPath(PCSZ pszName, bool bCreate, std::string& sPath) {
    if (pszName == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string sName;
    if (hasPipePrefix(pszName)) {
        sName = pszName + 6;
        for (char& c : sName)
            if (c == '\\')
                c = '/';
        // Every part must be a plain name: no empty part, no "." and no "..", so that a pipe
        // name never leaves the private folder.
        std::vector<std::string> asParts;
        std::size_t iStart = 0;
        for (;;) {
            std::size_t iEnd = sName.find('/', iStart);
            std::string sPart =
                sName.substr(iStart, iEnd == std::string::npos ? std::string::npos : iEnd - iStart);
            if (sPart.empty() || sPart == "." || sPart == "..")
                return ERROR_INVALID_NAME;
            asParts.push_back(sPart);
            if (iEnd == std::string::npos)
                break;
            iStart = iEnd + 1;
        }
        std::string sFolder;
        APIRET rc = privatePipeFolder(bCreate, sFolder);
        if (rc != NO_ERROR)
            return rc;
        sPath = sFolder;
        for (std::size_t i = 0; i < asParts.size(); ++i) {
            sPath += '/';
            sPath += asParts[i];
            if (bCreate && i + 1 < asParts.size() && ::mkdir(sPath.c_str(), 0700) != 0 &&
                errno != EEXIST)
                return errnoToApiret(errno);
        }
    } else if (std::strchr(pszName, '/') != nullptr && std::strchr(pszName, '\\') == nullptr) {
        sPath = pszName;
    } else {
        return ERROR_INVALID_NAME;
    }
    if (sPath.size() >= sizeof(sockaddr_un::sun_path))
        return ERROR_INVALID_NAME;
    return NO_ERROR;
}

sockaddr_un socketAddress(const std::string& sPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sPath.c_str(), sPath.size() + 1);
    return addr;
}

// ---- Handles --------------------------------------------------------------------------------

// The listening socket of one path, shared by the server instances of this process.
struct listenerObject {
    std::string sPath;
    std::shared_ptr<fdObject> pFd;
    dev_t iDev = 0; // identity of the socket file we bound, so that we never remove another's
    ino_t iIno = 0;
    ULONG iInstances = 0;     // open instances; guarded by the name lock
    ULONG iMaxInstances = 0;  // 0: unlimited
    bool bHandedOver = false; // a socket the process was given: its file is not ours
};

enum class handleKind { clientPipe, file, serverPipe };

struct handleObject {
    handleKind eKind = handleKind::file;
    std::shared_ptr<fdObject> pFd; // client pipe or file

    // Server instance. The state below is guarded by mtx.
    std::shared_ptr<listenerObject> pListener;
    std::shared_ptr<fdObject> pWake; // eventfd that ends a DosConnectNPipe wait
    std::mutex mtx;
    std::shared_ptr<fdObject> pConnection; // the connected client, if any
    bool bConnecting = false;              // a thread waits in DosConnectNPipe
    bool bInterrupt = false;               // that wait is to end
    bool bClosed = false;
};

cp::handleTable<handleObject>& handles() {
    return cp::processTable<handleObject>();
}

// Guards the listener map and the creation and last close of listeners, in-process.
struct nameRegistry {
    std::mutex mtx;
    std::map<std::string, std::shared_ptr<listenerObject>> mapListeners;
};
nameRegistry& names() {
    static nameRegistry* p = new nameRegistry; // never destroyed, as the handle tables
    return *p;
}

void wakeConnectLocked(handleObject& o) {
    if (o.bConnecting) {
        o.bInterrupt = true;
        std::uint64_t iOne = 1;
        [[maybe_unused]] ssize_t n = ::write(o.pWake->iFd, &iOne, sizeof iOne);
    }
}

// Ends the instance's client connection: threads blocked on it wake up (as at end of file).
bool dropConnectionLocked(handleObject& o) {
    if (!o.pConnection)
        return false;
    ::shutdown(o.pConnection->iFd, SHUT_RDWR);
    o.pConnection.reset();
    return true;
}

// The descriptor for DosRead and DosWrite.
APIRET ioDescriptor(HFILE h, std::shared_ptr<fdObject>& pFd, bool& bSocket) {
    std::shared_ptr<handleObject> p = handles().find(h);
    if (!p)
        return ERROR_INVALID_HANDLE;
    switch (p->eKind) {
    case handleKind::clientPipe:
        bSocket = true;
        pFd = p->pFd;
        return NO_ERROR;
    case handleKind::file:
        bSocket = false;
        pFd = p->pFd;
        return NO_ERROR;
    case handleKind::serverPipe: {
        std::lock_guard<std::mutex> lock(p->mtx);
        if (!p->pConnection)
            return ERROR_PIPE_NOT_CONNECTED;
        bSocket = true;
        pFd = p->pConnection;
        return NO_ERROR;
    }
    }
    return ERROR_INVALID_HANDLE;
}

APIRET addHandle(std::shared_ptr<handleObject> p, HFILE* ph) {
    ULONG h = handles().add(std::move(p));
    if (h == 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    *ph = h;
    return NO_ERROR;
}

// ---- Client connections -----------------------------------------------------------------------

// The connection DosWaitNPipe made for this thread, waiting for its DosOpen.
struct pendingConnection {
    std::string sPath;
    fdGuard oFd;
};
thread_local pendingConnection tPending;

// True while the peer has not closed the connection (no end of file is waiting).
bool connectionAlive(int iFd) {
    char c;
    ssize_t n = ::recv(iFd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Takes the thread's pending connection to sPath, if it is still alive.
int takePending(const std::string& sPath) {
    if (tPending.oFd.get() < 0 || tPending.sPath != sPath)
        return -1;
    int iFd = tPending.oFd.release();
    tPending.sPath.clear();
    if (!connectionAlive(iFd)) {
        ::close(iFd);
        return -1;
    }
    return iFd;
}

// Connects a new socket to sPath. bWait: wait (as long as ulTimeout allows) while the server's
// backlog is full; otherwise a full backlog gives ERROR_PIPE_BUSY at once.
APIRET connectSocket(const noCancelScope& noCancel, const std::string& sPath, bool bWait,
                     ULONG ulTimeout, fdGuard& oFd) {
    int iFlags = SOCK_STREAM | SOCK_CLOEXEC | (bWait ? 0 : SOCK_NONBLOCK);
    oFd.reset(::socket(AF_UNIX, iFlags, 0));
    if (oFd.get() < 0)
        return errnoToApiret(errno);
    if (bWait && ulTimeout != NP_INDEFINITE_WAIT) {
        ULONG ulMs = ulTimeout == NP_DEFAULT_WAIT ? 1000 : ulTimeout;
        timeval tv{static_cast<time_t>(ulMs / 1000), static_cast<suseconds_t>(ulMs % 1000 * 1000)};
        ::setsockopt(oFd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    sockaddr_un addr = socketAddress(sPath);
    int iResult;
    int iErrno;
    do {
        cancelPoint wait(noCancel); // a full backlog makes connect block
        iResult = ::connect(oFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        iErrno = errno;
    } while (iResult != 0 && iErrno == EINTR);
    if (iResult != 0) {
        oFd.reset();
        return errnoToApiret(iErrno);
    }
    if (bWait) {
        timeval tv{0, 0};
        ::setsockopt(oFd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    } else {
        ::fcntl(oFd.get(), F_SETFL, ::fcntl(oFd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return NO_ERROR;
}

APIRET openFile(PCSZ pszName, ULONG fsOpenMode, fdGuard& oFd) {
    int iAccess;
    switch (fsOpenMode & 0x7) {
    case OPEN_ACCESS_READONLY:
        iAccess = O_RDONLY;
        break;
    case OPEN_ACCESS_WRITEONLY:
        iAccess = O_WRONLY;
        break;
    case OPEN_ACCESS_READWRITE:
        iAccess = O_RDWR;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    // Non-blocking while opening, so that a FIFO cannot make the open wait; only regular files
    // and character devices are taken.
    oFd.reset(::open(pszName, iAccess | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (oFd.get() < 0)
        return errnoToApiret(errno);
    struct stat st;
    if (::fstat(oFd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        oFd.reset();
        return ERROR_ACCESS_DENIED;
    }
    ::fcntl(oFd.get(), F_SETFL, ::fcntl(oFd.get(), F_GETFL) & ~O_NONBLOCK);
    return NO_ERROR;
}

// ---- Server side ----------------------------------------------------------------------------

// Holds an exclusive lock on a folder while a server checks for a stale socket there and binds,
// so that two servers starting at once never remove each other's socket.
class folderLock {
public:
    explicit folderLock(const std::string& sPath) {
        std::size_t iSlash = sPath.rfind('/');
        const std::string sFolder = iSlash == std::string::npos ? std::string(".")
                                    : iSlash == 0               ? std::string("/")
                                                                : sPath.substr(0, iSlash);
        oFd.reset(::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (oFd.get() >= 0)
            while (::flock(oFd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    fdGuard oFd; // closing it releases the lock
};

// Binds and listens on sPath, replacing a stale socket; a live server there gives
// ERROR_PIPE_NAME_IN_USE.
APIRET bindListener(const std::string& sPath, listenerObject& o) {
    folderLock lock(sPath);
    sockaddr_un addr = socketAddress(sPath);
    for (int iTry = 0; iTry < 3; ++iTry) {
        fdGuard oFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (oFd.get() < 0)
            return errnoToApiret(errno);
        if (::bind(oFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Only the user may connect, also where the folder is not a private one.
            ::chmod(sPath.c_str(), 0600);
            struct stat st;
            if (::listen(oFd.get(), SOMAXCONN) != 0 || ::lstat(sPath.c_str(), &st) != 0) {
                APIRET rc = errnoToApiret(errno);
                ::unlink(sPath.c_str());
                return rc;
            }
            o.iDev = st.st_dev;
            o.iIno = st.st_ino;
            o.pFd = std::make_shared<fdObject>(oFd.release());
            return NO_ERROR;
        }
        if (errno != EADDRINUSE)
            return errnoToApiret(errno);
        struct stat st;
        if (::lstat(sPath.c_str(), &st) != 0)
            continue; // removed meanwhile: try again
        if (!S_ISSOCK(st.st_mode))
            return ERROR_ACCESS_DENIED; // never remove a file that is not a socket
        // Is somebody listening there? A non-blocking connect answers at once.
        fdGuard oProbe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (oProbe.get() < 0)
            return errnoToApiret(errno);
        if (::connect(oProbe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
            errno == EAGAIN || errno == EINPROGRESS)
            return ERROR_PIPE_NAME_IN_USE;
        if (errno == ECONNREFUSED)
            ::unlink(sPath.c_str()); // stale: its server is gone
        else if (errno != ENOENT)
            return errnoToApiret(errno);
    }
    return ERROR_PIPE_NAME_IN_USE;
}

// Waits until one of the two descriptors is readable. select rather than poll: a thread killed
// in poll or epoll_wait makes ThreadSanitizer lose track of the locks it takes afterwards (in
// the unwinding and in the thread's end), which shows up as false data races; poll only for
// descriptors beyond select's range.
int waitReadable(int iFd1, int iFd2) {
    if (iFd1 < FD_SETSIZE && iFd2 < FD_SETSIZE) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(iFd1, &set);
        FD_SET(iFd2, &set);
        return ::select((iFd1 > iFd2 ? iFd1 : iFd2) + 1, &set, nullptr, nullptr, nullptr);
    }
    pollfd aPoll[2] = {{iFd1, POLLIN, 0}, {iFd2, POLLIN, 0}};
    return ::poll(aPoll, 2, -1);
}

// Resets the instance's connecting state when DosConnectNPipe ends, also when the thread is
// killed while it waits.
class connectingGuard {
public:
    explicit connectingGuard(handleObject& oNew) : o(oNew) {}
    ~connectingGuard() {
        noCancelScope noCancel;
        std::lock_guard<std::mutex> lock(o.mtx);
        o.bConnecting = false;
        o.bInterrupt = false;
    }
    connectingGuard(const connectingGuard&) = delete;
    connectingGuard& operator=(const connectingGuard&) = delete;

private:
    handleObject& o;
};

} // namespace

// ---- Client side ----------------------------------------------------------------------------

// Connects to the pipe (the one cancellation point: waiting while the server's backlog is
// full); the connection is kept for this thread's DosOpen of the same name.
APIRET DosWaitNPipe(PCSZ pszName, ULONG ulTimeout) {
    noCancelScope noCancel;
    try {
        std::string sPath;
        APIRET rc = socketPath(pszName, false, sPath);
        if (rc != NO_ERROR)
            return rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc;
        int iFd = takePending(sPath);
        if (iFd >= 0) {
            tPending.sPath = sPath;
            tPending.oFd.reset(iFd);
            return NO_ERROR;
        }
        tPending.oFd.reset();
        fdGuard oFd;
        rc = connectSocket(noCancel, sPath, true, ulTimeout, oFd);
        if (rc != NO_ERROR)
            return rc;
        tPending.sPath = sPath;
        tPending.oFd.reset(oFd.release());
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// A pipe name connects (taking over the connection of this thread's DosWaitNPipe); a socket
// path does the same; any other name opens an existing regular file or character device.
APIRET DosOpen(PCSZ pszName, PHFILE phf, PULONG pulAction, ULONG /*cbFile*/, ULONG /*ulAttribute*/,
               ULONG fsOpenFlags, ULONG fsOpenMode, PVOID /*peaop2*/) {
    noCancelScope noCancel;
    if (pszName == nullptr || phf == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Existing objects only: nothing is created or replaced.
    if ((fsOpenFlags & 0xFF) != OPEN_ACTION_OPEN_IF_EXISTS)
        return ERROR_INVALID_PARAMETER;
    try {
        auto p = std::make_shared<handleObject>();
        bool bPipe = hasPipePrefix(pszName);
        std::string sPath;
        if (!bPipe && std::strchr(pszName, '/') != nullptr &&
            std::strchr(pszName, '\\') == nullptr) {
            struct stat st;
            bPipe = ::stat(pszName, &st) == 0 && S_ISSOCK(st.st_mode);
        }
        fdGuard oFd;
        if (bPipe) {
            APIRET rc = socketPath(pszName, false, sPath);
            if (rc != NO_ERROR)
                return rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc;
            oFd.reset(takePending(sPath));
            if (oFd.get() < 0) {
                rc = connectSocket(noCancel, sPath, false, 0, oFd);
                if (rc != NO_ERROR)
                    return rc;
            }
            p->eKind = handleKind::clientPipe;
        } else {
            APIRET rc = openFile(pszName, fsOpenMode, oFd);
            if (rc != NO_ERROR)
                return rc;
            p->eKind = handleKind::file;
        }
        p->pFd = std::make_shared<fdObject>(oFd.get());
        oFd.release();
        APIRET rc = addHandle(std::move(p), phf);
        if (rc == NO_ERROR && pulAction != nullptr)
            *pulAction = FILE_EXISTED;
        return rc;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Reads until cbRead bytes arrived or the peer closed; recv is the cancellation point. On a
// pipe whose recent answers came soon, it first polls (non-blocking recv, also a cancellation
// point, with pauses between) for up to iPollNs while the machine has a processor to spare,
// and blocks only then: an answer that comes while it polls costs no thread wake-up.
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    noCancelScope noCancel;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead != 0))
        return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    std::shared_ptr<fdObject> pFd;
    bool bSocket = false;
    APIRET rc = ioDescriptor(hFile, pFd, bSocket);
    if (rc != NO_ERROR)
        return rc;
    char* pc = static_cast<char*>(pBuffer);
    ULONG cbDone = 0;
    const bool bMeasure = bSocket && cbRead > 0;
    const std::int64_t tStart = bMeasure ? cp::monotonicNs() : 0;
    cp::spinnerScope oSpin(bMeasure && pFd->answersCameSoon());
    bool bPolling = oSpin.maySpin();
    unsigned int iRound = 0;
    while (cbDone < cbRead) {
        ssize_t n;
        int iErrno;
        {
            cancelPoint wait(noCancel);
            n = !bSocket ? ::read(pFd->iFd, pc + cbDone, cbRead - cbDone)
                         : ::recv(pFd->iFd, pc + cbDone, cbRead - cbDone,
                                  bPolling ? MSG_DONTWAIT : MSG_WAITALL);
            iErrno = errno;
        }
        if (n > 0) {
            cbDone += static_cast<ULONG>(n);
            *pcbActual = cbDone;
        } else if (n == 0 || (iErrno == ECONNRESET && bSocket)) {
            break; // the peer closed: what arrived is the result
        } else if (bPolling && (iErrno == EAGAIN || iErrno == EWOULDBLOCK)) {
            if (cp::monotonicNs() - tStart >= iPollNs) {
                bPolling = false; // blocks from now on
                oSpin.end();
            } else {
                cp::spinnerScope::relax(iRound++);
            }
        } else if (iErrno != EINTR) {
            return errnoToApiret(iErrno);
        }
    }
    oSpin.end();
    if (bMeasure)
        pFd->noteWait(cp::monotonicNs() - tStart);
    return NO_ERROR;
}

// Writes every byte; send never raises SIGPIPE (MSG_NOSIGNAL) and is the cancellation point.
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) {
    noCancelScope noCancel;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite != 0))
        return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    std::shared_ptr<fdObject> pFd;
    bool bSocket = false;
    APIRET rc = ioDescriptor(hFile, pFd, bSocket);
    if (rc != NO_ERROR)
        return rc;
    const char* pc = static_cast<const char*>(pBuffer);
    ULONG cbDone = 0;
    while (cbDone < cbWrite) {
        ssize_t n;
        int iErrno;
        {
            cancelPoint wait(noCancel);
            n = bSocket ? ::send(pFd->iFd, pc + cbDone, cbWrite - cbDone, MSG_NOSIGNAL)
                        : ::write(pFd->iFd, pc + cbDone, cbWrite - cbDone);
            iErrno = errno;
        }
        if (n > 0) {
            cbDone += static_cast<ULONG>(n);
            *pcbActual = cbDone;
        } else if (n < 0 && iErrno == EINTR) {
            continue;
        } else {
            return n == 0 ? ERROR_BROKEN_PIPE
                          : (bSocket ? ERROR_BROKEN_PIPE : errnoToApiret(iErrno));
        }
    }
    return NO_ERROR;
}

// Closes any handle of this part. Threads blocked on the handle wake up; the descriptor itself
// is closed when the last of them lets go. The last instance of a server pipe removes its
// socket.
APIRET DosClose(HFILE hFile) {
    noCancelScope noCancel;
    std::shared_ptr<handleObject> p = handles().find(hFile);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (p->eKind != handleKind::serverPipe) {
        if (handles().remove(hFile, [](handleObject&) { return APIRET(NO_ERROR); }) != NO_ERROR)
            return ERROR_INVALID_HANDLE;
        if (p->eKind == handleKind::clientPipe)
            ::shutdown(p->pFd->iFd, SHUT_RDWR);
        return NO_ERROR;
    }
    std::lock_guard<std::mutex> lockNames(names().mtx);
    if (handles().remove(hFile, [](handleObject&) { return APIRET(NO_ERROR); }) != NO_ERROR)
        return ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(p->mtx);
        p->bClosed = true;
        wakeConnectLocked(*p);
        dropConnectionLocked(*p);
    }
    listenerObject& oListener = *p->pListener;
    if (--oListener.iInstances == 0) {
        names().mapListeners.erase(oListener.sPath);
        struct stat st;
        if (!oListener.bHandedOver && ::lstat(oListener.sPath.c_str(), &st) == 0 &&
            st.st_dev == oListener.iDev && st.st_ino == oListener.iIno)
            ::unlink(oListener.sPath.c_str());
        // Clients still in the backlog see the connection end when the descriptor closes.
    }
    return NO_ERROR;
}

// ---- Server side ----------------------------------------------------------------------------

namespace {

// The instance limit in the low byte of pipeMode; 0 for none (also NP_UNLIMITED_INSTANCES).
ULONG instanceLimit(ULONG pipeMode) {
    ULONG iMax = pipeMode & 0xFF;
    return iMax == NP_UNLIMITED_INSTANCES ? 0 : iMax;
}

// A new server-pipe instance with its wake-up descriptor, not yet in the handle table.
APIRET newServerInstance(std::shared_ptr<handleObject>& p) {
    p = std::make_shared<handleObject>();
    p->eKind = handleKind::serverPipe;
    int iWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iWake < 0)
        return errnoToApiret(errno);
    p->pWake = std::make_shared<fdObject>(iWake);
    return NO_ERROR;
}

// The listener already made for sKey (left null when there is none), or ERROR_PIPE_BUSY when
// it has all the instances it allows. Called with the names' lock held.
APIRET existingListener(const std::string& sKey, std::shared_ptr<listenerObject>& pListener) {
    auto it = names().mapListeners.find(sKey);
    if (it == names().mapListeners.end())
        return NO_ERROR;
    if (it->second->iMaxInstances != 0 && it->second->iInstances >= it->second->iMaxInstances)
        return ERROR_PIPE_BUSY;
    pListener = it->second;
    return NO_ERROR;
}

} // namespace

// Makes one instance of a server pipe. The low byte of pipeMode limits the instances of the
// name in this process (0 and NP_UNLIMITED_INSTANCES: no limit).
APIRET DosCreateNPipe(PCSZ pszName, PHPIPE phpipe, ULONG /*openMode*/, ULONG pipeMode,
                      ULONG /*cbOutbuf*/, ULONG /*cbInbuf*/, ULONG /*msec*/) {
    noCancelScope noCancel;
    if (pszName == nullptr || phpipe == nullptr)
        return ERROR_INVALID_PARAMETER;
    try {
        std::string sPath;
        APIRET rc = socketPath(pszName, true, sPath);
        if (rc != NO_ERROR)
            return rc;
        ULONG iMax = instanceLimit(pipeMode);
        std::shared_ptr<handleObject> p;
        rc = newServerInstance(p);
        if (rc != NO_ERROR)
            return rc;

        std::lock_guard<std::mutex> lockNames(names().mtx);
        std::shared_ptr<listenerObject> pListener;
        rc = existingListener(sPath, pListener);
        if (rc != NO_ERROR)
            return rc;
        if (!pListener) {
            pListener = std::make_shared<listenerObject>();
            pListener->sPath = sPath;
            pListener->iMaxInstances = iMax;
            rc = bindListener(sPath, *pListener);
            if (rc != NO_ERROR)
                return rc;
            try {
                names().mapListeners.emplace(sPath, pListener);
            } catch (const std::bad_alloc&) {
                ::unlink(sPath.c_str());
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        p->pListener = pListener;
        rc = addHandle(p, phpipe);
        if (rc != NO_ERROR) {
            if (pListener->iInstances == 0) {
                names().mapListeners.erase(sPath);
                ::unlink(sPath.c_str());
            }
            return rc;
        }
        ++pListener->iInstances;
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Waits for the next client of the pipe and gives it to this instance. The wait (select on the
// listener and the instance's wake-up descriptor) is the cancellation point; DosDisConnectNPipe
// or DosClose from another thread end it with ERROR_INTERRUPT.
APIRET DosConnectNPipe(HPIPE hpipe) {
    noCancelScope noCancel;
    std::shared_ptr<handleObject> p = handles().find(hpipe);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (p->eKind != handleKind::serverPipe)
        return ERROR_BAD_PIPE;
    {
        std::lock_guard<std::mutex> lock(p->mtx);
        if (p->bClosed)
            return ERROR_INVALID_HANDLE;
        if (p->pConnection || p->bConnecting)
            return ERROR_BAD_PIPE; // connected already, or another thread connects it
        p->bConnecting = true;
        p->bInterrupt = false;
        std::uint64_t iCount;
        [[maybe_unused]] ssize_t n = ::read(p->pWake->iFd, &iCount, sizeof iCount);
    }
    connectingGuard guard(*p);
    const int iListen = p->pListener->pFd->iFd;
    for (;;) {
        int iResult;
        int iErrno;
        {
            cancelPoint wait(noCancel);
            iResult = waitReadable(iListen, p->pWake->iFd);
            iErrno = errno;
        }
        if (iResult < 0 && iErrno != EINTR)
            return errnoToApiret(iErrno);
        std::lock_guard<std::mutex> lock(p->mtx);
        if (p->bInterrupt || p->bClosed)
            return ERROR_INTERRUPT;
        if (iResult <= 0)
            continue;
        // Several instances may wake for one client; the listener is non-blocking, so those
        // that lose the race see EAGAIN and wait again.
        int iFd = ::accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iFd >= 0) {
            try {
                p->pConnection = std::make_shared<fdObject>(iFd);
            } catch (const std::bad_alloc&) {
                ::close(iFd);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            return NO_ERROR;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        return errnoToApiret(errno);
    }
}

// Ends the instance's client connection (or a DosConnectNPipe that waits for one).
APIRET DosDisConnectNPipe(HPIPE hpipe) {
    noCancelScope noCancel;
    std::shared_ptr<handleObject> p = handles().find(hpipe);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (p->eKind != handleKind::serverPipe)
        return ERROR_BAD_PIPE;
    std::lock_guard<std::mutex> lock(p->mtx);
    if (dropConnectionLocked(*p))
        return NO_ERROR;
    if (p->bConnecting) {
        wakeConnectLocked(*p);
        return NO_ERROR;
    }
    return ERROR_PIPE_NOT_CONNECTED;
}

// Reports the instance's state and copies waiting bytes without taking them. poll tells a
// closed peer apart even while its last bytes still wait to be read.
APIRET DosPeekNPipe(HPIPE hpipe, PVOID pBuf, ULONG cbBuf, PULONG pcbActual, PAVAILDATA pAvail,
                    PULONG pState) {
    noCancelScope noCancel;
    if (pcbActual == nullptr || pState == nullptr || (pBuf == nullptr && cbBuf != 0))
        return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    if (pAvail != nullptr)
        *pAvail = AVAILDATA{0, 0};
    std::shared_ptr<handleObject> p = handles().find(hpipe);
    if (!p)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<fdObject> pFd;
    if (p->eKind == handleKind::serverPipe) {
        std::lock_guard<std::mutex> lock(p->mtx);
        if (!p->pConnection) {
            *pState = p->bConnecting ? NP_STATE_LISTENING : NP_STATE_DISCONNECTED;
            return NO_ERROR;
        }
        pFd = p->pConnection;
    } else if (p->eKind == handleKind::clientPipe) {
        pFd = p->pFd;
    } else {
        return ERROR_BAD_PIPE;
    }
    // POLLHUP: the peer closed, or shut down both directions. A peer that only shut down its
    // sending side still reads, so it counts as connected.
    pollfd oPoll{pFd->iFd, POLLIN, 0};
    int iResult = ::poll(&oPoll, 1, 0);
    *pState = iResult > 0 && (oPoll.revents & (POLLHUP | POLLERR)) != 0 ? NP_STATE_CLOSING
                                                                        : NP_STATE_CONNECTED;
    if (pAvail == nullptr && cbBuf == 0)
        return NO_ERROR; // the state alone, as the server's watch asks it every few ms
    int iWaiting = 0;
    if (::ioctl(pFd->iFd, FIONREAD, &iWaiting) == 0 && pAvail != nullptr)
        pAvail->cbpipe = static_cast<USHORT>(std::min(iWaiting, 65535));
    if (cbBuf != 0 && iWaiting > 0) {
        ssize_t n = ::recv(pFd->iFd, pBuf, cbBuf, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            *pcbActual = static_cast<ULONG>(n);
    }
    return NO_ERROR;
}

// An instance on a listening socket the process was handed. The listener is registered under
// a key that is no path ("fd:N"), so that instances on the same descriptor share it.
APIRET DosCreateNPipeOnSocket(int iListenFd, PHPIPE phpipe, ULONG pipeMode) {
    noCancelScope noCancel;
    if (phpipe == nullptr || iListenFd < 0)
        return ERROR_INVALID_PARAMETER;
    int iType = 0, iListening = 0;
    socklen_t cb = sizeof iType;
    if (::getsockopt(iListenFd, SOL_SOCKET, SO_TYPE, &iType, &cb) != 0 || iType != SOCK_STREAM)
        return ERROR_INVALID_HANDLE;
    cb = sizeof iListening;
    if (::getsockopt(iListenFd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &cb) != 0 ||
        iListening == 0)
        return ERROR_INVALID_HANDLE;
    try {
        const std::string sKey = "fd:" + std::to_string(iListenFd);
        ULONG iMax = instanceLimit(pipeMode);
        std::shared_ptr<handleObject> p;
        APIRET rc = newServerInstance(p);
        if (rc != NO_ERROR)
            return rc;

        std::lock_guard<std::mutex> lockNames(names().mtx);
        std::shared_ptr<listenerObject> pListener;
        rc = existingListener(sKey, pListener);
        if (rc != NO_ERROR)
            return rc;
        if (!pListener) {
            pListener = std::make_shared<listenerObject>();
            pListener->sPath = sKey;
            pListener->iMaxInstances = iMax;
            pListener->bHandedOver = true;
            // The instances accept without blocking (several may wake for one client), and
            // programs started later must not inherit the socket.
            ::fcntl(iListenFd, F_SETFL, ::fcntl(iListenFd, F_GETFL) | O_NONBLOCK);
            ::fcntl(iListenFd, F_SETFD, FD_CLOEXEC);
            pListener->pFd = std::make_shared<fdObject>(iListenFd);
            names().mapListeners.emplace(sKey, pListener);
        }
        p->pListener = pListener;
        rc = addHandle(p, phpipe);
        if (rc != NO_ERROR)
            return rc;
        ++pListener->iInstances;
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
