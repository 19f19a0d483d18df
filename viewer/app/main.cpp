#include "viewer/app/headless.h"
#include "viewer/app/viewerapp.h"

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv)) return kv::RunHeadless(argc, argv);
    return kv::RunViewerApp(argc, argv);
}
