// Device files for tests, only inside a private mount namespace: a child process unshares its
// mounts, mounts a tmpfs of its own over a test's folder, makes the device nodes there and
// runs the test's part. Nothing of it is seen outside the child, and the real /dev is never
// touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// The exit code privateMount answers when the system does not give this process a namespace
// of its own (no CAP_SYS_ADMIN): the test is then skipped.
constexpr int iNoPrivateMount = 77;

// In a child with a private tmpfs over sFolder (which must exist) holding "null" (the null
// character device) and "block" (a block device node, never opened for writing by the tests),
// runs f(), whose result is the child's exit code; answers that code (128 + N for signal N).
template <class F> int privateMount(const std::string& sFolder, F f) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tessra-test", sFolder.c_str(), "tmpfs", 0, "mode=0700,size=64m") != 0)
            _exit(iNoPrivateMount);
        if (mknod((sFolder + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            mknod((sFolder + "/block").c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0)
            _exit(iNoPrivateMount);
        _exit(f());
    }
    int iStatus = 0;
    if (waitpid(pid, &iStatus, 0) != pid)
        return -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}
