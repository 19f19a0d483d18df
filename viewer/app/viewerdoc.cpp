// portlume-doc TEMPLATE MANUAL COMPLETION: Portlume's manual page and bash completion
// from its option table, at build time.
#include "viewer/app/vieweroptions.h"

int main(int argc, char** argv) { return kv::cli::WriteDocuments(kv::ViewerOptions(), argc, argv); }
