// How soon a calcserver instance is free after its client went away mid-line.
//
// One instance. Client A asks for a line that takes hours and client B, waiting in the
// backlog, for a short one; 30 ms later A closes. The time from A's close until B has its line
// is what the next client waits: the server noticing the close, ending the computation, and
// serving B (a 64-pixel line of 1 iteration). Repeated; the median with the lowest and highest
// value and the quartiles are printed. Run: build/bin/server_bench [REPETITIONS]
#include "common/calcRequest.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using clk = std::chrono::steady_clock;

int connectTo(const std::string& sPath) {
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sPath.c_str(), sizeof addr.sun_path - 1);
    if (connect(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

bool sendAll(int iFd, const std::string& s) {
    return send(iFd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string request(const char* pszDescription, const structRequest& o) {
    unsigned char ab[cbRequest];
    encodeRequest(o, ab);
    return std::string(pszDescription, std::strlen(pszDescription) + 1) +
           std::string(reinterpret_cast<char*>(ab), cbRequest);
}

// Reads cb bytes within 10 seconds; false otherwise.
bool receive(int iFd, std::size_t cb) {
    std::size_t cbDone = 0;
    auto tEnd = clk::now() + std::chrono::seconds(10);
    while (cbDone < cb) {
        pollfd p{iFd, POLLIN, 0};
        int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - clk::now()).count());
        if (iLeft <= 0 || poll(&p, 1, iLeft) <= 0)
            return false;
        char ac[4096];
        ssize_t n = recv(iFd, ac, std::min(sizeof ac, cb - cbDone), 0);
        if (n <= 0)
            return false;
        cbDone += static_cast<std::size_t>(n);
    }
    return true;
}

double quantile(std::vector<double> v, double d) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(d * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    int iRepetitions = argc > 1 ? std::atoi(argv[1]) : 30;
    if (iRepetitions < 1)
        iRepetitions = 30;
    char acRuntime[] = "/tmp/tessra-server-bench-XXXXXX";
    if (mkdtemp(acRuntime) == nullptr)
        return 1;
    setenv("XDG_RUNTIME_DIR", acRuntime, 1);
    const std::string sSocket = std::string(acRuntime) + "/tessra/pipe/bench";
    const std::string sLog = std::string(acRuntime) + "/server.log";

    std::vector<std::string> asArgs = {CALCSERVER_PATH, "--instances", "1", "\\PIPE\\bench",
                                       PLUGIN_LIST};
    std::vector<char*> apsz;
    for (std::string& s : asArgs)
        apsz.push_back(s.data());
    apsz.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    if (posix_spawn(&pid, CALCSERVER_PATH, &actions, nullptr, apsz.data(), environ) != 0)
        return 1;
    posix_spawn_file_actions_destroy(&actions);
    int iProbe = -1;
    for (int i = 0; i < 2000 && iProbe < 0; ++i) {
        iProbe = connectTo(sSocket);
        if (iProbe < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (iProbe < 0) {
        std::fprintf(stderr, "server_bench: the server does not answer\n");
        kill(pid, SIGKILL);
        return 1;
    }
    close(iProbe);

    // Every pixel at c = -1.9: a bounded orbit that never settles into a detected cycle.
    structRequest oEndless{65536, 4000000000u, 100, -1.9, 0, 0, 0, 256};
    structRequest oShort{64, 1, 100, -2, 0, 0.01, 0, 256};
    std::vector<double> adMs;
    bool bFailed = false;
    for (int i = 0; i < iRepetitions && !bFailed; ++i) {
        int iA = connectTo(sSocket);
        int iB = iA < 0 ? -1 : connectTo(sSocket);
        if (iA < 0 || iB < 0 || !sendAll(iA, request("simple Mandelbrot", oEndless)) ||
            !sendAll(iB, request("simple Mandelbrot", oShort))) {
            bFailed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto t0 = clk::now();
        close(iA);
        bFailed = !receive(iB, oShort.iSizeX);
        adMs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        close(iB);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string sCommand = std::string("rm -rf '") + acRuntime + "'";
    if (std::system(sCommand.c_str()) != 0)
        std::fprintf(stderr, "server_bench: %s failed\n", sCommand.c_str());
    if (bFailed) {
        std::fprintf(stderr, "server_bench: the next client was not served\n");
        return 1;
    }
    std::printf("next client served after a close mid-line, %d repetitions: median %.2f ms "
                "(quartiles %.2f to %.2f ms, lowest %.2f, highest %.2f)\n",
                iRepetitions, quantile(adMs, 0.5), quantile(adMs, 0.25), quantile(adMs, 0.75),
                quantile(adMs, 0.0), quantile(adMs, 1.0));
    return 0;
}
