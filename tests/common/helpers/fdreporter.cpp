// Started by the process-start tests: writes the descriptors it was started with,
// one a line, into the file its argument names (renamed into place once complete),
// and exits with status 7.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    const std::string out = argv[1];
    const std::string part = out + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    if (!f)
        return 4;
    for (int fd : fds)
        std::fprintf(f, "%d\n", fd);
    if (std::fclose(f) != 0 || std::rename(part.c_str(), out.c_str()) != 0)
        return 5;
    return 7;
}
