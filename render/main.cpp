// tessra-render: renders a fractal view into a Tessra picture file.
#include "render/render.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
    // The program's memory is its two strip buffers, the compressed pieces of two strips and a
    // compressor for each thread, made again and again at the same sizes until it ends. The
    // allocator keeps what is freed for the next use instead of handing it back to the system
    // at once: pages handed back are faulted in anew, and each handing back stops every
    // processor that runs one of the threads to flush its address cache (docs/render.md has
    // what it cost). The peak stays what the strips need at once.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return renderMain(argc, argv);
}
