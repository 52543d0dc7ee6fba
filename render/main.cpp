// tessra-render: renders a fractal view into a Tessra picture file.
#include "render/render.hpp"

int main(int argc, char** argv) {
    return renderMain(argc, argv);
}
