// hoplark-doc TEMPLATE MANUAL COMPLETION: Hoplark's manual page and bash completion
// from its option table, at build time.
#include "tracer/app/traceroptions.h"

int main(int argc, char** argv) { return kv::cli::WriteDocuments(kv::TracerOptions(), argc, argv); }
