// Prints, one per line, the arguments a QApplication leaves to the program: what Qt
// itself takes as its window options is what our option tables must let through.
#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    for (int i = 1; i < argc; ++i)
        std::printf("%s\n", argv[i]);
    return 0;
}
