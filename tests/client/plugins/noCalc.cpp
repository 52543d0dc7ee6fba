// A test plug-in without "_calculateFractal". It reports its unloading on stderr, so that a
// test can see that a failed registry element still unloads its module.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) const char* _getName(void) {
    return "no calculation";
}

__attribute__((destructor)) static void reportUnload() {
    static const char ac[] = "[noCalc unloaded]\n";
    (void)!write(2, ac, sizeof(ac) - 1);
}
