// Where the host application finds things.
#include "win32/Paths.h"

const char *DefaultPluginFolder() { return WAVER_DEFAULT_PLUGIN_DIR; }
