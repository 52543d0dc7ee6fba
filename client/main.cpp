// The viewer program `client`.
#include "client/tessra.hpp"

int main(int argc, char** argv) {
    DosExit(EXIT_PROCESS, (ULONG)clientMain(argc, argv));
    return 0;
}
