// Hoplark's entry.
#include "tracer/ui/app.h"

int main(int argc, char** argv)
{
    return kv::RunTracerApp(argc, argv);
}
