// Writes the configuration file `init` writes with no options to the file named by its argument:
// the package's /etc/halvex-console/console.conf, so that the installed file lists every setting.
#include <fstream>

#include "console/Config.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    std::ofstream out(argv[1], std::ios::trunc);
    out << console::Config{}.Text();
    out.flush();
    return out ? 0 : 1;
}
