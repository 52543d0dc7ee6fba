// From exec to the viewer's first computed line. Starts `client LIST` N times (argument 2,
// default 20) on the display in DISPLAY with firstline_shim preloaded; the shim notes the time
// of the first GpiSetBitmapBits and ends the process. Prints each time, the median and the
// spread, 0.3 s apart. The settings live in a private temporary folder.
//   startup_bench CLIENT SHIM LIST [N]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long long nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One start; the time from exec to the first line in ms, or a negative number on failure.
double oneStart(const char* pszClient, const char* pszShim, const char* pszList) {
    int afd[2];
    if (pipe(afd) != 0)
        return -1;
    std::string sFd = std::to_string(afd[1]);
    long long tExec = 0;
    int afdT[2];
    if (pipe(afdT) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        close(afdT[0]);
        setenv("TESSRA_FIRSTLINE_FD", sFd.c_str(), 1);
        setenv("LD_PRELOAD", pszShim, 1);
        long long t = nowNs();
        if (write(afdT[1], &t, sizeof t) != (ssize_t)sizeof t)
            _exit(4);
        close(afdT[1]);
        execl(pszClient, pszClient, pszList, (char*)nullptr);
        _exit(5);
    }
    close(afd[1]);
    close(afdT[1]);
    if (read(afdT[0], &tExec, sizeof tExec) != (ssize_t)sizeof tExec)
        tExec = 0;
    close(afdT[0]);
    char sz[64] = {0};
    ssize_t n = 0, r;
    while ((r = read(afd[0], sz + n, sizeof sz - 1 - (size_t)n)) > 0)
        n += r;
    close(afd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (n <= 0 || tExec == 0)
        return -1;
    return (double)(std::atoll(sz) - tExec) * 1e-6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_bench CLIENT SHIM LIST [N]\n");
        return 1;
    }
    int n = argc > 4 ? std::atoi(argv[4]) : 20;
    char szDir[] = "/tmp/tessra-startup.XXXXXX";
    if (!mkdtemp(szDir)) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_CONFIG_HOME", szDir, 1);
    setenv("HOME", szDir, 1);
    std::vector<double> v;
    for (int i = 0; i < n; i++) {
        // Right after a start ends, the X server and the kernel still tear the last one down
        // (its window, its shared memory, its address space); starts back to back measure
        // that too.
        usleep(300000);
        double d = oneStart(argv[1], argv[2], argv[3]);
        if (d < 0) {
            std::fprintf(stderr, "start %d gave no first line\n", i);
            return 1;
        }
        v.push_back(d);
        std::printf("%.2f\n", d);
    }
    std::string sRm = std::string("rm -rf ") + szDir;
    if (std::system(sRm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", szDir);
    std::sort(v.begin(), v.end());
    std::printf("exec to first line over %d starts: median %.2f ms, min %.2f, max %.2f, "
                "quartiles %.2f / %.2f\n",
                n, v[v.size() / 2], v.front(), v.back(), v[v.size() / 4], v[v.size() * 3 / 4]);
    return 0;
}
