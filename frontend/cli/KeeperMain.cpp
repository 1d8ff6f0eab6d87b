// `waver-keeper HOST-ARGUMENTS...`: holds a Windows host ready for the next
// command (host/KeptHost.h).  A run leaves it with the run's environment;
// the stop signals end it as they would any program, and its host then
// ends by itself.
#include <string>
#include <vector>

#include "host/KeptHost.h"

int main(int argc, char **argv) {
    return RunKeeper(std::vector<std::string>(argv + 1, argv + argc));
}
