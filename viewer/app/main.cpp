/*
 * Sends a command line either to the headless run or to the window module, returning its status.
 */
#include "common/platform/moduleloader.h"
#include "viewer/app/headless.h"
#include "viewer/app/windowmodule.h"

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv))
        return kv::RunHeadless(argc, argv);
    return kv::RunWindowModule("portlume", kv::kWindowModuleName, KV_MODULE_FROM_BIN, kv::kWindowEntryName, argc, argv);
}
