// Loading a module by path: its functions are found, a missing one is null, and a
// module that cannot be loaded says why (Portlume prints the reason).
#include "common/platform/moduleloader.h"
#include "tests/support/testmain.h"

using namespace kv;

TEST(LoadedModule, FindsEntriesAndSaysWhyALoadFailed)
{
    LoadedModule module;
    ASSERT_TRUE(module.Load("libm.so.6")) << module.Error();
    EXPECT_TRUE(module.IsLoaded());
    EXPECT_EQ(module.Error(), "");
    auto cosine = module.Entry<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(module.Entry<void (*)()>("kv_no_such_entry"), nullptr);

    // A failed load leaves nothing loaded, not even the module before it.
    EXPECT_FALSE(module.Load("/nonexistent/libkvmissing.so"));
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_NE(module.Error().find("/nonexistent/libkvmissing.so"), std::string::npos) << module.Error();
    EXPECT_EQ(module.Entry<double (*)(double)>("cos"), nullptr);
}
