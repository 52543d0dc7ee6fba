// Control-program operations of the platform layer: semaphores, the critical section, threads,
// modules, named pipes and files, on Linux (pthreads, dlopen, Unix-domain sockets).
//
// Every operation returns NO_ERROR (0) on success and one of the small error codes below on
// failure; no operation throws or crashes on a bad handle or argument.
#pragma once

#include "platform/types.hpp"

// ---- Return codes ---------------------------------------------------------------------------
// Small fixed numbers in the platform's style. The loader and pipe codes are the ones the
// viewer prints in its start-up messages, so they stay stable.
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1        // operation not supported on this object
#define ERROR_FILE_NOT_FOUND 2          // DosOpen: no such pipe or file
#define ERROR_PATH_NOT_FOUND 3          // a folder of the path does not exist
#define ERROR_ACCESS_DENIED 5           // permission refused, or a folder owned by another user
#define ERROR_INVALID_HANDLE 6          // handle is 0, closed, or of another kind
#define ERROR_NOT_ENOUGH_MEMORY 8       // an allocation failed
#define ERROR_INVALID_PARAMETER 87      // a null pointer or a value out of range
#define ERROR_INTERRUPT 95              // a wait ended by something other than its event
#define ERROR_TOO_MANY_SEM_REQUESTS 103 // request count of a mutex semaphore would overflow
#define ERROR_BROKEN_PIPE 109           // the peer closed the pipe, or writing to it failed
#define ERROR_INVALID_NAME 123          // a pipe or module name that cannot be used
#define ERROR_MOD_NOT_FOUND 126         // DosLoadModule: no such module, or it failed to load
#define ERROR_PROC_NOT_FOUND 127        // DosQueryProcAddr: the module has no such entry
#define ERROR_BAD_PIPE 230              // not a pipe handle, or a pipe in the wrong state
#define ERROR_PIPE_BUSY 231             // every instance of a server pipe is in use
#define ERROR_PIPE_NOT_CONNECTED 233    // DosDisConnectNPipe on a pipe without a client
#define ERROR_NOT_OWNER 288             // DosReleaseMutexSem by a thread that does not own it
#define ERROR_INVALID_THREADID 309      // DosKillThread or DosSetPriority: no such thread
#define ERROR_SEM_BUSY 301              // DosCloseMutexSem/DosCloseEventSem: in use
#define ERROR_ALREADY_POSTED 299        // DosPostEventSem on a posted event semaphore
#define ERROR_ALREADY_RESET 300         // DosResetEventSem on an event semaphore that is not posted
#define ERROR_TIMEOUT 640           // a timed wait expired (the semaphore waits return this one)
#define ERROR_SEM_TIMEOUT 121       // a timed semaphore wait expired
#define ERROR_PIPE_NAME_IN_USE 5001 // DosCreateNPipe: a live server already listens there
#define ERROR_NOT_PERMITTED 5002    // DosSetPriority: Linux refuses to raise the priority

// ---- Semaphores -----------------------------------------------------------------------------
#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0
#define DC_SEM_SHARED 0x01 // accepted and ignored: every semaphore is private to the process

// Mutex semaphores are re-entrant for their owner: each request needs its own release.
APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Event semaphores: posted stays posted until reset; every waiter is released by a post.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState);
APIRET DosPostEventSem(HEV hev);
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
APIRET DosCloseEventSem(HEV hev);

// One process-wide lock (re-entrant for its owner) around the few places that use it.
APIRET DosEnterCritSec();
APIRET DosExitCritSec();

// ---- Threads --------------------------------------------------------------------------------
// A thread procedure receives the parameter given to DosCreateThread.
typedef void (*PFNTHREAD)(void* pParam);

#define CREATE_READY 0
#define STACK_SPARSE 0
#define STACK_COMMITTED 2

// Creates a thread with a stack of cbStack bytes (rounded up to what the system needs).
// The new thread's identifier is a small number of the layer's own; the primary thread is 1.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, void* pParam, ULONG flag, ULONG cbStack);
// Ends the thread promptly wherever it is and returns only when it is gone; every mutex
// semaphore it owned is released. Killing the calling thread is refused.
APIRET DosKillThread(TID tid);
// Ends the cTids threads of aTids as DosKillThread ends one, but asks every one to end before
// it waits for the first, so that they unwind at the same time; returns when all are gone.
// Threads that are gone already are passed over (ERROR_INVALID_THREADID only when all are);
// when one of them is the calling thread, nothing is done (ERROR_INVALID_FUNCTION).
APIRET DosKillThreads(ULONG cTids, const TID* aTids);

#define PRTYS_PROCESS 0
#define PRTYS_PROCESSTREE 1
#define PRTYS_THREAD 2
#define PRTYC_NOCHANGE 0
#define PRTYC_IDLETIME 1
#define PRTYC_REGULAR 2
#define PRTYC_TIMECRITICAL 3
#define PRTYC_FOREGROUNDSERVER 4
#define PRTYD_MINIMUM (-31)
#define PRTYD_MAXIMUM 31

// Sets a thread's class and level (0..31 within the class; delta is added to the current
// level). Only PRTYS_THREAD is supported. Mapping onto Linux is documented in the source.
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG tid);

// Thread and process information blocks: our own records with the fields the system reads.
struct TIB2 {
    ULONG tib2_ultid; // thread identifier (the layer's own number)
    ULONG tib2_ulpri; // priority: class in the high byte, level in the low byte
    ULONG tib2_version;
    USHORT tib2_usMCCount;
    USHORT tib2_fMCForceFlag;
};
typedef TIB2* PTIB2;

struct TIB {
    PVOID tib_pexchain;
    PVOID tib_pstack;      // lowest address of the thread's stack
    PVOID tib_pstacklimit; // one past the highest address of the stack
    PTIB2 tib_ptib2;
    ULONG tib_version;
    ULONG tib_ordinal; // same as tib2_ultid
};
typedef TIB* PTIB;

struct PIB {
    ULONG pib_ulpid;  // the Linux process id
    ULONG pib_ulppid; // the parent's process id
    ULONG pib_hmte;   // module handle of the program (0: not a loaded module)
    PCH pib_pchcmd;   // the command line, arguments separated by NUL bytes
    PCH pib_pchenv;   // the environment, entries separated by NUL bytes
    ULONG pib_flstatus;
    ULONG pib_ultype; // 3: a windowed program
};
typedef PIB* PPIB;

// Returns the calling thread's information block (made on first use for threads the layer did
// not create, such as the primary thread) and the process's block; either pointer may be null.
// The blocks stay valid for as long as their thread or process lives.
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);

#define EXIT_THREAD 0
#define EXIT_PROCESS 1
// EXIT_PROCESS ends the process with the result code; EXIT_THREAD ends the calling thread.
void DosExit(ULONG action, ULONG result);

// ---- Modules --------------------------------------------------------------------------------
// A name without '/' is looked for next to the running program, in its plug-in folder
// (../lib/tessra from the program, the build tree's and the installed one alike), then by the
// system's usual search; ".so" is added when the name has no suffix. On failure the loader's
// message is copied into pszFailName (cbFailName bytes, always terminated).
APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModName, PHMODULE phmod);
// Looks an entry up by name (ordinal 0) in a loaded module.
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN* ppfn);
APIRET DosFreeModule(HMODULE hmod);

// ---- Named pipes and files ------------------------------------------------------------------
// A pipe name \PIPE\NAME (prefix in any letter case; backslashes in NAME become '/') is the
// Unix-domain stream socket NAME in the user's private pipe folder:
// $XDG_RUNTIME_DIR/tessra/pipe/ when that is set to an absolute path, otherwise
// /tmp/tessra-UID/pipe/. The server side creates the folders (mode 0700, sub-folders of a name
// such as \PIPE\CALC\1 too); both sides refuse (ERROR_ACCESS_DENIED) a folder that is a
// symbolic link, belongs to another user or is open to group or others. Empty parts, "." and
// ".." in NAME give ERROR_INVALID_NAME. A name with '/' and no backslash is a socket path used
// as it stands. Nothing is added to the bytes on the wire.
//
// Pipe reads, writes, the wait for a client and a connect that waits are the cancellation
// points of DosKillThread here; a thread killed there leaks nothing and holds no lock.
#define ERROR_TOO_MANY_OPEN_FILES 4 // the process is out of descriptors
#define NP_INDEFINITE_WAIT ((ULONG)-1)
#define NP_DEFAULT_WAIT 0 // one second

// Connects to the pipe: fails at once (ERROR_FILE_NOT_FOUND) when nothing listens at the name
// (no socket, or a stale one); waits up to ulTimeout milliseconds (ERROR_PIPE_BUSY after that)
// only while the server's backlog is full. The connection is kept for the calling thread's
// next DosOpen of the same name, so the server sees one connection per client.
APIRET DosWaitNPipe(PCSZ pszName, ULONG ulTimeout);

#define OPEN_ACTION_FAIL_IF_NEW 0x0000
#define OPEN_ACTION_OPEN_IF_EXISTS 0x0001
#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_SHARE_DENYNONE 0x0040
#define FILE_EXISTED 0x0001

// Opens a pipe (a name as above, or a path naming a socket) for the client, taking over the
// connection of this thread's DosWaitNPipe; a full backlog gives ERROR_PIPE_BUSY. Other names
// open an existing regular file or character device. fsOpenFlags must be
// OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW: nothing is created.
APIRET DosOpen(PCSZ pszName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PVOID peaop2);
// Reads until cbRead bytes arrived or the peer closed (then fewer, possibly 0, NO_ERROR).
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
// Writes all bytes; a closed peer gives ERROR_BROKEN_PIPE (SIGPIPE is never raised).
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual);
// Closes a pipe, file or server instance; other threads blocked on it wake up.
APIRET DosClose(HFILE hFile);

// Server side. Each DosCreateNPipe makes one instance of the named pipe; the first instance of
// a name in the process makes the listening socket (replacing a stale one, refusing
// ERROR_PIPE_NAME_IN_USE when a live server listens there, ERROR_ACCESS_DENIED when a file
// that is not a socket is in the way), later ones share it. The low byte of pipeMode limits
// the instances (NP_UNLIMITED_INSTANCES or 0: no limit; beyond it ERROR_PIPE_BUSY).
// DosConnectNPipe waits for a client on an instance (ERROR_BAD_PIPE when it is connected or
// another thread connects it; ERROR_INTERRUPT when DosDisConnectNPipe or DosClose from another
// thread ends the wait). Clients beyond the free instances wait in the listener's backlog.
// DosDisConnectNPipe ends that client's connection so the instance can connect again
// (ERROR_PIPE_NOT_CONNECTED without one). DosClose on the last instance removes the socket.
#define NP_ACCESS_DUPLEX 0x0002
#define NP_TYPE_BYTE 0x0000
#define NP_READMODE_BYTE 0x0000
#define NP_UNLIMITED_INSTANCES 0x00FF
APIRET DosCreateNPipe(PCSZ pszName, PHPIPE phpipe, ULONG openMode, ULONG pipeMode, ULONG cbOutbuf,
                      ULONG cbInbuf, ULONG msec);
APIRET DosConnectNPipe(HPIPE hpipe);
APIRET DosDisConnectNPipe(HPIPE hpipe);

// The state of a pipe as DosPeekNPipe reports it.
#define NP_STATE_DISCONNECTED 1 // a server instance without a client
#define NP_STATE_LISTENING 2    // a server instance whose DosConnectNPipe waits
#define NP_STATE_CONNECTED 3
#define NP_STATE_CLOSING 4 // the peer has closed (one that only stopped sending still reads)
struct AVAILDATA {
    USHORT cbpipe;    // bytes waiting to be read (at most 65535 reported)
    USHORT cbmessage; // 0: byte pipes have no messages
};
typedef AVAILDATA* PAVAILDATA;
// Copies up to cbBuf waiting bytes without taking them off the pipe and reports the pipe's
// state; never waits. A client that closed shows as NP_STATE_CLOSING even while bytes it sent
// are still waiting.
APIRET DosPeekNPipe(HPIPE hpipe, PVOID pBuf, ULONG cbBuf, PULONG pcbActual, PAVAILDATA pAvail,
                    PULONG pState);

// Our own addition for services: makes a server instance on a listening Unix-domain stream
// socket that the process was handed (socket activation), instead of binding a name. Calls
// with the same descriptor add instances that share it, as DosCreateNPipe's do; the low byte
// of pipeMode limits them. The layer takes the descriptor over: DosClose of the last instance
// closes it and leaves the socket file alone, since it belongs to whoever made it. A descriptor
// that is no listening stream socket gives ERROR_INVALID_HANDLE.
APIRET DosCreateNPipeOnSocket(int iListenFd, PHPIPE phpipe, ULONG pipeMode);

// ---- Killable computation -------------------------------------------------------------------
// Runs pfn(pArg) so that DosKillThread ends the thread at once even in the middle of a long
// computation (a forced unwind that may start at any instruction of pfn). pfn must be pure
// computation: it allocates nothing, takes no lock, calls no library function and holds no
// object with a destructor (a plug-in's line entry). A caller that runs with cancellation
// disabled is not ended during the call. The layer uses the real-time signal SIGRTMIN + 5 for
// this (see docs/kill.md); the program must leave that signal alone.
// pfn itself (usually a small function that passes the arguments on to the plug-in) runs inside
// the killable stretch too: mark it DOS_KILLABLE_ENTRY and give it no object with a destructor.
// The mark keeps ThreadSanitizer's instrumentation out of it, which would give it an exception
// table and calls into the sanitizer's run time, so that a kill there would end the process.
#define DOS_KILLABLE_ENTRY __attribute__((no_sanitize("thread")))
void DosCallKillable(void (*pfn)(void*), void* pArg);
