// `waver-keeper --hosts N --modules PATH HOST-ARGUMENTS...`: holds a Windows host ready for the next
// command (host/KeptHost.h).  A run leaves it with the run's environment;
// the stop signals end it as they would any program, and its host then
// ends by itself.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/KeptHost.h"

int main(int argc, char **argv) {
    // "--hosts N --modules PATH" first: how many hosts it holds ready (1 to
    // 16), and where their filter modules are.
    if (argc < 6 || strcmp(argv[1], "--hosts") != 0 || strcmp(argv[3], "--modules") != 0)
        return 2;
    const int hosts = atoi(argv[2]);
    if (hosts < 1 || hosts > 16)
        return 2;
    return RunKeeper(hosts, argv[4], std::vector<std::string>(argv + 5, argv + argc));
}
