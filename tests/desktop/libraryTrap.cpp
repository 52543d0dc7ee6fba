// A library named like one the programs need from the system (libpng16.so.16), put in a folder
// of its own. Loaded, it ends the process at once with exit code 99, so a program started in
// that folder shows whether its loader searched the current folder for its libraries.
#include <unistd.h>

__attribute__((constructor)) static void trapLoaded() {
    static const char ac[] = "the library in the current folder was loaded\n";
    (void)!write(2, ac, sizeof ac - 1);
    _exit(99);
}
